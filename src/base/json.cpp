#include "base/json.h"

#include <utf8proc.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/json_quote.h"
#include "base/json_scan.h"
#include "base/utf8.h"

namespace zedod::base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view s, std::size_t pos) {
  while (pos < s.size() && IsSpace(s[pos])) ++pos;
  return pos;
}

// For each ASCII byte, what a string literal holds for it: 0 for the byte
// itself, else the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 128> MakeEscapes() {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}
constexpr auto kEscapes = MakeEscapes();

// Go's float64 form: shortest digits; plain notation from 1e-6 up to 1e21.
void AppendDouble(std::string& out, double v) {
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    const std::size_t n = sci.size();
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return;
  }
  const std::size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const auto count = static_cast<int>(digits.size());
  if (negative) out += '-';
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
}

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

Error TypeError(const Json& v, std::string_view name, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", TypeName(v), name, want);
}

Error RangeError(const Json& v, std::string_view name, std::string_view want) {
  std::string number;
  if (v.is_number_float()) {
    AppendDouble(number, v.get<double>());
  } else {
    number = v.dump();
  }
  return Errorf("json: cannot unmarshal number {} into field \"{}\" of type {}", number, name,
                want);
}

// Go's foldRune: the smallest rune of the simple case-folding orbit of `r`.
char32_t FoldRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // The Turkish dotted and dotless i fold only to themselves.
  if (r == 0x130 || r == 0x131) return r;
  const auto x = static_cast<utf8proc_int32_t>(r);
  const utf8proc_int32_t upper = utf8proc_toupper(x);
  const utf8proc_int32_t lower = utf8proc_tolower(x);
  const utf8proc_int32_t candidates[] = {x, upper, lower, utf8proc_toupper(lower),
                                         utf8proc_tolower(upper)};
  utf8proc_int32_t best = x;
  for (const auto c : candidates) best = std::min(best, c);
  return static_cast<char32_t>(best);
}

bool IsASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

