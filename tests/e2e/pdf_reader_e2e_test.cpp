// The PDF reader is a shared object of its own, opened on the first PDF read:
// the real binary, copied into an installed layout (bin/zedod and
// lib/zedod/libzedod_pdf.so), finds it there and reads a PDF's pages through
// it; a damaged reader there is named in the tool's error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::Response;

// A one-page PDF, offsets computed as written.
std::string OnePagePdf(std::string_view line) {
  const std::string text = "BT /F1 18 Tf 20 80 Td (" + std::string(line) + ") Tj ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Resources << /Font << /F1 3 0 R "
      ">> >> /Contents 5 0 R >>",
      "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream"};
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string digits = std::to_string(off);
    out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

TEST(PdfReaderE2E, InstalledLayoutOpensTheReaderOnFirstPdfRead) {
  Harness h;
  const fs::path built = fs::path(ZedodBinary()).parent_path() / "libzedod_pdf.so";
  ASSERT_TRUE(fs::exists(built)) << built;
  const fs::path prefix = fs::path(h.home()) / "opt";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "lib" / "zedod");
  const fs::path binary = prefix / "bin" / "zedod";
  const fs::path reader = prefix / "lib" / "zedod" / "libzedod_pdf.so";
  fs::copy_file(ZedodBinary(), binary);
  h.WriteProjectFile("doc.pdf", OnePagePdf("Installed reader says hi"));
  const std::string call = "{\"file_path\": \"" + h.project() + "/doc.pdf\"}";

  struct Case {
    const char* name;
    bool real_reader;  // else a file that is no shared object
    const char* want;
  };
  for (const Case& c : {Case{"damaged", false, "the PDF reader could not be loaded"},
                        Case{"real", true, "Installed reader says hi"}}) {
    SCOPED_TRACE(c.name);
    fs::remove(reader);
    if (c.real_reader) {
      fs::copy_file(built, reader);
    } else {
      std::ofstream(reader) << "not a shared object\n";
    }
    const size_t before = h.gateway().Requests().size();
    h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", call), 0));
    h.gateway().Enqueue(Response::Sse(TextStream(), 0));
    auto r = h.Run({.args = {"-p", "read the pdf"}, .binary = binary.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto requests = h.gateway().Requests();
    ASSERT_EQ(requests.size(), before + 2);
    const std::string& body = requests.back().body;
    EXPECT_NE(body.find(c.want), std::string::npos) << body.substr(body.size() - 600);
    if (!c.real_reader) {
      EXPECT_NE(body.find(reader.string()), std::string::npos) << "names the installed path";
    }
  }
}

}  // namespace
}  // namespace zedod::e2e
