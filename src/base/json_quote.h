// The two ways base::json writes a string literal, for the writer and its
// tests only: AppendQuoted (json.h) looks at many bytes at once, and the
// plain form below goes a byte at a time (the portable one, and the
// reference the fast one must match byte for byte).
#pragma once

#include <string>
#include <string_view>

namespace zedod::base::json::detail {

// AppendQuoted a byte at a time.
void AppendQuotedPlain(std::string& out, std::string_view value);

}  // namespace zedod::base::json::detail