namespace {

// The length of the valid UTF-8 sequence at `p` (Go's rules: shortest form,
// no surrogates, nothing past U+10FFFF), or 0 when it is not one.
inline std::size_t ValidSequence(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && p[k] >= lo && p[k] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// For each ASCII byte, its form inside a string literal when that is not the
// byte itself: the escape, padded to eight bytes so that it is copied as one
// word, and its length; length 0 for a byte written as it is.
struct EscapeForm {
  char text[8];
  uint8_t size;
};

constexpr std::array<EscapeForm, 128> MakeEscapeForms() {
  std::array<EscapeForm, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const char esc = kEscapes[static_cast<std::size_t>(c)];
    if (esc == 0) continue;
    EscapeForm& f = t[static_cast<std::size_t>(c)];
    f.text[0] = '\\';
    f.text[1] = esc;
    f.size = 2;
    if (esc == 'u') {
      f.text[2] = '0';
      f.text[3] = '0';
      f.text[4] = kHex[c >> 4];
      f.text[5] = kHex[c & 0xF];
      f.size = 6;
    }
  }
  return t;
}
constexpr auto kEscapeForms = MakeEscapeForms();

// Every ASCII byte's form, the plain ones (the byte itself, length 1)
// included: a block of text dense with escapes is written a byte at a time
// from it with no branch per byte.
constexpr std::array<EscapeForm, 128> MakeAsciiForms() {
  std::array<EscapeForm, 128> t = MakeEscapeForms();
  for (std::size_t c = 0; c < t.size(); ++c) {
    if (t[c].size != 0) continue;
    t[c].text[0] = static_cast<char>(c);
    t[c].size = 1;
  }
  return t;
}
constexpr auto kAsciiForms = MakeAsciiForms();

// The size of an ASCII byte's form in a literal: 1, 2 (\n, \") or 6 (\u00XX).
inline std::size_t AsciiFormSize(unsigned char c) {
  const std::size_t size = kEscapeForms[c].size;
  return size == 0 ? 1 : size;
}

// What a literal holds for the bytes from a byte of 0x80 or more: a valid
// sequence as it is, U+2028 and U+2029 as \u2028 and \u2029, and an invalid
// byte alone as \ufffd. `taken` input bytes become `written` output bytes.
struct SequenceForm {
  std::size_t taken;
  std::size_t written;
};

inline SequenceForm NonAsciiForm(const unsigned char* p, std::size_t left) {
  const std::size_t len = ValidSequence(p, left);
  if (len == 0) return {1, 6};
  if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return {3, 6};
  return {len, len};
}

// Writes the byte at `i` that starts no plain run (an escaped ASCII byte, a
// UTF-8 sequence, or an invalid byte) at `w`, which has room for eight bytes
// more than the longest form; returns the new write position and moves `i`
// past what it took.
inline char* WriteSpecial(char* w, const unsigned char* bytes, std::size_t& i, std::size_t n) {
  const unsigned char c = bytes[i];
  if (c < 0x80) {
    const EscapeForm& f = kEscapeForms[c];
    std::memcpy(w, f.text, 8);
    ++i;
    return w + f.size;
  }
  const SequenceForm f = NonAsciiForm(bytes + i, n - i);
  if (f.written != f.taken) {
    // Only an invalid byte is taken alone; the other escaped form is U+2028/9.
    const char* escape = f.taken == 1 ? "\\ufffd" : bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
    std::memcpy(w, escape, 6);
  } else if (i + 4 <= n) {
    std::memcpy(w, bytes + i, 4);
  } else {
    std::memcpy(w, bytes + i, f.taken);
  }
  i += f.taken;
  return w + f.written;
}

#if defined(__SSE2__)
// The bytes of a block that do not stand for themselves in a literal, apart
// by the size of their forms where the byte alone tells it: one byte per byte
// of the block, 0xFF where it is one of them.
struct SpecialBytes {
  __m128i low;  // below 0x20 and (a signed compare) every byte from 0x80 up
  __m128i two;  // " and \ (\" and \\)
  __m128i six;  // <, > and & (\u003c, \u003e, \u0026)

