// Styled, padded and bordered text in the terminal's colours.
//
// A Style is a cheap value built with chained setters, each returning a
// changed copy: Style().Foreground(c).Bold().PaddingLeft(2).Width(40).
// Render(text) lays the text out and styles it:
//   1. With a width, the text is word-wrapped (words longer than a line are
//      broken hard) to the content width; every line is then padded to
//      exactly that width, placed by the alignment (0 left, 0.5 centre,
//      1 right). Without a width, lines are aligned within the widest one.
//   2. Padding adds blank columns and rows around the content; it takes the
//      background colour.
//   3. Each line is styled on its own: it opens the style's SGR sequence and
//      ends with a reset. Text already styled inside keeps its own codes; the
//      style is opened again after every reset inside the line.
//   4. The border, when any edge is on, is drawn around the result.
// Width counts the content and the padding, not the border: a style of
// width 40 with a left and right border draws lines of 42 cells. A width
// smaller than the padding leaves one content cell, so lines are then wider
// than asked; nothing ever wraps endlessly.
//
// A style with no attribute at all returns the text unchanged. Colours are
// resolved against TerminalInfo() (the background, the colour profile) at
// each Render; under the profile none no escape sequence is written at all.
// Values are immutable once built and safe to share across threads.
#pragma once

#include <string>
#include <string_view>

#include "platform/termui/color.h"
#include "platform/termui/termquery.h"

namespace zedod::platform::termui {

// Which edges of a border are drawn. Corners are drawn only where both of
// their edges are on.
struct BorderEdges {
  bool top = false;
  bool right = false;
  bool bottom = false;
  bool left = false;
  bool Any() const { return top || right || bottom || left; }
};

class Style {
 public:
  Style Foreground(Color c) const;
  Style Background(Color c) const;
  Style Bold(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Strikethrough(bool on = true) const;
  Style Reverse(bool on = true) const;
  Style Padding(int all) const;
  Style Padding(int vertical, int horizontal) const;
  Style PaddingTop(int n) const;
  Style PaddingRight(int n) const;
  Style PaddingBottom(int n) const;
  Style PaddingLeft(int n) const;
  // Content plus padding, in cells; 0 or less: no width.
  Style Width(int n) const;
  // 0 left, 0.5 centre, 1 right (clamped to 0..1).
  Style Align(double position) const;
  // The rounded border: ─ │ ╭ ╮ ╰ ╯.
  Style Border(BorderEdges edges) const;
  Style BorderForeground(Color c) const;

  const Color& GetForeground() const { return fg_; }
  const Color& GetBackground() const { return bg_; }
  bool GetBold() const { return bold_; }
  bool GetItalic() const { return italic_; }
  int GetWidth() const { return width_; }
  int GetPaddingLeft() const { return pad_left_; }
  int GetPaddingRight() const { return pad_right_; }
  BorderEdges GetBorder() const { return border_; }

  // This style with `parent`'s colours and attributes wherever it sets none
  // of its own (layout is not inherited).
  Style Inherit(const Style& parent) const;

  // Rows the border's top and bottom edges take (0, 1 or 2).
  int BorderRows() const;
  // Columns the border's left and right edges take (0, 1 or 2).
  int BorderColumns() const;

  // The styled text for the terminal of TerminalInfo().
  std::string Render(std::string_view text) const;
  // The same for a given terminal.
  std::string RenderFor(const TermInfo& info, std::string_view text) const;

  // The SGR sequence that opens this style's colours and attributes
  // ("\x1b[1;38;5;75m"), empty when it has none for `info`.
  std::string OpenSequence(const TermInfo& info) const;

 private:
  bool HasLayout() const;
  bool HasAttributes() const;

  Color fg_;
  Color bg_;
  Color border_fg_;
  bool bold_ = false;
  bool faint_ = false;
  bool italic_ = false;
  bool underline_ = false;
  bool strike_ = false;
  bool reverse_ = false;
  int pad_top_ = 0;
  int pad_right_ = 0;
  int pad_bottom_ = 0;
  int pad_left_ = 0;
  int width_ = 0;
  double align_ = 0;
  BorderEdges border_;
};

// `text` with `open` written again after every SGR reset inside it, each
// line opened with `open` and closed with a reset. Empty `open` returns the
// text unchanged. For styling text that may hold styled fragments.
std::string StyleLines(std::string_view text, std::string_view open);

}  // namespace zedod::platform::termui
