#include "message/json_scalars.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zedod::message {
namespace {

// Hex digit values, -1 for other bytes.
constexpr auto kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}();

// The code unit of the "\uXXXX" escape at `p`, or -1.
int32_t EscapeUnit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const int32_t a = kHexValue[u[2]], b = kHexValue[u[3]], c = kHexValue[u[4]], d = kHexValue[u[5]];
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// What each one-letter escape stands for; 0 where the letter is not one.
constexpr auto kSimpleEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Copies the bytes at `p` up to the first backslash (or `end`) to `d`, which
// has room for `end - p` bytes; returns how many.
std::size_t CopyToEscape(const char* p, const char* end, char* d) {
  const auto n = static_cast<std::size_t>(end - p);
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i slash = _mm_set1_epi8('\\');
  while (i + 32 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
    const unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, slash))) |
        (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, slash))) << 16);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 32;
  }
  if (i + 16 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), a);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, slash)));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  for (; i < n && p[i] != '\\'; ++i) d[i] = p[i];
  return i;
}

// Writes the UTF-8 encoding of `r` (not a surrogate, at most U+10FFFF) at `d`.
char* PutRune(char* d, int32_t r) {
  if (r < 0x80) {
    *d++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *d++ = static_cast<char>(0xC0 | (r >> 6));
    *d++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (r >> 12));
    *d++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (r >> 18));
    *d++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return d;
}

}  // namespace

// Whether `s` is exactly one JSON number.
bool IsNumber(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto digits = [&] {
    const std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// A valid number as an int64: an integer in range, or a whole number written
// with a fraction or exponent that fits.
bool NumberAsInt(std::string_view s, int64_t& out) {
  const char* end = s.data() + s.size();
  if (s.find_first_of(".eE") == std::string_view::npos) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), end, v);
    if (ec != std::errc() || p != end) return false;
    out = v;
    return true;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), end, d);
  if (ec != std::errc() || p != end) return false;
  if (std::trunc(d) != d || std::fabs(d) >= 9.2e18) return false;
  out = static_cast<int64_t>(d);
  return true;
}

namespace {

// Decodes `body` into `out` as Unquote does. The text decoded is never
// longer than the text written, so it is written in place.
bool DecodeEscaped(std::string_view body, std::string& out) {
  const char* p = body.data();
  const char* end = p + body.size();
  bool ok = false;
  out.resize_and_overwrite(body.size(), [&](char* buf, std::size_t) {
    char* d = buf;
    for (;;) {
      // Decoded text never runs ahead of the source, so the copy stays in `buf`.
      const std::size_t run = CopyToEscape(p, end, d);
      d += run;
      const char* q = p + run;
      if (q == end) {
        ok = true;
        break;
      }
      if (end - q < 2) break;
      p = q + 2;
      if (q[1] != 'u') {
        const char c = kSimpleEscape[static_cast<unsigned char>(q[1])];
        if (c == 0) break;
        *d++ = c;
        continue;
      }
      int32_t r = EscapeUnit(q, end);
      if (r < 0) break;
      p = q + 6;
      if (r >= 0xD800 && r < 0xE000) {
        const int32_t low = r < 0xDC00 ? EscapeUnit(p, end) : -1;
        if (low >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          p += 6;
        } else {
          r = 0xFFFD;
        }
      }
      d = PutRune(d, r);
    }
    return static_cast<std::size_t>(d - buf);
  });
  return ok;
}

// Above this many bytes the buffer for escaped text is let go after a use.
constexpr std::size_t kKeepScratch = std::size_t{64} << 10;

}  // namespace

bool Unquote(std::string_view body, std::string& out) {
  if (std::memchr(body.data(), '\\', body.size()) == nullptr) {
    out.assign(body);
    return true;
  }
  // Escapes make the text shorter than it is written: it is decoded apart
  // and copied, so `out` is given no room it does not use (a conversation
  // holds hundreds of thousands of these strings).
  thread_local std::string scratch;
  const bool ok = DecodeEscaped(body, scratch);
  out.assign(scratch);
  if (scratch.capacity() > kKeepScratch) std::string().swap(scratch);
  return ok;
}

const char* StringEnd(const char* p, const char* end) {
  while (p < end) {
    if (*p == '"') return p + 1;
    p += *p == '\\' ? 2 : 1;
  }
  return nullptr;
}

// Whether `key` names the field `name` (lower-case ASCII) ignoring case as Go
// folds it: each rune upper-cased after lower-casing.
bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    char got = 0;
    if (c < 0x80) {
      got = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      ++i;
    } else {
      const std::string_view rest = key.substr(i);
      if (rest.starts_with("\xC5\xBF")) {  // ſ
        got = 's';
        i += 2;
      } else if (rest.starts_with("\xE2\x84\xAA")) {  // Kelvin sign
        got = 'k';
        i += 3;
      } else {
        return false;
      }
    }
    if (got != want) return false;
  }
  return i == key.size();
}

}  // namespace zedod::message