  __m128i any() const { return _mm_or_si128(low, _mm_or_si128(two, six)); }
};

inline SpecialBytes FindSpecials(__m128i v) {
  auto eq = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  return {.low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
          .two = _mm_or_si128(eq('"'), eq('\\')),
          .six = _mm_or_si128(eq('<'), _mm_or_si128(eq('>'), eq('&')))};
}

// One bit per byte of `v` that does not stand for itself in a literal.
inline unsigned SpecialMask(__m128i v) {
  return static_cast<unsigned>(_mm_movemask_epi8(FindSpecials(v).any()));
}
#endif

// Writes the literal's content for s[i, stop) at `w` a byte at a time and
// returns the new write position; `i` ends past the last sequence taken,
// which may run past `stop`. `w` has room for six bytes per input byte plus 16.
char* WriteContentPlain(char* w, const char* s, std::size_t& i, std::size_t stop,
                        std::size_t n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  while (i < stop) {
    const unsigned char c = bytes[i];
    if (c < 0x80 && kEscapes[c] == 0) {
      *w++ = s[i++];
      continue;
    }
    w = WriteSpecial(w, bytes, i, n);
  }
  return w;
}

// The same, sixteen bytes looked at and copied at once: the plain bytes of a
// block are kept and the first special one is written over.
char* WriteContentFast(char* w, const char* s, std::size_t& i, std::size_t stop,
                       std::size_t n) {
#if defined(__SSE2__)
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  // The specials of the block last looked at that lie at or past `i`, as
  // bits from `i` on. Its bytes before the first of them are plain; once none
  // is left, the bytes from `i` on are looked at afresh.
  unsigned mask = 0;
  while (i + 16 <= stop) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    if (mask == 0) {
      mask = SpecialMask(v);
      if (mask == 0) {
        i += 16;
        w += 16;
        continue;
      }
      // All ASCII (code, prose with quotes and markup): every byte through
      // its form, which costs less than a branch on each escape.
      if (_mm_movemask_epi8(v) == 0) {
        for (std::size_t k = 0; k < 16; ++k) {
          const EscapeForm& f = kAsciiForms[bytes[i + k]];
          std::memcpy(w, f.text, 8);
          w += f.size;
        }
        i += 16;
        mask = 0;
        continue;
      }
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    const std::size_t from = i;
    i += k;
    w += k;
    w = WriteSpecial(w, bytes, i, n);
    // A dense run of specials (markup, quoted text) goes on from the same
    // block without looking at it again. At most 15 + 4 bytes were taken.
    mask >>= i - from;
  }
  // The last few bytes through a padded copy: nothing is read past the input.
  while (i < stop) {
    const std::size_t left = stop - i;
    alignas(16) char tail[16] = {};
    for (std::size_t k = 0; k < left; ++k) tail[k] = s[i + k];
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    const unsigned mask = SpecialMask(v) & ((1u << left) - 1);
    if (mask == 0) {
      i = stop;
      return w + left;
    }
    const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
    i += k;
    w += k;
    w = WriteSpecial(w, bytes, i, n);
  }
  return w;
#else
  return WriteContentPlain(w, s, i, stop, n);
#endif
}

// The size of the literal's content for s[0, n), found a byte at a time.
std::size_t ContentSizePlain(const char* s, std::size_t n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  std::size_t size = 0;
  for (std::size_t i = 0; i < n;) {
    if (bytes[i] < 0x80) {
      size += AsciiFormSize(bytes[i++]);
      continue;
    }
    const SequenceForm f = NonAsciiForm(bytes + i, n - i);
    size += f.written;
    i += f.taken;
  }
  return size;
}

#if defined(__SSE2__)
// Per byte of `v`, whose specials are `sp`, the size of its form in a literal
// when it is ASCII: 2 for ", \, \b, \t, \n, \f and \r, 6 for <, >, & and the
// other control bytes (\u00XX), else 1. A byte from 0x80 up gets 1: its form
// depends on the bytes after it.
inline __m128i AsciiFormSizes(__m128i v, const SpecialBytes& sp) {
  auto at_most = [](__m128i x, char c) {
    return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(c)), x);
  };
  const __m128i ctrl = at_most(v, 0x1F);
  // \b \t \n \f \r are the bytes 8 to 13 but 11.
  const __m128i short_ctrl = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(11)),
                                              at_most(_mm_sub_epi8(v, _mm_set1_epi8(8)), 5));
  const __m128i two = _mm_or_si128(sp.two, short_ctrl);
  const __m128i six = _mm_or_si128(sp.six, _mm_andnot_si128(short_ctrl, ctrl));
  const __m128i added =
      _mm_or_si128(_mm_and_si128(two, _mm_set1_epi8(1)), _mm_and_si128(six, _mm_set1_epi8(5)));
  return _mm_add_epi8(added, _mm_set1_epi8(1));
}

// The compares of FindSpecials and AsciiFormSizes, a byte at a time: they
// must give each ASCII byte the size of its form in kEscapeForms, which stays
// the one statement of the escapes. A change to the table that they do not
// follow stops the build.
constexpr bool BlockSizesFollowEscapes() {
  for (int c = 0; c < 128; ++c) {
    const bool ctrl = c <= 0x1F;
    const bool short_ctrl = c >= 8 && c <= 13 && c != 11;
    const bool two = short_ctrl || c == '"' || c == '\\';
    const bool six = (ctrl && !short_ctrl) || c == '<' || c == '>' || c == '&';
    const int size = 1 + (two ? 1 : 0) + (six ? 5 : 0);
    const int form = kEscapeForms[static_cast<std::size_t>(c)].size;
    if (size != (form == 0 ? 1 : form)) return false;
  }
  return true;
}
static_assert(BlockSizesFollowEscapes(), "AsciiFormSizes must follow kEscapeForms");

