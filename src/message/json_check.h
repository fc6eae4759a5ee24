// A JSON syntax check with the rules and the error texts of the Go scanner
// that first wrote our session logs: "invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input", "invalid character '['
// exceeded max depth" for nesting beyond 10,000 levels. Bytes of strings are
// not checked for UTF-8 (invalid bytes read as U+FFFD), escapes are.
//
// Used by the message decoder for the spans it does not decode itself (tool
// input, unknown members) and for the text of any syntax error. Iterative:
// no input can exhaust the stack. Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zedod::message {

// The deepest nesting of arrays and objects any reader accepts.
inline constexpr int kMaxJsonDepth = 10000;

// Nothing when `text` is exactly one JSON value with optional white space
// around it, nested no deeper than kMaxJsonDepth counting `outer_depth`
// containers that enclose it; else the error's text.
std::optional<std::string> CheckJson(std::string_view text, int outer_depth = 0);

// The length of the run of bytes at the start of `s` that a JSON string holds
// as they are: up to the first quote, backslash or control character.
inline std::size_t PlainStringRun(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i ctl = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                     _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) ++i;
  return i;
}

}  // namespace zedod::message
