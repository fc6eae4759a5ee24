/*
 * Checks the read tool from its helpers up to whole requests on real files in a temporary folder.
 * The plain tests call the line renderer, type sniffing, page ranges and module paths directly;
 * the fixture's tests send JSON to the tool and compare the text or error that comes back. The
 * fixture gives the tool and the tracker one file system, so a read can be followed by a check of
 * what was recorded. That check overwrites the file, so a test that reads the path again must
 * write it anew first.
 */
#include "tool/coretool/read_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/crypto.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/test_util.h"
#include "tool/coretool/read_content.h"

namespace zedod::tool::coretool {
namespace {

using cli::localenv::testing::Spit;
using cli::localenv::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A small PDF with one line of text per page, offsets computed as written.
std::string MakePDF(int pages) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // Object numbers are settled here before the page objects exist: 1 is the catalog, 2 the page
  // tree, 3 the font, then each page is followed by its content stream. Three pages therefore sit
  // at 4, 6 and 8, with their streams at 5, 7 and 9.
  for (int p = 0; p < pages; ++p) kids += std::to_string(4 + 2 * p) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int p = 1; p <= pages; ++p) {
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Resources << /Font << /F1 3 0 R "
        ">> >> /Contents " +
        std::to_string(5 + 2 * (p - 1)) + " 0 R >>");
    const std::string text = "BT /F1 18 Tf 20 80 Td (Sheet" + std::to_string(p) + " says hi) Tj ET";
    objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
                      "\nendstream");
  }
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it is the byte at which "N 0 obj" starts, which the
    // cross-reference table must give.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // Entry 0 is the head of the free list, hence the count of objects plus one. Each entry has to
  // be exactly 20 bytes, which is why a space stands before the line feed.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string Numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{:>6}\tl{}\n", i, i);
  return out;
}

// The path goes into the JSON unescaped, so one with quotes or backslashes needs its input written
// by hand. `extra` must bring its own leading comma.
std::string Input(const std::string& path, const std::string& extra = "") {
  return R"({"file_path":")" + path + "\"" + extra + "}";
}

class ReadToolTest : public ::testing::Test {
 protected:
  std::string Run(const std::string& input) {
    auto result = tool_.Execute(base::Context::Background(), input);
    EXPECT_TRUE(result) << input << ": " << result.error().What();
    return result ? result->Output() : "";
  }
  std::string Fails(const std::string& input) {
    auto result = tool_.Execute(base::Context::Background(), input);
    EXPECT_FALSE(result) << input;
    return result ? "" : result.error().What();
  }
  // Whether the tracker holds a record of `path`: a recorded file that then
  // changes fails the stale check.
  bool Recorded(const std::string& path) {
    // Without a record Assert has nothing to compare and passes, so a failure here means the read
    // was recorded. The file keeps the new content afterwards.
    Spit(path, "changed by someone else, and longer");
    return !tracker_->Assert(path);
  }

  // Members are built in this order: the tracker needs fs_, and the tool needs both.
  std::shared_ptr<cli::localenv::FS> fs_ = std::make_shared<cli::localenv::FS>();
  std::shared_ptr<FileTimeTracker> tracker_ = std::make_shared<FileTimeTracker>(fs_);
  ReadTool tool_{fs_, {WithReadFileTimeTracker(tracker_)}};
  TempDir dir_;
};

TEST(RenderNumberedLinesTest, Windows) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  // Without this the last line feed would add an empty eleventh line.
  ten.pop_back();
  const std::string long_line(2500, 'x');
  struct Case {
    const char* name;
    std::string text;
    double offset, limit;
    std::string want;
  } cases[] = {
      {"two lines with line feeds give three", "a\nb\n", 0, 0, "     1\ta\n     2\tb\n     3\t\n"},
      {"empty text is one empty line", "", 0, 0, "     1\t\n"},
      {"offset 3 limit 2", ten, 3, 2, Numbered(3, 4)},
      {"offset past the end shows nothing, no note", ten, 11, 0, ""},
      {"limit 0 shows the rest", ten, 9, 0, Numbered(9, 10)},
      {"negative limit shows the rest", ten, 9, -4, Numbered(9, 10)},
      {"offset below 1 starts at the first line", "a", 0.5, 0, "     1\ta\n"},
      {"fractions are cut", ten, 2.9, 1.9, Numbered(2, 2)},
      {"huge offset", ten, 1e300, 0, ""},
      {"huge limit", ten, 10, 1e300, Numbered(10, 10)},
      {"carriage return stays in its line", "a\r\nb", 0, 0, "     1\ta\r\n     2\tb\n"},
      {"long line cut at 2000 bytes", long_line, 0, 0,
       "     1\t" + std::string(2000, 'x') + "...\n"},
  };
  // None of these windows hits a limit, so none may carry a note. Offset 11 of 10 lines starts at
  // index 10 with 0 lines left, and a line cut at 2000 bytes does not set the flag either.
  for (const Case& c : cases) {
    const NumberedLines got = RenderNumberedLines(c.text, c.offset, c.limit);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_FALSE(got.truncated) << c.name;
  }
  EXPECT_EQ(RenderNumberedLines("a\n", 1234567, 0).text, "");
}