// For a block s[i, end) whose bytes from 0x80 up are `high` (one bit per byte
// from `i`): the sizes of the forms of the sequences that start at them, less
// the one AsciiFormSizes gave each of their bytes inside the block. Moves `i`
// to `end`, or past a sequence that runs beyond it.
inline std::size_t NonAsciiExtra(const unsigned char* bytes, std::size_t& i, std::size_t end,
                                 std::size_t n, unsigned high) {
  const std::size_t start = i;
  std::size_t next = start;
  std::size_t extra = 0;
  while (high != 0) {
    const std::size_t at = start + static_cast<std::size_t>(__builtin_ctz(high));
    const SequenceForm f = NonAsciiForm(bytes + at, n - at);
    extra += f.written - std::min(f.taken, end - at);
    next = at + f.taken;
    const std::size_t taken = next - start;  // the bits looked at so far
    high = taken >= 16 ? 0 : high & (~0u << taken);
  }
  i = std::max(end, next);
  return extra;
}
#endif

#if defined(__SSE2__)
// From index k on, 16 bytes: the last k of them 0xFF, the others 0.
constexpr std::array<unsigned char, 32> kLastBytes = [] {
  std::array<unsigned char, 32> t{};
  for (std::size_t k = 16; k < 32; ++k) t[k] = 0xFF;
  return t;
}();
#endif

// The same, sixteen bytes looked at at once: a block without specials counts
// 16, the sizes of the ASCII bytes of any other are summed from compares, and
// only its bytes from 0x80 up are taken a sequence at a time.
std::size_t ContentSizeFast(const char* s, std::size_t n) {
#if defined(__SSE2__)
  // Short text (keys, most names) a byte at a time: a block of it would be
  // put together in memory and read back at once, which stalls.
  if (n < 16) return ContentSizePlain(s, n);
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;  // the sizes of the blocks with specials, in two 64-bit halves
  std::size_t plain = 0;
  std::size_t extra = 0;
  std::size_t i = 0;
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const SpecialBytes sp = FindSpecials(v);
    if (_mm_movemask_epi8(sp.any()) == 0) {
      i += 16;
      plain += 16;
      continue;
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(AsciiFormSizes(v, sp), zero));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (high == 0) {
      i += 16;
      continue;
    }
    extra += NonAsciiExtra(bytes, i, i + 16, n, high);
  }
  // The last few bytes through the block that ends the input, less the bytes
  // of it already counted: nothing is read past the input.
  if (i < n) {
    const std::size_t left = n - i;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
    const __m128i fresh =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLastBytes.data() + left));
    sums = _mm_add_epi64(
        sums, _mm_sad_epu8(_mm_and_si128(AsciiFormSizes(v, FindSpecials(v)), fresh), zero));
    const auto high = static_cast<unsigned>(_mm_movemask_epi8(v)) >> (16 - left);
    if (high != 0) extra += NonAsciiExtra(bytes, i, n, n, high);
  }
  alignas(16) uint64_t halves[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(halves), sums);
  return halves[0] + halves[1] + plain + extra;
#else
  return ContentSizePlain(s, n);
#endif
}

using ContentWriter = char* (*)(char*, const char*, std::size_t&, std::size_t, std::size_t);

// Appends the literal of `s`, then `suffix` (a few bytes).
template <ContentWriter kWrite>
void AppendLiteral(std::string& out, std::string_view s, std::string_view suffix) {
  const std::size_t n = s.size();
  // Written straight into the buffer, a chunk of input at a time, with room
  // for the longest form of every byte (six, for \u00XX and \ufffd) plus a
  // sequence or a block running past the chunk's end.
  constexpr std::size_t kChunk = 1 << 16;
  std::size_t i = 0;
  bool first = true;
  for (;;) {
    const std::size_t stop = std::min(n, i + kChunk);
    const std::size_t used = out.size();
    const std::size_t room = (stop - i) * 6 + 16 + 2 + suffix.size();
    if (used + room > out.capacity()) out.reserve(std::max(used + room, out.capacity() * 2));
    bool done = false;
    out.resize_and_overwrite(used + room, [&](char* d, std::size_t) {
      char* w = d + used;
      if (first) *w++ = '"';
      w = kWrite(w, s.data(), i, stop, n);
      done = i >= n;
      if (done) {
        *w++ = '"';
        for (const char c : suffix) *w++ = c;
      }
      return static_cast<std::size_t>(w - d);
    });
    if (done) return;
    first = false;
  }
}

