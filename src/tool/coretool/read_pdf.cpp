// The PDF side of the Read tool: page ranges, and page text through poppler,
// which lives in libzedod_pdf.so (pdf/pdf_module.h) and is opened on the first
// PDF read: a run that reads none never pays for loading it.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "base/text.h"
#include "platform/os/fsutil.h"
#include "platform/os/module.h"
#include "platform/os/os_error.h"
#include "tool/coretool/pdf/pdf_module.h"
#include "tool/coretool/read_content.h"

namespace zedod::tool::coretool {
namespace {

// The error text in ParsePageRanges spells out this number, so the two must change together.
constexpr int64_t kMaxPdfPages = 20;

// A decimal integer with an optional leading "+" (no other sign can reach
// here: a "-" makes the item a range).
std::optional<int64_t> ParsePageNumber(std::string_view s) {
  // "+7" gives 7, while "+" alone is refused as empty.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, since signed overflow is undefined. With v at
    // 922337203685477580, a next digit of 7 gives exactly INT64_MAX and passes, while 8 is
    // refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Both ends are included and count from 1. Parsing does not check their order or the document's
// length.
struct PageRange {
  int64_t start;
  int64_t end;
};

// The item must contain a "-", which both callers test first; without one, dash + 1 would wrap to
// 0.
base::Result<PageRange> ParsePageRange(std::string_view item) {
  const size_t dash = item.find('-');
  if (item.find('-', dash + 1) != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid page range: {}", item));
  }
  const std::string_view parts[2] = {item.substr(0, dash), item.substr(dash + 1)};
  int64_t values[2];
  for (int k = 0; k < 2; ++k) {
    auto v = ParsePageNumber(base::TrimSpace(parts[k]));
    // Parts are trimmed before parsing, so "1 - 3" works. "-3" splits into "" and "3" and fails on
    // the empty first part.
    if (!v) return base::Fail(base::Errorf("invalid page number: {}", parts[k]));
    values[k] = *v;
  }
  return PageRange{values[0], values[1]};
}

const platform::os::ModuleSpec kPdfModule = {
    .file = "libzedod_pdf.so",
    .entry = "zedod_pdf_api",
    .version = ZEDOD_PDF_API_VERSION,
#ifdef ZEDOD_PDF_MODULE_BUILT_AT
    .built_at = ZEDOD_PDF_MODULE_BUILT_AT,
#endif
    .what = "PDF reader",
};

// Carries the module's table so that the document is freed by the module that created it.
// unique_ptr does not call it for a null document.
struct DocumentCloser {
  const ZedodPdfApi* api;
  void operator()(ZedodPdfDocument* doc) const { api->close(doc); }
};

// A plain function, because the C interface takes a function pointer and an untyped argument. It
// copies the text, which is valid only during the call.
void AppendText(void* arg, const char* text, size_t size) {
  static_cast<std::string*>(arg)->append(text, size);
}

}  // namespace

// Works in two passes: the first only counts, so "1-1000000000" is refused before any list is
// built, and the second checks and collects the pages. This also sets which error wins: "x,1-50"
// reports 51 pages, not the bad number.
base::Result<std::vector<int>> ParsePageRanges(std::string_view pages, int page_count) {
  if (pages.empty()) return std::vector<int>{1};
  std::vector<std::string_view> items;
  for (size_t pos = 0;;) {
    const size_t comma = pages.find(',', pos);
    // Without another comma the length is huge and substr stops at the end of the text. "1,,3"
    // gives an empty item, which the second pass refuses.
    items.push_back(base::TrimSpace(pages.substr(pos, comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  int64_t total = 0;
  for (std::string_view item : items) {
    int64_t count = 1;
    if (item.find('-') != std::string_view::npos) {
      // Parsed ends are never negative, so the subtraction below cannot overflow. "3-7" counts 5
      // and "7-3" counts 0.
      auto range = ParsePageRange(item);
      if (!range) return base::Fail(range.error());
      // Saturating, so that a huge range reports itself instead of wrapping.
      count = range->end < range->start                    ? 0
              : range->end - range->start >= INT64_MAX - 1 ? INT64_MAX
                                                           : range->end - range->start + 1;
    }
    total = count > INT64_MAX - total ? INT64_MAX : total + count;
  }
  if (total > kMaxPdfPages) {
    return base::Fail(base::Errorf("maximum 20 pages per request, got {}", total));
  }
  std::vector<int> out;
  auto add = [&](int64_t page) -> base::Status {
    if (page < 1 || page > page_count) {
      return base::Fail(base::Errorf("page {} out of range (1-{})", page, page_count));
    }
    // The cast loses nothing, since the page is at most page_count, an int.
    out.push_back(static_cast<int>(page));
    return base::Ok();
  };
  for (std::string_view item : items) {
    if (item.find('-') == std::string_view::npos) {
      auto page = ParsePageNumber(item);
      if (!page) return base::Fail(base::Errorf("invalid page number: {}", item));
      if (auto st = add(*page); !st) return base::Fail(st.error());
      continue;
    }
    auto range = ParsePageRange(item);
    if (!range) return base::Fail(range.error());
    // The count above limits this loop to 20 steps over the whole request.
    for (int64_t p = range->start; p <= range->end; ++p) {
      if (auto st = add(p); !st) return base::Fail(st.error());
    }
  }
  return out;
}

base::Result<std::string> ReadPDFText(std::string_view path, std::string_view pages) {
  auto fd = platform::os::OpenFile(path, O_RDONLY);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "failed to open PDF file"));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) {
    return base::Fail(
        base::Wrap(platform::os::PathError("stat", path, errno), "failed to get file info"));
  }
  // The file is read before the module is loaded, so a missing file is reported without loading
  // poppler.
  auto data = platform::os::ReadAll(fd->get(), path);
  if (!data) return base::Fail(base::Wrap(data.error(), "failed to read PDF"));
  if (data->size() > static_cast<size_t>(INT_MAX)) {
    return base::Fail(base::Errorf("failed to read PDF: file too large"));
  }
  const auto& module = platform::os::LoadModule<ZedodPdfApi>(kPdfModule);  // on the first PDF
  if (!module) {
    return base::Fail(base::Errorf("failed to read PDF: the PDF reader could not be loaded: {}",
                                   module.error().What()));
  }
  const ZedodPdfApi& api = **module;
  std::array<char, 512> err{};
  int status = kZedodPdfOk;
  // Declared after data and so destroyed before it, because the module needs the bytes until
  // close.
  std::unique_ptr<ZedodPdfDocument, DocumentCloser> doc(
      api.open(data->data(), data->size(), &status, err.data(), err.size()), DocumentCloser{&api});
  // Both kinds of failure return null, but only this one comes with a message, so it is tested
  // first.
  if (status == kZedodPdfFailed) {
    return base::Fail(base::Errorf("failed to read PDF: {}", err.data()));
  }
  if (!doc) return base::Fail(base::Errorf("failed to read PDF: not a readable PDF document"));
  if (api.is_locked(doc.get()) != 0) {
    return base::Fail(base::Errorf("failed to read PDF: the document is encrypted"));
  }
  // The page list is checked against the page count, so a malformed list is reported only once the
  // document is open.
  auto selected = ParsePageRanges(pages, api.page_count(doc.get()));
  if (!selected) return base::Fail(selected.error());
  std::string out;
  for (int number : *selected) {
    std::string text;
    // Cleared for each page, so a message read below comes from this call.
    err.fill('\0');
    // Selected pages count from 1 and the module's from 0, so page 1 is index 0.
    const int st = api.page_text(doc.get(), number - 1, AppendText, &text, err.data(), err.size());
    // An empty page list selects page 1 without checking the count, so a document without pages is
    // caught here.
    if (st == kZedodPdfNoPage) return base::Fail(base::Errorf("page {} not found", number));
    if (st != kZedodPdfOk) {
      return base::Fail(
          base::Errorf("failed to extract text from page {}: {}", number, err.data()));
    }
    out += fmt::format("--- Page {} ---\n", number);
    out += text;
    out.push_back('\n');
  }
  return out;
}

// Uses the same module description as the load in ReadPDFText, so both agree on the file name.
std::vector<std::string> PdfModulePaths(std::string_view executable) {
  return platform::os::ModulePaths(executable, kPdfModule);
}

}  // namespace zedod::tool::coretool
