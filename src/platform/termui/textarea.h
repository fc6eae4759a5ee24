// A multi-line text area: the editable box under the prompt and in panels.
//
// The text is a list of logical lines of code points with a cursor (row,
// column). Lines are soft-wrapped by WrapLineStarts (softwrap.h), so the
// number of display lines of a logical line is always CountWrapLines of it.
// The view shows `Height()` display rows, scrolled to keep the cursor in
// sight, each starting with the prompt; an empty text shows the placeholder.
//
// Width is the wrap width of the text, without the prompt: a box of 80
// columns with the prompt "> " sets 78. Text is stored exactly as given
// (typed or pasted; invalid UTF-8 becomes U+FFFD); the view shows it through
// Sanitize, so control characters take their caret form ("^[", two cells)
// and a pasted escape sequence is visible, never executed. Wrapping measures
// that form too; a tab counts as white space and shows as one blank.
//
// Keys (Update with a KeyMsg): typed runes and pastes insert; enter inserts
// a line break unless disabled; backspace/ctrl+h, delete/ctrl+d; left/right
// (ctrl+b, ctrl+f), alt+left/alt+right by word; up/down (ctrl+p, ctrl+n) by
// display line; home/ctrl+a, end/ctrl+e; ctrl+k, ctrl+u delete to the end or
// start of the line; ctrl+w and alt+backspace delete the word before.
// A WindowSizeMsg (also an empty one) refreshes the scroll position.
//
// The cursor shows while focused. In blink mode the view marks its cell with
// kCursorMark (renderer.h) and the terminal's own cursor, placed there with a
// blinking shape, blinks without any message or redraw: Focus() and the blink
// commands give nothing to run. A static cursor is drawn in reverse video.
//
// Not thread-safe: owned and used by the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/msg.h"
#include "platform/termui/style.h"

namespace zedod::platform::termui {

enum class CursorMode { kBlink, kStatic, kHide };

// The text area's blink message, kept for those who pass it on; a text area
// ignores it, since the terminal blinks the cursor.
struct BlinkMsg {
  uint64_t id = 0;
  uint64_t tag = 0;
};

struct TextAreaStyles {
  Style base;         // every row
  Style cursor_line;  // the text of the cursor's logical line
  Style prompt;
  Style text;  // the text of the other lines
  Style placeholder;
  Style cursor = Style().Reverse();
};

class TextArea {
 public:
  TextArea();

  std::string Value() const;
  // Replaces the text; the cursor goes to its end.
  void SetValue(std::string_view text);
  // Inserts at the cursor as typed input ("\n" splits the line).
  void InsertString(std::string_view text);
  // Empties the text.
  void Reset();

  // Focuses; the command starts the blinking (empty unless in blink mode).
  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }

  Cmd Update(const Msg& msg);
  std::string View() const;

  void SetPlaceholder(std::string text) { placeholder_ = std::move(text); }
  const std::string& Placeholder() const { return placeholder_; }
  void SetPrompt(std::string prompt) { prompt_ = std::move(prompt); }
  const std::string& Prompt() const { return prompt_; }
  // Wrap width of the text in cells (at least 1).
  void SetWidth(int width);
  int Width() const { return width_; }
  // Visible display rows, at least 1 and at most the maximum height.
  void SetHeight(int height);
  int Height() const { return height_; }
  // 0: no maximum.
  void SetMaxHeight(int max_height);
  int MaxHeight() const { return max_height_; }
  void SetInsertNewline(bool enabled) { insert_newline_ = enabled; }
  void SetCursorMode(CursorMode mode);
  CursorMode GetCursorMode() const { return cursor_mode_; }
  // The command for the next blink: always empty, the terminal blinks.
  Cmd BlinkCmd() const;
  // Whether the cursor shows now (focused, not hidden).
  bool CursorVisible() const;

  // Cursor row (logical line), its column in code points, and line count.
  int Line() const { return static_cast<int>(row_); }
  int Column() const { return static_cast<int>(col_); }
  int LineCount() const { return static_cast<int>(lines_.size()); }

  struct LineInfo {
    int width = 0;          // display cells of the cursor's display line
    int start_column = 0;   // code point where that display line starts
    int column_offset = 0;  // the cursor's cells from that start
    int row_offset = 0;     // which display line of the logical line
    int height = 0;         // display lines of the logical line
  };
  LineInfo GetLineInfo() const;

  TextAreaStyles focused_style;
  TextAreaStyles blurred_style;

 private:
  struct Pos {
    size_t row = 0;
    size_t sub = 0;
  };
  void Insert(std::u32string_view runes);
  void HandleKey(const struct KeyMsg& key);
  void EnsureVisible();
  Pos CursorPos() const;
  std::vector<size_t> Starts(size_t row) const;
  void MoveVertical(int delta);
  void DeleteWordBefore();

  std::vector<std::u32string> lines_{std::u32string()};
  size_t row_ = 0;
  size_t col_ = 0;
  Pos top_;  // first visible display row
  int width_ = 40;
  int height_ = 1;
  int max_height_ = 0;
  std::string placeholder_;
  std::string prompt_;
  bool focused_ = false;
  bool insert_newline_ = true;
  CursorMode cursor_mode_ = CursorMode::kBlink;
};

}  // namespace zedod::platform::termui
