// The plain C interface of libzedod_pdf.so, the PDF reader the Read tool opens
// on its first PDF (read_pdf.cpp), so that a run that reads no PDF never loads
// poppler and its libraries. Both sides include this header; the module
// exports zedod_pdf_api() and nothing else. No C++ type or exception crosses:
// failures come back as a status and a message written into the caller's
// buffer. A document handle is used by one thread at a time.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bumped whenever a member below changes; the loader refuses another version.
#define ZEDOD_PDF_API_VERSION 1

enum {
  kZedodPdfOk = 0,
  kZedodPdfUnreadable = 1,  // not a PDF poppler can open (no message)
  kZedodPdfFailed = 2,      // poppler raised; the message says why
  kZedodPdfNoPage = 3,      // the page does not exist
};

typedef struct ZedodPdfDocument ZedodPdfDocument;

typedef struct ZedodPdfApi {
  int version;
  // Opens a document from `size` bytes at `data`, which must stay unchanged
  // until close. Null on failure with *status set (and `err` for kZedodPdfFailed).
  ZedodPdfDocument* (*open)(const char* data, size_t size, int* status, char* err,
                            size_t err_size);
  int (*is_locked)(const ZedodPdfDocument* doc);
  int (*page_count)(const ZedodPdfDocument* doc);
  // The UTF-8 text of page `index` (from 0), handed to `sink` in one piece.
  int (*page_text)(ZedodPdfDocument* doc, int index,
                   void (*sink)(void* arg, const char* text, size_t size), void* arg, char* err,
                   size_t err_size);
  void (*close)(ZedodPdfDocument* doc);
} ZedodPdfApi;

const ZedodPdfApi* zedod_pdf_api(void);

#ifdef __cplusplus
}
#endif