TEST(RenderNumberedLinesTest, FiftyThousandBytesIsTheLimit) {
  // Each numbered line is exactly 1000 bytes: 50 fit, the 51st does not.
  std::string fifty;
  // 992 letters plus six places of number, a tab and a line feed make 1000. The last line gets no
  // separator, as that would open a 51st line.
  for (int i = 0; i < 50; ++i) fifty += std::string(992, 'a') + (i < 49 ? "\n" : "");
  const NumberedLines out = RenderNumberedLines(fifty, 0, 0);
  EXPECT_EQ(out.text.size(), 50000u);
  EXPECT_FALSE(out.truncated);
  EXPECT_THAT(out.text, ::testing::Not(HasSubstr("truncated")));
  const NumberedLines more = RenderNumberedLines(fifty + "\nz\n", 0, 0);
  EXPECT_TRUE(more.truncated);
  EXPECT_EQ(more.text, out.text +
                           "\n[Content truncated: exceeded 50KB byte limit; showing lines 1-50 of "
                           "52, continue with offset 51]");
  // From an offset, the figures are still the file's own.
  const NumberedLines later = RenderNumberedLines("x\n" + fifty + "\nz", 2, 0);
  EXPECT_THAT(later.text,
              ::testing::EndsWith("showing lines 2-51 of 52, continue with offset 52]"));
}

TEST(RenderNumberedLinesTest, TwoThousandLinesIsTheLimit) {
  std::string text;
  for (int i = 1; i <= 5000; ++i) text += "l" + std::to_string(i) + "\n";
  text.pop_back();  // 5000 lines, no empty one after them
  struct Case {
    double offset, limit;
    bool truncated;
    std::string ends_with;
  } cases[] = {
      {0, 2000, false, "  2000\tl2000\n"},
      {0, 0, true,
       "  2000\tl2000\n\n[Content truncated: exceeded 2000 line limit; showing lines 1-2000 of "
       "5000, continue with offset 2001]"},
      {3001, 0, false, "  5000\tl5000\n"},  // exactly 2000 left
      {3000, 0, true, "showing lines 3000-4999 of 5000, continue with offset 5000]"},
      {10, 2500, true, "showing lines 10-2009 of 5000, continue with offset 2010]"},
  };
  // A numbered line takes at most 13 bytes here, so 2000 of them stay within 26,000 and the byte
  // limit is out of play. A limit of 2000 ends the window itself and gives no note, though 3000
  // lines follow; at offset 3000 there are 2001 left, one too many.
  for (const Case& c : cases) {
    const NumberedLines got = RenderNumberedLines(text, c.offset, c.limit);
    EXPECT_EQ(got.truncated, c.truncated) << c.offset << "/" << c.limit;
    EXPECT_THAT(got.text, ::testing::EndsWith(c.ends_with)) << c.offset << "/" << c.limit;
  }
}

