#include "base/strconv.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "base/unicode.h"
#include "base/utf8.h"

namespace zedod::base {
namespace {

void AppendEscapedRune(std::string& out, char32_t r) {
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

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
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

}  // namespace zedod::base
