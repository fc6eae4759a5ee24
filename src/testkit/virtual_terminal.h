// VirtualTerminal: a screen emulator for tests (libvterm). Bytes written to a
// terminal go in; the screen comes out as text and as cells with attributes,
// and every line the terminal scrolls off the top is recorded in order, so a
// test can assert exactly what reached the scrollback.
//
// Not thread-safe: one test thread feeds and reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::testkit {

struct TermCell {
  std::string text;  // the cell's characters in UTF-8; empty for the second half of a wide one
  int width = 1;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool reverse = false;
  bool fg_default = true;
  bool bg_default = true;
  uint32_t fg = 0;  // 0xRRGGBB, or the palette index when indexed
  uint32_t bg = 0;
  bool fg_indexed = false;
};

class VirtualTerminal {
 public:
  VirtualTerminal(int rows, int cols);
  ~VirtualTerminal();
  VirtualTerminal(const VirtualTerminal&) = delete;
  VirtualTerminal& operator=(const VirtualTerminal&) = delete;

  void Feed(std::string_view bytes);
  // Resizes the screen; rows that fall off the top go to the scrollback.
  void Resize(int rows, int cols);

  int rows() const { return rows_; }
  int cols() const { return cols_; }

  // The screen's rows, trailing blanks trimmed.
  std::vector<std::string> ScreenLines() const;
  // ScreenLines joined by "\n", with trailing empty rows dropped.
  std::string ScreenText() const;
  std::vector<TermCell> RowCells(int row) const;
  // Lines scrolled off the top, oldest first, trailing blanks trimmed.
  const std::vector<std::string>& Scrollback() const { return scrollback_; }
  // Scrollback followed by the screen's rows (trailing empty rows dropped).
  std::vector<std::string> AllLines() const;

  int cursor_row() const { return cursor_row_; }
  int cursor_col() const { return cursor_col_; }
  bool cursor_visible() const { return cursor_visible_; }
  const std::string& title() const { return title_; }

 private:
  struct Impl;
  static int OnPushLine(int cols, const void* cells, void* user);
  static int OnMoveCursor(int row, int col, int visible, void* user);

  std::unique_ptr<Impl> impl_;
  int rows_;
  int cols_;
  std::vector<std::string> scrollback_;
  int cursor_row_ = 0;
  int cursor_col_ = 0;
  bool cursor_visible_ = true;
  std::string title_;
};

}  // namespace zedod::testkit
