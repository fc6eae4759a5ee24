#include "base/text.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace zedod::base {
namespace {

bool IsInvalid(const DecodedRune& d) { return d.width == 1 && d.rune == kRuneError; }

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Most texts begin and end in an ASCII character that is no space: nothing
  // to trim, and no need to decode the whole text to find that out.
  auto plain = [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != ' ' && (c < '\t' || c > '\r');
  };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  size_t start = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    if (!IsSpace(d.rune)) {  // an invalid byte decodes as U+FFFD, not a space
      if (start == s.size()) start = i;
      end = i + static_cast<size_t>(d.width);
    }
    i += static_cast<size_t>(d.width);
  }
  if (start == s.size()) return s.substr(s.size());
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  size_t field_start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const bool space = IsSpace(d.rune);
    if (space && field_start != std::string_view::npos) {
      fields.push_back(s.substr(field_start, i - field_start));
      field_start = std::string_view::npos;
    } else if (!space && field_start == std::string_view::npos) {
      field_start = i;
    }
    i += static_cast<size_t>(d.width);
  }
  if (field_start != std::string_view::npos) fields.push_back(s.substr(field_start));
  return fields;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (IsInvalid(d)) return false;
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid_run = false;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const auto width = static_cast<size_t>(d.width);
    if (IsInvalid(d)) {
      if (!in_invalid_run) out += replacement;
      in_invalid_run = true;
    } else {
      out += s.substr(0, width);
      in_invalid_run = false;
    }
    s.remove_prefix(width);
  }
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t cut = 0;
  while (cut < s.size()) {
    const auto width = static_cast<size_t>(DecodeRune(s.substr(cut)).width);
    if (cut + width > max_bytes) break;
    cut += width;
  }
  return s.substr(0, cut);
}

}  // namespace zedod::base
