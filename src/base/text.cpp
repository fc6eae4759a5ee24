/*
 * Trims, splits, compares, validates and cuts byte strings. The functions that care about white
 * space or UTF-8 step through the input with DecodeRune and move on by the width it reports, so an
 * invalid byte passes as a unit of width 1. The ASCII helpers compare or change single bytes and
 * need no decoding. TrimSpace, Fields and TruncateUTF8 return views, so the caller's buffer must
 * outlive their results.
 */
#include "base/text.h"

#include "base/unicode.h"
#include "base/utf8.h"

namespace zedod::base {
namespace {

// The width tells a bad byte from a genuine U+FFFD, which is three bytes long.
bool IsInvalid(const DecodedRune& d) { return d.width == 1 && d.rune == kRuneError; }

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // Only the ends are read: a long text with white space around it is not
  // decoded in between. An invalid byte decodes as U+FFFD, not a space.
  size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpace(d.rune)) break;
    start += static_cast<size_t>(d.width);
  }
  size_t end = s.size();
  while (end > start) {
    // The last rune begins at most three continuation bytes back.
    size_t from = end - 1;
    // For U+3000 (E3 80 80) at the end, this steps back over two continuation bytes and stops at
    // E3; the start bound keeps it out of the part already trimmed.
    while (from > start && end - from < 4 &&
           (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) {
      --from;
    }
    const DecodedRune d = DecodeRune(s.substr(from, end - from));
    // A sequence that stops short of the end leaves an invalid last byte.
    if (from + static_cast<size_t>(d.width) != end || !IsSpace(d.rune)) break;
    end = from;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> fields;
  // npos means that no field is open; a space closes an open field and a non-space opens one.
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
  // Text that does not end in white space leaves its last field open.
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
      // \xC0\xAF decodes as two bad bytes but yields one replacement, since only the first byte of
      // a run adds it.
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
    // With two three-byte runes and a limit of 5, cut reaches 3 and stops there, as 3 + 3 is past
    // the limit.
    if (cut + width > max_bytes) break;
    cut += width;
  }
  return s.substr(0, cut);
}

}  // namespace zedod::base
