#include "platform/termui/text.h"

#include <utf8proc.h>

#include "base/utf8.h"
#include "platform/termui/segment.h"

namespace zedod::platform::termui {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Builds wrapped output, carrying the SGR state across line breaks.
class WrapBuilder {
 public:
  explicit WrapBuilder(int width) : width_(width) {}

  void Escape(const Segment& seg) {
    out_ += seg.bytes;
    if (!seg.sgr) return;
    if (IsSgrReset(seg.bytes)) {
      sgr_.clear();
    } else {
      sgr_ += seg.bytes;
    }
  }
  // A source line feed: the styling goes on on the next line as written.
  void Newline() {
    out_ += '\n';
    col_ = 0;
  }
  void Break() {
    if (!sgr_.empty()) out_ += kReset;
    out_ += '\n';
    out_ += sgr_;
    col_ = 0;
  }
  // Appends one unit, breaking first when it would not fit.
  void Unit(std::string_view bytes, int w) {
    if (col_ > 0 && col_ + w > width_) Break();
    out_ += bytes;
    col_ += w;
  }
  // Appends a segment cell by cell (an ASCII run may break anywhere).
  void Text(const Segment& seg) {
    if (seg.kind != Segment::Kind::kAscii) {
      Unit(seg.bytes, seg.width);
      return;
    }
    std::string_view rest = seg.bytes;
    while (!rest.empty()) {
      if (col_ >= width_) Break();
      const size_t take = std::min(rest.size(), static_cast<size_t>(width_ - col_));
      out_ += rest.substr(0, take);
      col_ += static_cast<int>(take);
      rest.remove_prefix(take);
    }
  }
  int col() const { return col_; }
  int width() const { return width_; }
  std::string Take() { return std::move(out_); }

