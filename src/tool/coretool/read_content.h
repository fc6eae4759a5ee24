// What the Read tool makes of a file's bytes: text or binary, the image type
// its first bytes announce, Git LFS pointers, and the text of PDF pages.
// Stateless functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zedod::tool::coretool {

// Whether the data is binary: a NUL byte or invalid UTF-8 within the first
// 4096 bytes. A character that begins before that mark is checked whole, so
// one cut by the mark counts as text. Empty data is text.
bool IsBinaryContent(std::string_view data);

// The image type that the WHATWG sniffing table's image rows give the first
// 512 bytes ("image/png", "image/gif", ...), or "" when none matches.
std::string_view SniffImageType(std::string_view data);

// Whether the data is an unfetched Git LFS pointer: after any leading
// byte-order marks, spaces, tabs, carriage returns and line feeds it begins
// with the pointer format's version line.
bool IsGitLFSPointer(std::string_view data);

// The pages that `pages` selects of a document with `page_count` pages, in
// request order (repeats kept); "" selects page 1 alone, unchecked. At most
// 20 pages. Errors: "invalid page range: %s", "invalid page number: %s",
// "maximum 20 pages per request, got %d", "page %d out of range (1-%d)".
base::Result<std::vector<int>> ParsePageRanges(std::string_view pages, int page_count);

// The text of the selected pages of the PDF file at `path` (opened on the
// local disk), each as "--- Page N ---\n", its text and a line feed.
base::Result<std::string> ReadPDFText(std::string_view path, std::string_view pages);

// Where the PDF reader (libzedod_pdf.so, opened on the first PDF read) is
// looked for, in order, for the program at `executable`: beside it (the build
// tree), then in ../lib/zedod (the installed layout).
std::vector<std::string> PdfModulePaths(std::string_view executable);

}  // namespace zedod::tool::coretool
