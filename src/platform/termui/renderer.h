// The inline renderer: turns the program's view text, and the lines printed
// above it, into the bytes of one frame, without the alternate screen.
//
// The live area sits at the bottom of the terminal's normal screen; finished
// text is printed above it into the scrollback. Each frame is one string,
// wrapped in synchronized output (DEC mode 2026) with the cursor hidden, and
// rewrites only the lines that changed since the last frame: cursor up to the
// first changed line, each changed line rewritten and erased to its end,
// unchanged lines skipped, and the rows below erased only when the area got
// shorter. A frame never erases the whole screen.
//
// View and printed text pass through SanitizeKeepSgr: only SGR sequences
// reach the terminal; every other control is shown in caret form. Tabs become
// spaces to the next multiple of 8 cells. A view line is cut at the screen
// width, so one view line is one screen row, and a view taller than the
// screen keeps its last rows: the cursor arithmetic stays exact.
//
// Two ways keep a frame short when rows move or grow. A run of rows that
// moved up or down by a few rows (a streamed reply scrolling inside the live
// area, the area growing above the input box) is moved by the terminal:
// delete lines at the top of the run and insert lines below it (or the
// reverse), which leaves every row outside the run where it was and never
// touches the scrollback. A changed row whose start is unchanged plain text
// is rewritten from the first changed cell only.
//
// The view may place the terminal's own cursor: kCursorMark, a zero-width
// escape in the view text, marks its cell. The frame then ends with the
// cursor there and shown, and the terminal blinks it (the program sets a
// blinking cursor shape); without a mark the cursor stays hidden. So a still
// screen with a blinking cursor costs no frames at all.
//
// Not thread-safe: the program's UI thread owns it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::platform::termui {

class InlineRenderer {
 public:
  // Width and height of the screen in cells; 0 means unknown (no cut, no clip).
  void Resize(int width, int height);

  // The bytes that print `printed` (each entry one or more lines) above the
  // live area and draw `view`; empty when nothing would change on screen.
  std::string Frame(const std::vector<std::string>& printed, std::string_view view);

  // The bytes that erase the visible screen and home the cursor; the next
  // frame draws the whole view from the top. Written on its own, never
  // inside a frame.
  std::string ClearScreen();

  // Makes the next frame redraw every line (after the terminal was resumed,
  // or something else wrote to it).
  void Invalidate();

  // The bytes that leave the cursor on a fresh line below the live area, at
  // exit. The last frame stays on screen.
  std::string Finish();

  int width() const { return width_; }
  int height() const { return height_; }
  // The lines on screen now, after sanitising, cutting and clipping.
  const std::vector<std::string>& lines() const { return lines_; }

  // Where the view placed the cursor (row within the area, column), if it did.
  struct Cursor {
    int row = 0;
    int col = 0;
    bool operator==(const Cursor&) const = default;
  };
  const std::optional<Cursor>& cursor() const { return cursor_; }

  static constexpr std::string_view kSyncBegin = "\x1b[?2026h";
  static constexpr std::string_view kSyncEnd = "\x1b[?2026l";

 private:
  struct Prepared {
    std::vector<std::string> lines;
    std::optional<Cursor> cursor;
  };
  Prepared PrepareView(std::string_view view) const;
  // The rows between the first changed one and the end, written as a diff
  // against lines_ starting with the cursor on `row`; returns the row of
  // `next` it leaves the cursor on.
  int WriteDiff(std::string& out, const std::vector<std::string>& next, int row) const;
  // The row the cursor rests on between frames.
  int RestRow() const;

  int width_ = 0;
  int height_ = 0;
  std::vector<std::string> lines_;  // the live area on screen
  std::optional<Cursor> cursor_;    // the shown cursor; else the cursor rests on the last row
  bool cursor_shown_ = false;
  bool repaint_ = false;
};

// Marks the cell of the terminal's cursor in view text (a private escape
// that the renderer takes out; zero cells wide to every measurement).
inline constexpr std::string_view kCursorMark = "\x1b[>7z";

// `line` made safe for the frame: controls in caret form (SGR kept), tabs
// expanded, and a reset at the end when it holds any styling.
std::string FrameLine(std::string_view line);

}  // namespace zedod::platform::termui
