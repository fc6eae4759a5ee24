/*
 * Turns text into lines wrapped in SGR escapes, with optional wrapping, padding, alignment and a
 * rounded border. A style is a plain value: its setters return changed copies, and nothing is
 * emitted until a render call. Rendering builds one opening sequence from the attributes and the
 * terminal's colour profile. Text without layout then goes line by line through the same
 * reset-aware helper that draws padded rows and border edges. With layout, the steps depend on
 * each other: wrap, measure, pad every row to one common width, then frame the rows.
 */
#include "platform/termui/style.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

constexpr std::string_view kStyleReset = "\x1b[0m";

void AppendSpaces(std::string& out, int n) {
  if (n > 0) out.append(static_cast<size_t>(n), ' ');
}

// Appends `line` opened with `open`, re-opened after each reset inside it and
// closed with a reset.
void AppendStyled(std::string& out, std::string_view line, std::string_view open) {
  if (open.empty()) {
    out.append(line);
    return;
  }
  out.append(open);
  size_t i = 0;
  // Copies the line piece by piece, since text that is already styled carries its own resets,
  // which would also end the outer style. With open "ESC[1m", "aESC[0mb" becomes
  // "ESC[1maESC[0mESC[1mbESC[0m".
  while (i < line.size()) {
    const size_t esc = line.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    size_t len = 0;
    if (line.compare(esc, 4, "\x1b[0m") == 0) {
      len = 4;
    } else if (line.compare(esc, 3, "\x1b[m") == 0) {
      len = 3;
    }
    // Any other escape is kept as it is: the text up to and including its ESC is copied, and the
    // search goes on behind it.
    if (len == 0) {
      out.append(line.substr(i, esc + 1 - i));
      i = esc + 1;
      continue;
    }
    out.append(line.substr(i, esc + len - i));
    i = esc + len;
    // After a reset that ends the line there is nothing left to style, so the sequence is not
    // opened again.
    if (i < line.size()) out.append(open);
  }
  out.append(kStyleReset);
}

// The count is in units, not bytes: a box-drawing rune takes three bytes in UTF-8. A count of zero
// or less gives an empty string.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(unit.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.append(unit);
  return out;
}

}  // namespace

// Opens and closes the style on each line separately, so no attribute or background is still
// active when a line feed is written.
std::string StyleLines(std::string_view text, std::string_view open) {
  if (open.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size() + open.size() + 8);
  bool first = true;
  std::vector<std::string_view> lines;
  AppendLines(text, lines);
  for (std::string_view line : lines) {
    if (!first) out.push_back('\n');
    first = false;
    AppendStyled(out, line, open);
  }
  return out;
}

Style Style::Foreground(Color c) const {
  Style s = *this;
  s.fg_ = std::move(c);
  return s;
}
Style Style::Background(Color c) const {
  Style s = *this;
  s.bg_ = std::move(c);
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Faint(bool on) const {
  Style s = *this;
  s.faint_ = on;
  return s;
}
Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}
Style Style::Underline(bool on) const {
  Style s = *this;
  s.underline_ = on;
  return s;
}
Style Style::Strikethrough(bool on) const {
  Style s = *this;
  s.strike_ = on;
  return s;
}
Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}
Style Style::Padding(int all) const { return Padding(all, all); }
Style Style::Padding(int vertical, int horizontal) const {
  return PaddingTop(vertical)
      .PaddingBottom(vertical)
      .PaddingLeft(horizontal)
      .PaddingRight(horizontal);
}
// Negative padding counts as zero, which rendering relies on when it adds the paddings up and
// converts them to sizes.
Style Style::PaddingTop(int n) const {
  Style s = *this;
  s.pad_top_ = std::max(0, n);
  return s;
}
Style Style::PaddingRight(int n) const {
  Style s = *this;
  s.pad_right_ = std::max(0, n);
  return s;
}
Style Style::PaddingBottom(int n) const {
  Style s = *this;
  s.pad_bottom_ = std::max(0, n);
  return s;
}
Style Style::PaddingLeft(int n) const {
  Style s = *this;
  s.pad_left_ = std::max(0, n);
  return s;
}
// The width includes the left and right padding but not the border. Zero or less means no fixed
// width: the text isn't wrapped and the widest line sets the size.
Style Style::Width(int n) const {
  Style s = *this;
  s.width_ = std::max(0, n);
  return s;
}
Style Style::Align(double position) const {
  Style s = *this;
  // NaN is caught first because clamp would let it through, and it would later reach lround. 0
  // puts the text left, 0.5 in the centre, 1 right.
  s.align_ = std::isnan(position) ? 0 : std::clamp(position, 0.0, 1.0);
  return s;
}
Style Style::Border(BorderEdges edges) const {
  Style s = *this;
  s.border_ = edges;
  return s;
}
Style Style::BorderForeground(Color c) const {
  Style s = *this;
  s.border_fg_ = std::move(c);
  return s;
}

