// The two ways base::json writes a string literal (and counts its size), for
// the writer and its tests only: AppendQuoted and QuotedSize (json.h) look at
// many bytes at once, and the plain forms below go a byte at a time (the
// portable ones, and the reference the fast ones must match).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zedod::base::json::detail {

// AppendQuoted a byte at a time.
void AppendQuotedPlain(std::string& out, std::string_view value);
// QuotedSize a byte at a time.
std::size_t QuotedSizePlain(std::string_view value);

}  // namespace zedod::base::json::detail