// Appends a comma when `comma`, the literal of short text that stands for
// itself (most keys, ids, names and kinds), then `suffix`, in one append;
// false, with nothing written, for any other text.
bool AppendShortPlain(std::string& out, bool comma, std::string_view s, std::string_view suffix) {
  constexpr std::size_t kShort = 32;
  constexpr std::size_t kSuffix = 2;
  if (s.size() > kShort || suffix.size() > kSuffix) return false;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || kEscapes[b] != 0) return false;
  }
  char buf[1 + kShort + 2 + kSuffix];
  char* w = buf;
  if (comma) *w++ = ',';
  *w++ = '"';
  w = std::copy(s.begin(), s.end(), w);
  *w++ = '"';
  w = std::copy(suffix.begin(), suffix.end(), w);
  out.append(buf, static_cast<std::size_t>(w - buf));
  return true;
}

// Appends a comma when `comma`, then the literal of `s`, then `suffix`.
void AppendLiteralAfter(std::string& out, bool comma, std::string_view s,
                        std::string_view suffix) {
  if (AppendShortPlain(out, comma, s, suffix)) return;
  if (comma) out += ',';
  AppendLiteral<WriteContentFast>(out, s, suffix);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendLiteralAfter(out, false, s, {}); }

void detail::AppendQuotedPlain(std::string& out, std::string_view s) {
  AppendLiteral<WriteContentPlain>(out, s, {});
}

std::size_t QuotedSize(std::string_view s) { return ContentSizeFast(s.data(), s.size()) + 2; }

std::size_t detail::QuotedSizePlain(std::string_view s) {
  return ContentSizePlain(s.data(), s.size()) + 2;
}

Writer::Writer(Literals literals) : count_literals_(literals == Literals::kCount) {}

void Writer::Open(char bracket) {
  const bool comma = NextElement();
  if (begun_.size() >= kMaxDepth) Fail(Error("json: exceeded max depth"));
  const char text[2] = {',', bracket};
  out_.append(text + (comma ? 0 : 1), comma ? 2 : 1);
  begun_.push_back(0);
}

void Writer::Close(char bracket) {
  out_ += bracket;
  begun_.pop_back();
}

Writer& Writer::Reserve(std::size_t bytes) {
  out_.reserve(out_.size() + bytes);
  return *this;
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  // The comma, the key and the colon in one append where the key is short
  // and plain, as nearly every key is.
  const bool comma = NextElement();
  if (count_literals_) {
    counted_ += QuotedSize(key);
    out_.append(comma ? ",:" : ":", comma ? 2 : 1);
  } else {
    AppendLiteralAfter(out_, comma, key, ":");
  }
  after_key_ = true;
  return *this;
}

void Writer::BeforeValue() {
  if (NextElement()) out_ += ',';
}

void Writer::Fail(Error err) {
  if (!failed_) err_ = std::move(err);
  failed_ = true;
}