// Colours come from the parent only where this style has none. Flags are combined with "or", so
// Bold(false) here doesn't switch off a parent's bold. Width, padding, alignment and border are
// not inherited.
Style Style::Inherit(const Style& parent) const {
  Style s = *this;
  if (s.fg_.IsNone()) s.fg_ = parent.fg_;
  if (s.bg_.IsNone()) s.bg_ = parent.bg_;
  s.bold_ = bold_ || parent.bold_;
  s.faint_ = faint_ || parent.faint_;
  s.italic_ = italic_ || parent.italic_;
  s.underline_ = underline_ || parent.underline_;
  s.strike_ = strike_ || parent.strike_;
  s.reverse_ = reverse_ || parent.reverse_;
  return s;
}

int Style::BorderRows() const { return (border_.top ? 1 : 0) + (border_.bottom ? 1 : 0); }
int Style::BorderColumns() const { return (border_.left ? 1 : 0) + (border_.right ? 1 : 0); }

// A border colour alone doesn't count as layout, as it shows only on an edge. An alignment other
// than 0 does, because lines must then be measured against the widest one.
bool Style::HasLayout() const {
  return width_ > 0 || pad_top_ > 0 || pad_right_ > 0 || pad_bottom_ > 0 || pad_left_ > 0 ||
         border_.Any() || align_ != 0;
}

bool Style::HasAttributes() const {
  return !fg_.IsNone() || !bg_.IsNone() || bold_ || faint_ || italic_ || underline_ || strike_ ||
         reverse_;
}