TEST(ReadContentTest, BinaryAndImageSniffing) {
  const std::string euro = "\xE2\x82\xAC";
  std::string cut(4095, 'a');
  cut += euro;  // the mark falls inside the last character
  EXPECT_FALSE(IsBinaryContent(cut));
  EXPECT_TRUE(IsBinaryContent(std::string(4095, 'a') + "\xE2\x82"));  // really cut short
  EXPECT_TRUE(IsBinaryContent(std::string(100, 'a') + '\0'));
  // A zero byte marks the content as binary only within the first 4096 bytes; here it is at index
  // 4096, just past them.
  EXPECT_FALSE(IsBinaryContent(std::string(4096, 'a') + '\0'));
  EXPECT_TRUE(IsBinaryContent("ok \xff"));
  EXPECT_FALSE(IsBinaryContent(""));

  EXPECT_EQ(SniffImageType("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(SniffImageType("GIF89a..."), "image/gif");
  EXPECT_EQ(SniffImageType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(SniffImageType(std::string("RIFF\x10\x20\x30\x40WEBPVP8 ", 16)), "image/webp");
  EXPECT_EQ(SniffImageType(std::string("\0\0\1\0", 4)), "image/x-icon");
  EXPECT_EQ(SniffImageType("BMxx"), "image/bmp");
  EXPECT_EQ(SniffImageType("\x89PN"), "");
  EXPECT_EQ(SniffImageType("<svg/>"), "");

  EXPECT_EQ(ImageTypeForPath("/a/b.JPG"), "image/jpeg");
  EXPECT_EQ(ImageTypeForPath("/a.png/b"), "");
  EXPECT_EQ(ImageTypeForPath("b.ico"), "image/x-icon");
  EXPECT_EQ(ImageTypeForPath("png"), "");
}

TEST(ReadContentTest, PageRanges) {
  using V = std::vector<int>;
  EXPECT_EQ(*ParsePageRanges("", 0), V{1});
  EXPECT_EQ(*ParsePageRanges("1-3, 7", 8), (V{1, 2, 3, 7}));
  EXPECT_EQ(*ParsePageRanges("3-1", 8), V{});
  // Pages keep the order and the repeats of the request: 2-3 gives 2 and 3, then 2 comes again.
  // Blanks around a number and a leading plus sign are accepted.
  EXPECT_EQ(*ParsePageRanges(" +2 - 3 ,2", 8), (V{2, 3, 2}));
  const std::pair<const char*, const char*> errors[] = {
      {"1-25", "maximum 20 pages per request, got 25"},
      {"0", "page 0 out of range (1-8)"},
      {"1-2-3", "invalid page range: 1-2-3"},
      {"-2", "invalid page number: "},
      {"1- x", "invalid page number:  x"},
      {"abc", "invalid page number: abc"},
      {"1,,2", "invalid page number: "},
      {"99999999999999999999", "invalid page number: 99999999999999999999"},
      {"0-9223372036854775807", "maximum 20 pages per request, got 9223372036854775807"},
      {"7-9", "page 9 out of range (1-8)"},
  };
  // Every case runs against 8 pages. 1-25 breaks both rules, and the count is the one reported.
  // 0-9223372036854775807 spans one page more than a signed 64-bit number holds, so the expected
  // count stays at that type's maximum. In -2 the part before the dash is empty, and so is the
  // number in the message.
  for (const auto& [pages, want] : errors) {
    auto got = ParsePageRanges(pages, 8);
    ASSERT_FALSE(got) << pages;
    EXPECT_EQ(got.error().What(), want) << pages;
  }
}

TEST_F(ReadToolTest, TextFilesAreNumberedAndRecorded) {
  const std::string f = dir_ / "a.txt";
  Spit(f, "x\ny\n");
  EXPECT_EQ(Run(Input(f)), "     1\tx\n     2\ty\n     3\t\n");
  EXPECT_TRUE(Recorded(f));
  const std::string empty = dir_ / "empty";
  Spit(empty, "");
  EXPECT_EQ(Run(Input(empty)), "     1\t\n");
  EXPECT_TRUE(Recorded(empty));
  const std::string latin1 = dir_ / "latin1.txt";
  // 0xE9 opens a three-byte character in UTF-8 and a line feed cannot continue it, so the text is
  // not valid UTF-8 and counts as binary.
  Spit(latin1, "caf\xe9\n");
  EXPECT_EQ(Run(Input(latin1)), "Binary file, cannot display");
  EXPECT_FALSE(Recorded(latin1));
  const std::string nul = dir_ / "nul.bin";
  Spit(nul, std::string("ab\0cd", 5));
  EXPECT_EQ(Run(Input(nul)), "Binary file, cannot display");
  EXPECT_FALSE(Recorded(nul));
  // Recorded replaced the content above. The next read also sends `pages`, which has no effect on
  // a text file.
  Spit(f, "x\ny\n");
  EXPECT_EQ(Run(Input(f, R"(,"offset":2,"limit":1,"pages":"9")")), "     2\ty\n");
}

TEST_F(ReadToolTest, ALargeFileIsCutWithItsOwnNote) {
  // 200,000 bytes in 4,000 lines of 57 numbered bytes: 877 fit in 50,000.
  const std::string big = dir_ / "big.txt";
  std::string text;
  for (int i = 0; i < 4000; ++i) text += std::string(49, 'b') + "\n";
  Spit(big, text);
  auto cut = tool_.Execute(base::Context::Background(), Input(big));
  ASSERT_TRUE(cut) << cut.error().What();
  EXPECT_EQ(cut->metadata, (Metadata{{"truncated", true}}));
  EXPECT_THAT(cut->Output(),
              ::testing::EndsWith("   877\t" + std::string(49, 'b') +
                                  "\n\n[Content truncated: exceeded 50KB byte limit; showing lines "
                                  "1-877 of 4001, continue with offset 878]"));
  EXPECT_TRUE(Recorded(big));
  // A window that fits says nothing and marks nothing.
  Spit(big, text);
  auto whole = tool_.Execute(base::Context::Background(), Input(big, R"(,"offset":878,"limit":5)"));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->metadata.empty());
  EXPECT_THAT(whole->Output(), ::testing::EndsWith("   882\t" + std::string(49, 'b') + "\n"));
}

TEST_F(ReadToolTest, Images) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
  const std::string jpg = dir_ / "shot.JPG";
  Spit(jpg, png);
  auto result = tool_.Execute(base::Context::Background(), Input(jpg));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->content.size(), 2u);
  EXPECT_EQ(result->Output(), "(Image)");
  const auto& image = std::get<message::ImageBlock>(result->content[1]);
  EXPECT_EQ(image.media_type, "image/png");
  EXPECT_EQ(image.data, base::Base64Encode(png));
  EXPECT_FALSE(Recorded(jpg));

  const std::string plain = dir_ / "odd.webp";
  Spit(plain, "not an image at all");
  result = tool_.Execute(base::Context::Background(), Input(plain));
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<message::ImageBlock>(result->content[1]).media_type, "image/webp");

  // The name's quotes show that the message gives the path plain first and quoted in the command.
  // The byte order mark and blank lines before the pointer text must not hide it.
  const std::string lfs = dir_ / "big \"pic\".png";
  Spit(lfs,
       "\xEF\xBB\xBF\r\n \t\nversion https://git-lfs.github.com/spec/v1\noid sha256:ab\nsize 1\n");
  EXPECT_EQ(Fails(R"({"file_path":")" + dir_.path() + R"(/big \"pic\".png"})"),
            lfs +
                " is an unfetched Git LFS pointer, not the actual image; run `git lfs pull` (or "
                "`git lfs pull --include=\"" +
                dir_.path() +
                "/big \\\"pic\\\".png\"`) to "
                "download it first");
}

