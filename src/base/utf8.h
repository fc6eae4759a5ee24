// UTF-8 decoding and encoding with Go's rules: a sequence is valid only in its
// shortest form, never encodes a surrogate half and never exceeds U+10FFFF;
// anything else decodes as one invalid byte.
#pragma once

#include <string>
#include <string_view>

namespace zedod::base {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  int width;      // bytes consumed: 1 to 4; 1 for an invalid byte; 0 for empty input
};

// Decodes the first rune of `s`. An invalid or truncated sequence gives
// {kRuneError, 1}, so that a genuine U+FFFD (width 3) can be told apart.
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of `r`; a surrogate half or a value above
// kMaxRune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);

}  // namespace zedod::base