Writer& Writer::String(std::string_view value) {
  if (count_literals_) {
    BeforeValue();
    counted_ += QuotedSize(value);
    return *this;
  }
  AppendLiteralAfter(out_, NextElement(), value, {});
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    Fail(Errorf("json: unsupported value: {}", value));
    out_ += "null";
    return *this;
  }
  AppendDouble(out_, value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Status Writer::CompactRaw(std::string_view json_text, std::size_t& depth) {
  scan::Report report;
  // Counting, the compact form is only measured: raw JSON is often a large
  // part of a value (a tool's input), and is written whole on the next pass.
  auto st = scan::Scan(json_text, scan::Output::kCompact, count_literals_ ? nullptr : &out_,
                       &report);
  if (st && count_literals_) counted_ += report.size;
  depth = report.depth;
  return st;
}

Writer& Writer::Raw(std::string_view json_text) {
  BeforeValue();
  const std::size_t mark = out_.size();
  std::size_t depth = 0;
  if (auto st = CompactRaw(json_text, depth); !st) {
    out_.resize(mark);
    Fail(Errorf("json: invalid raw JSON: {}", st.error().What()));
    out_ += "null";
    return *this;
  }
  // With the containers around it, the value must not nest beyond the limit.
  if (begun_.size() + depth > kMaxDepth) Fail(Error("json: exceeded max depth"));
  return *this;
}

bool Writer::RawOr(std::string_view json_text, std::string_view fallback) {
  BeforeValue();
  const std::size_t mark = out_.size();
  std::size_t depth = 0;
  if (!CompactRaw(json_text, depth)) {
    out_.resize(mark);
    out_.append(fallback);
    return false;
  }
  if (begun_.size() + depth > kMaxDepth) Fail(Error("json: exceeded max depth"));
  return true;
}

Writer& Writer::RawCompacted(std::string_view compact_json) {
  BeforeValue();
  out_.append(compact_json);
  return *this;
}

Writer& Writer::Value(const Json& value) {
  // Iterative, so that no value nests the stack: each frame is a container
  // being written and the position of its next element.
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Frame> stack;
  const Json* current = &value;
  for (;;) {
    if (current != nullptr) {
      switch (current->type()) {
        case Json::value_t::null:
          Null();
          break;
        case Json::value_t::boolean:
          Bool(current->get<bool>());
          break;
        case Json::value_t::number_integer:
          Int(current->get<int64_t>());
          break;
        case Json::value_t::number_unsigned:
          Uint(current->get<uint64_t>());
          break;
        case Json::value_t::number_float:
          Double(current->get<double>());
          break;
        case Json::value_t::string:
          String(current->get_ref<const std::string&>());
          break;
        case Json::value_t::array:
        case Json::value_t::object:
          current->is_object() ? BeginObject() : BeginArray();
          if (failed_) return *this;
          stack.push_back({current, current->cbegin()});
          break;
        default:
          Fail(Error("json: unsupported value: binary"));
          Null();
      }
      current = nullptr;
    }
    if (stack.empty()) return *this;
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      top.container->is_object() ? EndObject() : EndArray();
      stack.pop_back();
      if (stack.empty()) return *this;
      continue;
    }
    // Objects iterate in key order: nlohmann's json keeps its keys sorted.
    if (top.container->is_object()) Key(top.next.key());
    current = &*top.next;
    ++top.next;
  }
}

Writer& Writer::StringIfNotEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) Key(key).String(value);
  return *this;
}

Writer& Writer::IntIfNotZero(std::string_view key, int64_t value) {
  if (value != 0) Key(key).Int(value);
  return *this;
}

Writer& Writer::BoolIfTrue(std::string_view key, bool value) {
  if (value) Key(key).Bool(true);
  return *this;
}

void Writer::Take(std::string& piece) {
  piece.clear();
  piece.swap(out_);
}

Result<std::string> Writer::Finish() && {
  if (failed_) return base::Fail(std::move(*err_));
  return std::move(out_);
}

Result<std::string> Write(const Json& value) {
  Writer w;
  w.Value(value);
  return std::move(w).Finish();
}

Result<std::string> WriteIndented(const Json& value) {
  auto compact = Write(value);
  if (!compact) return compact;
  return Indent(*compact);
}

std::string Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() * 2);
  std::size_t depth = 0;
  bool need_indent = false;  // just opened a container
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (std::size_t d = 0; d < depth; ++d) out += indent;
  };
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        const std::size_t end = scan::SkipValue(src, i);
        out.append(src.substr(i, end - i));
        i = end - 1;
        break;
      }
      case '{':
      case '[':
        out += c;
        need_indent = true;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // an empty container stays "{}" or "[]"
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        if (!IsSpace(c)) out += c;
    }
  }
  return out;
}