TEST_F(ReadToolTest, FoldersAndKindsByName) {
  const std::string folder = dir_ / "tree";
  std::filesystem::create_directories(folder + "/sub");
  std::filesystem::create_directories(folder + "/B.pdf");
  Spit(folder + "/a.txt", "");
  Spit(folder + "/Z", "");
  EXPECT_EQ(Run(Input(folder)), "B.pdf/\nZ\na.txt\nsub/\n");
  EXPECT_EQ(Run(Input(folder, R"(,"offset":2,"limit":2)")), "Z\na.txt\n");
  std::filesystem::create_directories(dir_ / "empty");
  EXPECT_EQ(Run(Input(dir_ / "empty")), "");
  // The name decides before the kind does: this folder goes to the PDF reader and the one named
  // pics.gif to the image reader, so both fail instead of being listed.
  EXPECT_THAT(Fails(Input(folder + "/B.pdf")), StartsWith("failed to read PDF: read "));
  std::filesystem::create_directories(dir_ / "pics.gif");
  EXPECT_THAT(Fails(Input(dir_ / "pics.gif")), HasSubstr("is a directory"));
  EXPECT_THAT(Fails(Input(dir_ / "missing.txt")), HasSubstr("no such file or directory"));
  EXPECT_THAT(Fails(Input(dir_ / "missing.pdf")),
              StartsWith("failed to open PDF file: open " + dir_.path()));
}

TEST_F(ReadToolTest, PdfPages) {
  const std::string pdf = dir_ / "doc.PDF";
  Spit(pdf, MakePDF(8));
  const std::string first = Run(Input(pdf));
  EXPECT_THAT(first, StartsWith("--- Page 1 ---\n"));
  EXPECT_THAT(first, HasSubstr("Sheet1 says hi"));
  EXPECT_THAT(first, ::testing::Not(HasSubstr("Page 2")));
  const std::string some = Run(Input(pdf, R"(,"pages":"1-3, 7")"));
  size_t at = 0;
  for (int p : {1, 2, 3, 7}) {
    // Each search starts after the heading found before it, so the pages must come in the
    // requested order.
    const size_t next = some.find("--- Page " + std::to_string(p) + " ---\n", at);
    ASSERT_NE(next, std::string::npos) << p;
    EXPECT_NE(some.find("Sheet" + std::to_string(p) + " says hi", next), std::string::npos);
    at = next + 1;
  }
  EXPECT_THAT(some, ::testing::Not(HasSubstr("Page 4")));
  EXPECT_EQ(Fails(Input(pdf, R"(,"pages":"0")")), "page 0 out of range (1-8)");
  EXPECT_FALSE(Recorded(pdf));

  const std::string damaged = dir_ / "damaged.pdf";
  // 60 bytes end just after the first object, so the page tree, the cross-reference table and the
  // trailer are gone.
  Spit(damaged, MakePDF(3).substr(0, 60));
  EXPECT_THAT(Fails(Input(damaged)), StartsWith("failed to read PDF"));
  const std::string noise = dir_ / "noise.pdf";
  Spit(noise, "%PDF-1.4\n\xff\xfe garbage");
  EXPECT_THAT(Fails(Input(noise)), StartsWith("failed to read PDF"));
}

