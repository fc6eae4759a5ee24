#include "base/shown_path.h"

#include <optional>
#include <utility>

#include "base/utf8.h"

namespace zedod::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The escapes written by name, as {letter, byte}; any other byte escaped is
// written \xHH.
constexpr std::pair<char, char> kNamedEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'t', '\t'}, {'n', '\n'}, {'r', '\r'}};

const std::pair<char, char>* NamedEscape(char c, bool by_letter) {
  for (const auto& e : kNamedEscapes) {
    if ((by_letter ? e.first : e.second) == c) return &e;
  }
  return nullptr;
}

// A character the model must not see as it is: C0, DEL and C1 controls.
bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

bool NeedsQuotes(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '"' && (i == 0 || path[i - 1] == '/')) return true;
    const DecodedRune d = DecodeRune(path.substr(i));
    if ((d.rune == kRuneError && d.width == 1) || IsControl(d.rune)) return true;
    i += static_cast<size_t>(d.width);
  }
  return false;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is never written, so never read
}

// The path inside a quoted form; nullopt when `quoted` is not one.
std::optional<std::string> UnquoteShown(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') return std::nullopt;  // an inner quote is always escaped
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return std::nullopt;
    if (const auto* named = NamedEscape(body[i], true)) {
      out += named->second;
      continue;
    }
    if (body[i] != 'x' || body.size() - i < 3) return std::nullopt;
    const int hi = HexValue(body[i + 1]);
    const int lo = HexValue(body[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;  // no NUL
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string ShowPath(std::string_view path) {
  if (!NeedsQuotes(path)) return std::string(path);
  std::string out = "\"";
  for (size_t i = 0; i < path.size();) {
    const DecodedRune d = DecodeRune(path.substr(i));
    const size_t width = static_cast<size_t>(d.width);
    // Inside the quotes, a quote and a backslash are escaped too.
    if (const auto* named = width == 1 ? NamedEscape(path[i], false) : nullptr) {
      out += '\\';
      out += named->first;
    } else if ((d.rune == kRuneError && d.width == 1) || IsControl(d.rune)) {
      for (size_t k = 0; k < width; ++k) {
        AppendHexByte(out, static_cast<unsigned char>(path[i + k]));
      }
    } else {
      out.append(path.substr(i, width));
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string PathFromShown(std::string_view text) {
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '"' || (at > 0 && text[at - 1] != '/')) continue;
    const std::string_view tail = text.substr(at);
    std::optional<std::string> path = UnquoteShown(tail);
    // Only the form ShowPath writes: anything else is a name of its own.
    if (!path || ShowPath(*path) != tail) continue;
    return std::string(text.substr(0, at)) + *path;
  }
  return std::string(text);
}

}  // namespace zedod::base
