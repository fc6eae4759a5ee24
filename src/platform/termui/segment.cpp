#include "platform/termui/segment.h"

#include <utf8proc.h>

#include "base/utf8.h"
#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

constexpr char kEsc = '\x1b';

bool IsPrintableAscii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

bool IsRegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

// Letters that never join the character before or after them into one
// cluster: ASCII and the common CJK, kana and Hangul syllable blocks (no
// marks, no joiners). A break before one needs no table lookup, which keeps
// measuring mixed text fast.
bool AlwaysStartsCluster(char32_t r) {
  return r < 0x80 || (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3040 && r <= 0x3096) ||
         (r >= 0x30A1 && r <= 0x30FA) || (r >= 0xAC00 && r <= 0xD7A3);
}

// Width of a grapheme cluster: that of its first rune with any width, wide
// when it holds the emoji variation selector or is a flag.
int ClusterWidth(char32_t first, int first_width, bool has_vs16) {
  if (IsRegionalIndicator(first)) return 2;
  if (has_vs16 && first_width == 1) return 2;
  return first_width;
}

}  // namespace

size_t EscapeLength(std::string_view s) {
  if (s.size() < 2) return 1;
  const auto c = static_cast<unsigned char>(s[1]);
  if (c == '[') {
    size_t i = 2;
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x30 &&
           static_cast<unsigned char>(s[i]) <= 0x3F) {
      ++i;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
           static_cast<unsigned char>(s[i]) <= 0x2F) {
      ++i;
    }
    if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x40 &&
        static_cast<unsigned char>(s[i]) <= 0x7E) {
      return i + 1;
    }
    return 1;
  }
  if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
    for (size_t i = 2; i < s.size(); ++i) {
      if (s[i] == '\a') return i + 1;
      if (s[i] == kEsc && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
    }
    return s.size();
  }
  size_t i = 1;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x2F) {
    ++i;
  }
  if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x30 &&
      static_cast<unsigned char>(s[i]) <= 0x7E) {
    return i + 1;
  }
  return 1;
}

bool IsSgr(std::string_view seq) {
  if (seq.size() < 3 || seq[0] != kEsc || seq[1] != '[' || seq.back() != 'm') return false;
  for (size_t i = 2; i + 1 < seq.size(); ++i) {
    const char c = seq[i];
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return false;
  }
  return true;
}

bool IsSgrReset(std::string_view seq) { return seq == "\x1b[m" || seq == "\x1b[0m"; }

bool Segmenter::Next(Segment& out) {
  if (i_ >= s_.size()) return false;
  const std::string_view rest = s_.substr(i_);
  const auto b = static_cast<unsigned char>(rest[0]);
  if (b == '\n') {
    out = {Segment::Kind::kNewline, rest.substr(0, 1), 0, false};
    ++i_;
    return true;
  }
  if (b == static_cast<unsigned char>(kEsc)) {
    const size_t n = EscapeLength(rest);
    const std::string_view seq = rest.substr(0, n);
    out = {Segment::Kind::kEscape, seq, 0, IsSgr(seq)};
    i_ += n;
    return true;
  }
  if (IsPrintableAscii(b)) {
    // A run of ASCII, ending before the last byte when a non-ASCII byte
    // follows it (that byte may be a combining mark joining the last one).
    size_t n = 1;
    while (n < rest.size() && IsPrintableAscii(static_cast<unsigned char>(rest[n]))) ++n;
    if (n < rest.size() && static_cast<unsigned char>(rest[n]) >= 0x80 && n > 1) --n;
    if (n < rest.size() && static_cast<unsigned char>(rest[n]) >= 0x80) {
      // n == 1: a single ASCII base; fall through to cluster handling.
    } else {
      out = {Segment::Kind::kAscii, rest.substr(0, n), static_cast<int>(n), false};
      i_ += n;
      return true;
    }
  }
  // One grapheme cluster.
  const base::DecodedRune first = base::DecodeRune(rest);
  if (first.rune == base::kRuneError && first.width == 1) {
    out = {Segment::Kind::kCluster, rest.substr(0, 1), 1, false};
    ++i_;
    return true;
  }
  size_t n = static_cast<size_t>(first.width);
  const int first_width = RuneWidth(first.rune);
  int width = first_width;
  bool has_vs16 = false;
  utf8proc_int32_t state = 0;
  char32_t prev = first.rune;
  if (first.rune >= 0x20) {  // a control never joins a cluster
    while (n < rest.size()) {
      const auto nb = static_cast<unsigned char>(rest[n]);
      if (nb == '\n' || nb == static_cast<unsigned char>(kEsc)) break;
      const base::DecodedRune next = base::DecodeRune(rest.substr(n));
      if (next.rune == base::kRuneError && next.width == 1) break;
      if (next.rune < 0x20 || (next.rune >= 0x7F && next.rune < 0xA0)) break;
      if (AlwaysStartsCluster(next.rune) && state == 0 &&
          (prev < 0x0600 || AlwaysStartsCluster(prev))) {
        break;  // no Prepend, joiner or Hangul jamo before it
      }
      if (utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                           static_cast<utf8proc_int32_t>(next.rune), &state)) {
        break;
      }
      if (next.rune == 0xFE0F) has_vs16 = true;
      if (width == 0) width = RuneWidth(next.rune);
      prev = next.rune;
      n += static_cast<size_t>(next.width);
    }
  }
  out = {Segment::Kind::kCluster, rest.substr(0, n), ClusterWidth(first.rune, width, has_vs16),
         false};
  i_ += n;
  return true;
}

}  // namespace zedod::platform::termui