TEST(PdfModulePathsTest, BesideTheProgramThenTheInstalledLayout) {
  // Test programs also get the build tree's copy, always last.
  const std::vector<std::string> built = PdfModulePaths("");
  ASSERT_LE(built.size(), 1u);
  struct Case {
    const char* exe;
    std::vector<std::string> want;
  };
  // The second case has the program in the root folder, where the paths must not start with two
  // slashes.
  for (const Case& c : {Case{"/opt/zd/bin/zedod",
                             {"/opt/zd/bin/libzedod_pdf.so", "/opt/zd/lib/zedod/libzedod_pdf.so"}},
                        Case{"/zedod", {"/libzedod_pdf.so", "/lib/zedod/libzedod_pdf.so"}}}) {
    std::vector<std::string> want = c.want;
    want.insert(want.end(), built.begin(), built.end());
    EXPECT_EQ(PdfModulePaths(c.exe), want) << c.exe;
  }
}

TEST_F(ReadToolTest, InputsAndRequests) {
  const std::pair<std::string, std::string> bad[] = {
      {"", "invalid input: "},
      {"{", "invalid input: "},
      {"[1]", "invalid input: "},
      {R"({"file_path":5})", "invalid input: "},
      {R"({"file_path":"x","offset":"3"})", "invalid input: "},
      {std::string(20000, '[') + std::string(20000, ']'), "invalid input: "},
      {R"({"file_path":"x"} {})", "invalid input: "},
      {"null", "file_path is required"},
      {R"({"file_path":""})", "file_path is required"},
  };
  // Execute and PermissionRequest must refuse the same inputs with the same message, so nobody is
  // asked about a request that cannot run. The 20,000 nested brackets have to come back as an
  // ordinary error too.
  for (const auto& [input, want] : bad) {
    EXPECT_THAT(Fails(input), StartsWith(want)) << input.substr(0, 40);
    auto request = tool_.PermissionRequest(input);
    ASSERT_FALSE(request);
    EXPECT_THAT(request.error().What(), StartsWith(want));
  }
  for (const char* name : {"a.txt", "a.pdf", "a.png"}) {
    EXPECT_THAT(Fails(R"({"file_path":")" + dir_.path() + "/x\\u0000/" + name + "\"}"),
                HasSubstr("invalid argument"))
        << name;
  }
  auto request = tool_.PermissionRequest(R"({"file_path":"/etc/hosts"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->tool_name, "Read");
  EXPECT_EQ(request->description, "Read file");
  EXPECT_EQ(request->params, (tool::Params{{"file_path", "/etc/hosts"}}));
  // A name as a listing showed it is judged, and read, as the name it stands for.
  request = tool_.PermissionRequest(R"({"file_path":"/etc/\"x\\n\""})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->params, (tool::Params{{"file_path", "/etc/x\n"}}));
  EXPECT_EQ(*tool_.AutoClassifierInput(R"({"file_path":"/p"})"), base::json::Json("/p"));
  EXPECT_FALSE(tool_.AutoClassifierInput("{"));
  const auto def = tool_.Definition();
  EXPECT_EQ(def.name, "Read");
  EXPECT_TRUE(def.supports_parallel);
  // The definition carries the schema as text, so parsing it back shows that it is valid JSON; the
  // builder's empty fallback would fail here.
  auto schema = base::json::Parse(def.input_schema.text);
  ASSERT_TRUE(schema);
  EXPECT_EQ((*schema)["required"], base::json::Json::array({"file_path"}));
  EXPECT_EQ((*schema)["properties"]["limit"]["exclusiveMinimum"], 0);
  EXPECT_FALSE(def.description.empty());
}

}  // namespace
}  // namespace zedod::tool::coretool
