/*
 * Turns byte strings into double-quoted literals and reads such literals back. Quote walks its
 * input one decoded rune at a time and escapes what is not printable, while QuoteTimeText works
 * byte by byte and never decodes. Unquote consumes a view from the front, turns each escape into
 * one byte or one encoded code point, and returns nothing at the first malformed piece.
 */
#include "base/strconv.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "base/unicode.h"
#include "base/utf8.h"

namespace zedod::base {
namespace {

void AppendEscapedRune(std::string& out, char32_t r) {
  // Both characters are printable, so this test has to come before IsPrint, or they would be
  // copied without their backslash.
  if (r == U'"' || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  const auto code = static_cast<uint32_t>(r);
  if (r < U' ' || r == U'\x7f') {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", code);
  } else if (r < 0x10000) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", code);
  } else {
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", code);
  }
}

// The byte a one-letter escape stands for ('\0' for none).
char SimpleEscape(char letter) {
  switch (letter) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
      return '\\';
    case '"':
      return '"';
    default:
      return '\0';
  }
}

int DigitValue(char c, int base) {
  // 36 lies above the bases used here, so a character outside the ranges fails the same test as a
  // digit too large for its base: '9' in base 8 gives -1.
  int v = 36;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// The number written by the `n` digits of `base` at the front of `text`;
// nothing when there are fewer.
std::optional<uint32_t> Digits(std::string_view text, size_t n, int base) {
  if (text.size() < n) return std::nullopt;
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    const int d = DigitValue(text[k], base);
    if (d < 0) return std::nullopt;
    // Eight hex digits are the longest run asked for, and they fill 32 bits without overflow.
    v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  return v;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A real U+FFFD in the input decodes to the same rune but is three bytes wide; width 1 marks a
    // byte that is not valid UTF-8.
    if (d.width == 1 && d.rune == kRuneError) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  out.push_back('"');
  return out;
}

std::string QuoteTimeText(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
      continue;
    }
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> Unquote(std::string_view literal) {
  // The size test also rejects a lone quote, which is its own front and back.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  std::string_view rest = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const char c = rest.front();
    rest.remove_prefix(1);
    if (c == '\n' || c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    // The closing quote is already cut off, so in "abc\" the final backslash has nothing left to
    // escape.
    if (rest.empty()) return std::nullopt;
    const char e = rest.front();
    rest.remove_prefix(1);
    if (const char simple = SimpleEscape(e); simple != '\0') {
      out += simple;
      continue;
    }
    if (e == 'u' || e == 'U') {
      const size_t n = e == 'u' ? 4 : 8;
      const std::optional<uint32_t> r = Digits(rest, n, 16);
      if (!r || *r > 0x10FFFF || (*r >= 0xD800 && *r <= 0xDFFF)) return std::nullopt;
      AppendRune(out, static_cast<char32_t>(*r));
      rest.remove_prefix(n);
      continue;
    }
    // \xHH, or \OOO after the first octal digit `e`.
    const std::optional<uint32_t> byte =
        e == 'x' ? Digits(rest, 2, 16) : (e >= '0' && e <= '7' ? Digits(rest, 2, 8) : std::nullopt);
    if (!byte) return std::nullopt;
    // The first octal digit weighs 64: \377 is 3 * 64 + 63 = 255, while \400 gives 256 and is
    // refused below.
    const uint32_t v = e == 'x' ? *byte : static_cast<uint32_t>(e - '0') * 64 + *byte;
    if (v > 255) return std::nullopt;
    out += static_cast<char>(v);
    rest.remove_prefix(2);
  }
  return out;
}

}  // namespace zedod::base
