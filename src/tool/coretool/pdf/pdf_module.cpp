// libzedod_pdf.so: page text through poppler behind the plain C interface of
// pdf_module.h. Every poppler exception is caught here.
#include "tool/coretool/pdf/pdf_module.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Callers see only a declared name, so they can hold the handle but not look inside. Deleting the
// handle frees the poppler document with it.
struct ZedodPdfDocument {
  std::unique_ptr<poppler::document> doc;
};

namespace {

void Message(const char* text, char* err, size_t err_size) {
  // A size of 0 would make err_size - 1 wrap to a huge count.
  if (err == nullptr || err_size == 0) return;
  std::strncpy(err, text, err_size - 1);
  // strncpy writes no terminator when the text fills the space it is given.
  err[err_size - 1] = '\0';
}

// Keeps poppler's own complaints about damaged files off the terminal.
void SilencePoppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

ZedodPdfDocument* Open(const char* data, size_t size, int* status, char* err, size_t err_size) {
  SilencePoppler();
  *status = kZedodPdfOk;
  // poppler takes the length as an int, so a larger size would not survive the cast below.
  if (size > static_cast<size_t>(INT32_MAX)) {
    *status = kZedodPdfUnreadable;
    return nullptr;
  }
  try {
    auto out = std::make_unique<ZedodPdfDocument>();
    out->doc.reset(poppler::document::load_from_raw_data(data, static_cast<int>(size)));
    if (!out->doc) {
      *status = kZedodPdfUnreadable;
      return nullptr;
    }
    // The caller owns the handle from here and gives it back through Close.
    return out.release();
  } catch (const std::exception& e) {
    *status = kZedodPdfFailed;
    Message(e.what(), err, err_size);
  } catch (...) {
    *status = kZedodPdfFailed;
    Message("unknown error", err, err_size);
  }
  return nullptr;
}

int IsLocked(const ZedodPdfDocument* doc) {
  try {
    return doc->doc->is_locked() ? 1 : 0;
  } catch (...) {
    // A failed query counts as locked, so the caller does not go on to the pages.
    return 1;
  }
}

int PageCount(const ZedodPdfDocument* doc) {
  try {
    return doc->doc->pages();
  } catch (...) {
    return 0;
  }
}

int PageText(ZedodPdfDocument* doc, int index, void (*sink)(void*, const char*, size_t),
             void* arg, char* err, size_t err_size) {
  try {
    std::unique_ptr<poppler::page> page(doc->doc->create_page(index));
    if (!page) return kZedodPdfNoPage;
    std::vector<char> text = page->text().to_utf8();
    // The text is freed on return, so the sink must copy it. It runs inside the try block, so an
    // exception thrown by the sink also becomes kZedodPdfFailed.
    sink(arg, text.data(), text.size());
    return kZedodPdfOk;
  } catch (const std::exception& e) {
    Message(e.what(), err, err_size);
  } catch (...) {
    Message("unknown error", err, err_size);
  }
  return kZedodPdfFailed;
}

void Close(ZedodPdfDocument* doc) { delete doc; }

// The table is constant and static, so the pointer handed out stays valid while the module is
// loaded.
constexpr ZedodPdfApi kApi = {
    .version = ZEDOD_PDF_API_VERSION,
    .open = Open,
    .is_locked = IsLocked,
    .page_count = PageCount,
    .page_text = PageText,
    .close = Close,
};

}  // namespace

// C linkage keeps the name unmangled, so a loader can look it up as plain text.
extern "C" __attribute__((visibility("default"))) const ZedodPdfApi* zedod_pdf_api(void) {
  return &kApi;
}
