// Text helpers with Go's strings and unicode/utf8 rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::base {

// `s` without leading and trailing white space (IsSpace: Unicode white space,
// not just ASCII). The result views `s`.
std::string_view TrimSpace(std::string_view s);

// The non-empty runs of `s` between runs of white space, as Go's
// strings.Fields. The results view `s`.
std::vector<std::string_view> Fields(std::string_view s);

// `s` with A-Z turned to a-z; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);

// Whether `a` and `b` are equal when A-Z and a-z are taken as the same.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Whether `s` is entirely valid UTF-8 (shortest forms, no surrogates, nothing
// past U+10FFFF).
bool ValidUTF8(std::string_view s);

// `s` with each run of invalid UTF-8 bytes replaced by `replacement`, as Go's
// strings.ToValidUTF8.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a UTF-8 sequence. The result views `s`.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

}  // namespace zedod::base