// Builds one sequence from all parameters, such as "ESC[1;4m" for bold and underline. The prefix
// is two bytes long, so a size above 2 means a parameter is already there and a separator is
// needed.
std::string Style::OpenSequence(const TermInfo& info) const {
  if (info.profile == ColorProfile::kNone) return {};
  std::string seq = "\x1b[";
  auto add = [&seq](std::string_view p) {
    if (seq.size() > 2) seq.push_back(';');
    seq.append(p);
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (italic_) add("3");
  if (underline_) add("4");
  if (reverse_) add("7");
  if (strike_) add("9");
  for (int i = 0; i < 2; ++i) {
    const Color& c = i == 0 ? fg_ : bg_;
    if (c.IsNone()) continue;
    const size_t before = seq.size();
    if (seq.size() > 2) seq.push_back(';');
    const size_t mark = seq.size();
    c.AppendSgrParams(seq, info, i == 1);
    // A colour may add no parameters for this terminal. Its separator is then taken back, since an
    // empty parameter, as in "ESC[1;m", reads as 0 and would reset the bold before it.
    if (seq.size() == mark) seq.resize(before);
  }
  // With no parameters the result must be empty: "ESC[m" would be a reset.
  if (seq.size() == 2) return {};
  seq.push_back('m');
  return seq;
}

std::string Style::Render(std::string_view text) const { return RenderFor(TerminalInfo(), text); }

std::string Style::RenderFor(const TermInfo& info, std::string_view text) const {
  const bool layout = HasLayout();
  if (!layout && !HasAttributes()) return std::string(text);
  const std::string open = OpenSequence(info);
  if (!layout) return StyleLines(text, open);

  // Padding and alignment blanks take the background only when the style
  // draws on blanks too (underline, strikethrough, reverse).
  const bool split = underline_ || strike_ || reverse_;
  std::string pad_open;
  if (split && info.profile != ColorProfile::kNone) {
    const std::string bg = bg_.SgrParams(info, true);
    if (!bg.empty()) pad_open = "\x1b[" + bg + "m";
  }

  std::string wrapped;
  std::string_view body = text;
  int content_w = 0;
  if (width_ > 0) {
    // Wrapping uses what the padding leaves: width 20 with 2 on each side wraps at 16. At least
    // one cell remains even when the padding takes up the whole width.
    content_w = std::max(1, width_ - pad_left_ - pad_right_);
    wrapped = WordWrap(text, content_w);
    body = wrapped;
  }
  // These views point into `text` or `wrapped`, so `wrapped` must stay unchanged until the rows
  // are built.
  std::vector<std::string_view> lines;
  AppendLines(body, lines);
  std::vector<int> widths(lines.size());
  int widest = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    widths[i] = StringWidth(lines[i]);
    widest = std::max(widest, widths[i]);
  }
  if (content_w == 0) content_w = widest;
  // A line that is still wider than the content width after wrapping widens the whole box, so the
  // rows and the border stay even.
  const int inner_w = std::max(content_w, widest) + pad_left_ + pad_right_;

  std::vector<std::string> out_lines;
  out_lines.reserve(lines.size() + static_cast<size_t>(pad_top_ + pad_bottom_));
  std::string blank_row;
  if (pad_top_ > 0 || pad_bottom_ > 0) {
    AppendStyled(blank_row, std::string(static_cast<size_t>(inner_w), ' '),
                 split ? std::string_view(pad_open) : std::string_view(open));
  }
  for (int i = 0; i < pad_top_; ++i) out_lines.push_back(blank_row);
  std::string scratch;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int gap = std::max(0, content_w - widths[i]);
    const int left = static_cast<int>(std::lround(gap * align_));
    const int lead = pad_left_ + left;
    // Fills the row up to inner_w, including what a wider line added. With content width 10, a
    // 7-cell line, alignment 0.5 and padding 1 each side, the gap is 3, left rounds to 2, lead is
    // 3 and trail 2: 12 cells in all.
    const int trail = gap - left + pad_right_ +
                      (inner_w - pad_left_ - pad_right_ - std::max(content_w, widths[i]));
    std::string line;
    line.reserve(lines[i].size() + static_cast<size_t>(lead + trail) + open.size() + 8);
    if (!split) {
      // Blanks and text are styled as one string, so a reset at the end of the text is followed by
      // a new opening and the trailing blanks keep the background.
      scratch.clear();
      AppendSpaces(scratch, lead);
      scratch.append(lines[i]);
      AppendSpaces(scratch, trail);
      AppendStyled(line, scratch, open);
    } else {
      // Three separately closed pieces keep underline, strikethrough and reverse off the blanks.
      // Empty blanks are skipped to avoid an open and reset around nothing.
      if (lead > 0) AppendStyled(line, std::string(static_cast<size_t>(lead), ' '), pad_open);
      AppendStyled(line, lines[i], open);
      if (trail > 0) AppendStyled(line, std::string(static_cast<size_t>(trail), ' '), pad_open);
    }
    out_lines.push_back(std::move(line));
  }
  for (int i = 0; i < pad_bottom_; ++i) out_lines.push_back(blank_row);

  std::string out;
  if (!border_.Any()) {
    for (size_t i = 0; i < out_lines.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out.append(out_lines[i]);
    }
    return out;
  }
  // The border takes only its own foreground, not the attributes or background of the text.
  // Without a colour the edges are plain runes.
  std::string border_open;
  if (info.profile != ColorProfile::kNone) {
    const std::string p = border_fg_.SgrParams(info, false);
    if (!p.empty()) border_open = "\x1b[" + p + "m";
  }
  auto edge = [&](std::string_view runes) {
    std::string s;
    AppendStyled(s, runes, border_open);
    return s;
  };
  auto horizontal = [&](std::string_view left_corner, std::string_view right_corner) {
    std::string runes;
    // A corner is drawn only when its side edge is on, so this row is as wide as the content rows
    // between their edges.
    if (border_.left) runes.append(left_corner);
    runes.append(Repeat("─", inner_w));
    if (border_.right) runes.append(right_corner);
    return edge(runes);
  };
  const std::string left_edge = border_.left ? edge("│") : std::string();
  const std::string right_edge = border_.right ? edge("│") : std::string();
  bool first = true;
  auto emit = [&](const std::string& line) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
  };
  if (border_.top) emit(horizontal("╭", "╮"));
  for (const std::string& line : out_lines) emit(left_edge + line + right_edge);
  if (border_.bottom) emit(horizontal("╰", "╯"));
  return out;
}

}  // namespace zedod::platform::termui