Status Check(std::string_view text, std::size_t outer_depth) {
  return scan::Scan(text, scan::Output::kNone, nullptr, nullptr, outer_depth);
}

bool Valid(std::string_view text) { return Check(text).has_value(); }

Result<std::string> Compact(std::string_view text) {
  std::string out;
  if (auto st = scan::Scan(text, scan::Output::kCompact, &out); !st) {
    return Fail(Errorf("json: invalid raw JSON: {}", st.error().What()));
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  scan::Report report;
  if (auto st = scan::Scan(text, scan::Output::kNone, nullptr, &report, 0, kMaxValueDepth); !st) {
    return Fail(st.error());
  }
  std::string repaired;
  if (report.needs_repair) {
    if (auto st = scan::Scan(text, scan::Output::kRepaired, &repaired, nullptr, 0, kMaxValueDepth);
        !st) {
      return Fail(st.error());
    }
    text = repaired;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Only a number beyond the range of a double gets here.
    return Fail(Errorf("json: {}", e.what()));
  }
}

const Json* Field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  for (auto m = object.begin(); m != object.end(); ++m) {
    if (EqualFoldKey(m.key(), key)) return &*m;
  }
  return nullptr;
}

bool EqualFoldKey(std::string_view a, std::string_view b) {
  if (IsASCII(a) && IsASCII(b)) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (FoldRune(static_cast<unsigned char>(a[i])) !=
          FoldRune(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ra = DecodeRune(a.substr(i));
    const auto rb = DecodeRune(b.substr(j));
    if (FoldRune(ra.rune) != FoldRune(rb.rune)) return false;
    i += static_cast<std::size_t>(ra.width);
    j += static_cast<std::size_t>(rb.width);
  }
  return i == a.size() && j == b.size();
}

namespace detail {

Status ReadStringAt(const Json* v, std::string_view name, std::string& out) {
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail(TypeError(*v, name, "string"));
  out = v->get<std::string>();
  return Ok();
}

Status ReadBoolAt(const Json* v, std::string_view name, bool& out) {
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(*v, name, "bool"));
  out = v->get<bool>();
  return Ok();
}

Status ReadIntAt(const Json* v, std::string_view name, int64_t& out) {
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(TypeError(*v, name, "int64"));
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(RangeError(*v, name, "int64"));
    }
    out = static_cast<int64_t>(u);
    return Ok();
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return Ok();
  }
  const double d = v->get<double>();
  // Exactly representable integral doubles in [-2^63, 2^63).
  if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    out = static_cast<int64_t>(d);
    return Ok();
  }
  return Fail(RangeError(*v, name, "int64"));
}

Status ReadDoubleAt(const Json* v, std::string_view name, double& out) {
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_number()) return Fail(TypeError(*v, name, "float64"));
  out = v->get<double>();
  return Ok();
}

Status ReadOptionalIntAt(const Json* v, std::string_view name, std::optional<int64_t>& out) {
  if (v == nullptr || v->is_null()) return Ok();
  int64_t value = 0;
  if (auto st = ReadIntAt(v, name, value); !st) return st;
  out = value;
  return Ok();
}

Status ReadStringListAt(const Json* v, std::string_view name, std::vector<std::string>& out) {
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return Fail(TypeError(*v, name, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& element : *v) {
    if (!element.is_string()) return Fail(TypeError(element, name, "string"));
    list.push_back(element.get<std::string>());
  }
  out = std::move(list);
  return Ok();
}

}  // namespace detail