 private:
  int width_;
  int col_ = 0;
  std::string out_;
  std::string sgr_;
};

template <bool kKeepSgr>
std::string SanitizeImpl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t') {
      size_t j = i + 1;
      while (j < s.size()) {
        const auto c = static_cast<unsigned char>(s[j]);
        if (!((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t')) break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (b == 0x1B && kKeepSgr) {
      const size_t n = EscapeLength(s.substr(i));
      if (IsSgr(s.substr(i, n))) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    if (b < 0x20) {
      out += '^';
      out += static_cast<char>(b + 0x40);
      ++i;
      continue;
    }
    if (b == 0x7F) {
      out += "^?";
      ++i;
      continue;
    }
    const base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.rune == base::kRuneError && r.width == 1) {
      base::AppendRune(out, base::kRuneError);
      ++i;
      continue;
    }
    if (r.rune >= 0x80 && r.rune < 0xA0) {
      // A C1 control is the 8-bit form of ESC and a letter: shown as such.
      out += "^[";
      out += static_cast<char>(r.rune - 0x40);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

}  // namespace

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x7F) return 1;
  // The common CJK ideographs, kana and Hangul syllables are all wide: no
  // table lookup for the bulk of East Asian text.
  if ((r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xAC00 && r <= 0xD7A3) ||
      (r >= 0x3041 && r <= 0x3096) || (r >= 0x30A1 && r <= 0x30FA)) {
    return 2;
  }
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  if (w > 0) return w;
  // Format characters (ZWJ, variation selectors) and combining marks take no
  // room; utf8proc gives 0 for unassigned code points too, which terminals
  // draw as one cell.
  const utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  if (cat == UTF8PROC_CATEGORY_CN && r < 0xE0000) return 1;
  return 0;
}

int StringWidth(std::string_view s) {
  int w = 0;
  Segmenter seg(s);
  Segment x;
  while (seg.Next(x)) w += x.width;
  return w;
}

std::string Cut(std::string_view s, int width) {
  std::string out;
  bool styled = false;
  int col = 0;
  Segmenter seg(s);
  Segment x;
  while (seg.Next(x)) {
    if (x.kind == Segment::Kind::kEscape) {
      out += x.bytes;
      styled = styled || x.sgr;
      continue;
    }
    if (x.kind == Segment::Kind::kNewline) break;
    if (col + x.width <= width) {
      out += x.bytes;
      col += x.width;
      continue;
    }
    if (x.kind == Segment::Kind::kAscii && col < width) {
      out += x.bytes.substr(0, static_cast<size_t>(width - col));
      col = width;
    }
    // Cut here; a reset closes any styling the kept part opened.
    if (styled) out += kReset;
    return out;
  }
  return out;
}

std::string Truncate(std::string_view s, int width, std::string_view tail) {
  if (StringWidth(s) <= width) return std::string(s);
  const int tail_width = StringWidth(tail);
  if (width <= tail_width) return Cut(s, std::max(width, 0));
  std::string out = Cut(s, width - tail_width);
  out += tail;
  return out;
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  const int w = StringWidth(s);
  if (w < width) out.append(static_cast<size_t>(width - w), ' ');
  return out;
}

std::string HardWrap(std::string_view s, int width) {
  if (width < 1) return std::string(s);
  WrapBuilder b(width);
  Segmenter seg(s);
  Segment x;
  while (seg.Next(x)) {
    switch (x.kind) {
      case Segment::Kind::kEscape:
        b.Escape(x);
        break;
      case Segment::Kind::kNewline:
        b.Newline();
        break;
      default:
        b.Text(x);
    }
  }
  return b.Take();
}

std::string WordWrap(std::string_view s, int width) {
  if (width < 1) return std::string(s);
  // Segments are grouped into words (anything but spaces; escapes belong to
  // the word they touch) and runs of spaces; a word is placed whole when it
  // fits on the line, else on the next line, and broken hard only when it is
  // wider than a line.
  WrapBuilder b(width);
  std::vector<Segment> word;
  int word_width = 0;
  int spaces = 0;  // pending spaces before the word
  auto flush_word = [&] {
    if (word.empty()) return;
    if (b.col() > 0 && b.col() + spaces + word_width > b.width()) {
      b.Break();
    } else {
      for (int i = 0; i < spaces; ++i) b.Unit(" ", 1);
    }
    spaces = 0;
    for (const Segment& w : word) {
      if (w.kind == Segment::Kind::kEscape) {
        b.Escape(w);
      } else {
        b.Text(w);
      }
    }
    word.clear();
    word_width = 0;
  };
  Segmenter seg(s);
  Segment x;
  while (seg.Next(x)) {
    if (x.kind == Segment::Kind::kNewline) {
      flush_word();
      // Trailing spaces stay when they fit.
      for (; spaces > 0 && b.col() < b.width(); --spaces) b.Unit(" ", 1);
      spaces = 0;
      b.Newline();
      continue;
    }
    if (x.kind == Segment::Kind::kEscape) {
      word.push_back(x);
      continue;
    }
    // Split ASCII runs at spaces.
    std::string_view bytes = x.bytes;
    if (x.kind != Segment::Kind::kAscii && x.bytes == " ") {
      // A space before a non-ASCII cluster comes as a cluster of its own.
      flush_word();
      ++spaces;
      continue;
    }
    if (x.kind != Segment::Kind::kAscii) {
      word.push_back(x);
      word_width += x.width;
      continue;
    }
    while (!bytes.empty()) {
      if (bytes[0] == ' ') {
        if (word_width > 0 || !word.empty()) flush_word();
        size_t n = 0;
        while (n < bytes.size() && bytes[n] == ' ') ++n;
        spaces += static_cast<int>(n);
        bytes.remove_prefix(n);
        continue;
      }
      size_t n = 0;
      while (n < bytes.size() && bytes[n] != ' ') ++n;
      word.push_back({Segment::Kind::kAscii, bytes.substr(0, n), static_cast<int>(n), false});
      word_width += static_cast<int>(n);
      bytes.remove_prefix(n);
    }
  }
  flush_word();
  for (; spaces > 0 && b.col() < b.width(); --spaces) b.Unit(" ", 1);
  return b.Take();
}

std::string Sanitize(std::string_view s) { return SanitizeImpl<false>(s); }

std::string SanitizeKeepSgr(std::string_view s) { return SanitizeImpl<true>(s); }

std::string SanitizeLine(std::string_view s) {
  std::string out;
  for (char c : Sanitize(s)) {
    if (c == '\n') {
      out += "^J";
    } else if (c == '\t') {
      out += "^I";
    } else {
      out += c;
    }
  }
  return out;
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Segmenter seg(s);
  Segment x;
  while (seg.Next(x)) {
    if (x.kind != Segment::Kind::kEscape) out += x.bytes;
  }
  return out;
}

void AppendLines(std::string_view s, std::vector<std::string_view>& out) {
  size_t start = 0;
  while (true) {
    const size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string_view> views;
  AppendLines(s, views);
  return {views.begin(), views.end()};
}

}  // namespace zedod::platform::termui