Status ReadString(const Json& object, std::string_view key, std::string& out) {
  return detail::ReadStringAt(Field(object, key), key, out);
}
Status ReadBool(const Json& object, std::string_view key, bool& out) {
  return detail::ReadBoolAt(Field(object, key), key, out);
}
Status ReadInt(const Json& object, std::string_view key, int64_t& out) {
  return detail::ReadIntAt(Field(object, key), key, out);
}
Status ReadDouble(const Json& object, std::string_view key, double& out) {
  return detail::ReadDoubleAt(Field(object, key), key, out);
}
Status ReadOptionalInt(const Json& object, std::string_view key, std::optional<int64_t>& out) {
  return detail::ReadOptionalIntAt(Field(object, key), key, out);
}
Status ReadStringList(const Json& object, std::string_view key, std::vector<std::string>& out) {
  return detail::ReadStringListAt(Field(object, key), key, out);
}

RecordReader::RecordReader(const Json& object, std::string path)
    : object_(object), path_(std::move(path)) {
  if (!object.is_object()) {
    status_ = path_.empty() ? Fail(Errorf("json: expected object, got {}", TypeName(object)))
                            : Fail(Errorf("json: expected object for field \"{}\", got {}", path_,
                                          TypeName(object)));
  }
}

std::string RecordReader::PathOf(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  std::string path = path_;
  path += '.';
  path += key;
  return path;
}

Status ReadRaw(const Json& object, std::string_view key, RawJson& out) {
  const Json* v = Field(object, key);
  if (v == nullptr) return Ok();
  auto text = Write(*v);
  if (!text) return Fail(text.error());
  out.text = std::move(*text);
  return Ok();
}

Result<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view text) {
  if (auto st = Check(text); !st) return Fail(st.error());
  std::size_t pos = SkipSpace(text, 0);
  if (text[pos] != '{') return Fail(Error("json: not an object"));
  std::vector<std::pair<std::string, std::string_view>> members;
  pos = SkipSpace(text, pos + 1);
  while (text[pos] != '}') {
    const std::size_t key_end = scan::SkipValue(text, pos);
    std::string key = scan::Unquote(text.substr(pos, key_end - pos));
    pos = SkipSpace(text, key_end);
    pos = SkipSpace(text, pos + 1);  // ':'
    const std::size_t value_end = scan::SkipValue(text, pos);
    members.emplace_back(std::move(key), text.substr(pos, value_end - pos));
    pos = SkipSpace(text, value_end);
    if (text[pos] == ',') pos = SkipSpace(text, pos + 1);
  }
  return members;
}

Result<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  if (auto st = Check(text); !st) return Fail(st.error());
  std::size_t pos = SkipSpace(text, 0);
  if (text[pos] != '[') return Fail(Error("json: not an array"));
  std::vector<std::string_view> elements;
  pos = SkipSpace(text, pos + 1);
  while (text[pos] != ']') {
    const std::size_t end = scan::SkipValue(text, pos);
    elements.push_back(text.substr(pos, end - pos));
    pos = SkipSpace(text, end);
    if (text[pos] == ',') pos = SkipSpace(text, pos + 1);
  }
  return elements;
}

std::optional<std::string> StringField(std::string_view text, std::string_view key) {
  return std::move(StringFields(text, {&key, 1}).front());
}

std::vector<std::optional<std::string>> StringFields(std::string_view text,
                                                     std::span<const std::string_view> keys) {
  std::vector<std::optional<std::string>> values(keys.size());
  auto members = ObjectMembers(text);
  if (!members) return values;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::string_view key = keys[k];
    // A parsed object keeps the last of repeated names, and its names sorted:
    // Field takes the name itself, else the first name in that order that
    // folds to it.
    const std::pair<std::string, std::string_view>* found = nullptr;
    for (const auto& m : *members) {
      if (m.first == key) found = &m;
    }
    if (found == nullptr) {
      for (const auto& m : *members) {
        if (EqualFoldKey(m.first, key) && (found == nullptr || m.first <= found->first)) {
          found = &m;
        }
      }
    }
    if (found != nullptr && found->second.front() == '"') values[k] = scan::Unquote(found->second);
  }
  return values;
}

}  // namespace zedod::base::json
