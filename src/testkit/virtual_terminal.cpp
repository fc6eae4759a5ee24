/*
 * Feeds terminal bytes to libvterm and reads the resulting screen back as text or as styled cells.
 * The screen itself stays in libvterm and is queried cell by cell on demand, while scrolled-off
 * rows, the cursor and the title are pushed into the object by callbacks that libvterm runs while
 * it handles input. The size is kept both here and in libvterm, and the loops over cells rely on
 * the two agreeing.
 */
#include "testkit/virtual_terminal.h"

#include <vterm.h>

#include "base/utf8.h"

namespace zedod::testkit {
namespace {

// Joins a cell's base character and any combining marks into UTF-8. A zero ends the list, so a
// blank cell gives an empty string; RowText puts in the space itself.
std::string CellText(const VTermScreenCell& c) {
  std::string out;
  // The right half of a wide character holds (uint32_t)-1.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0 && c.chars[i] != 0xFFFFFFFFu;
       ++i) {
    base::AppendRune(out, static_cast<char32_t>(c.chars[i]));
  }
  return out;
}

// A wide character covers two cells but is added once, so "a", a wide character, its right half
// and "b" give three characters. Trailing spaces go whether they were printed or the cells were
// never written.
std::string RowText(const VTermScreenCell* cells, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (cells[i].chars[0] == 0xFFFFFFFFu) continue;
    if (cells[i].chars[0] == 0) {
      // The right half of a wide character has no characters of its own.
      if (i > 0 && cells[i - 1].width == 2) continue;
      out += ' ';
      continue;
    }
    out += CellText(cells[i]);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

struct VirtualTerminal::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  // libvterm keeps a pointer to this table, not a copy, so it has to live as long as the screen
  // does.
  VTermScreenCallbacks callbacks{};
};

VirtualTerminal::VirtualTerminal(int rows, int cols)
    : impl_(std::make_unique<Impl>()), rows_(rows), cols_(cols) {
  impl_->vt = vterm_new(rows, cols);
  // Has to be set before any input, or multi-byte characters would not be decoded as UTF-8.
  vterm_set_utf8(impl_->vt, 1);
  impl_->screen = vterm_obtain_screen(impl_->vt);
  // Lambdas without captures convert to the C function pointers libvterm expects, so the object
  // reaches them through user, which is the this registered below.
  impl_->callbacks.sb_pushline = [](int n, const VTermScreenCell* cells, void* user) {
    return OnPushLine(n, cells, user);
  };
  impl_->callbacks.movecursor = [](VTermPos pos, VTermPos, int visible, void* user) {
    return OnMoveCursor(pos.row, pos.col, visible, user);
  };
  impl_->callbacks.settermprop = [](VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VirtualTerminal*>(user);
    if (prop == VTERM_PROP_TITLE && val->string != nullptr) self->title_ = val->string;
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean != 0;
    return 1;
  };
  // Registered before the reset, so that whatever the reset announces already reaches this object.
  // libvterm holds on to the address, so the object must not move.
  vterm_screen_set_callbacks(impl_->screen, &impl_->callbacks, this);
  vterm_screen_reset(impl_->screen, 1);
}

// This frees the screen along with the terminal, and runs before impl_ is destroyed, while the
// callback table still exists.
VirtualTerminal::~VirtualTerminal() { vterm_free(impl_->vt); }

// The cells come as void* so that the header need not include vterm.h. Each row is turned into
// text at the width it had when it scrolled off; a later Resize does not rewrap it.
int VirtualTerminal::OnPushLine(int n, const void* cells, void* user) {
  auto* self = static_cast<VirtualTerminal*>(user);
  self->scrollback_.push_back(RowText(static_cast<const VTermScreenCell*>(cells), n));
  return 1;
}

int VirtualTerminal::OnMoveCursor(int row, int col, int visible, void* user) {
  auto* self = static_cast<VirtualTerminal*>(user);
  self->cursor_row_ = row;
  self->cursor_col_ = col;
  self->cursor_visible_ = visible != 0;
  return 1;
}

// The parser's state stays in vt between calls, so an escape sequence split over two Feed calls is
// completed by the second.
void VirtualTerminal::Feed(std::string_view bytes) {
  vterm_input_write(impl_->vt, bytes.data(), bytes.size());
  vterm_screen_flush_damage(impl_->screen);
}

void VirtualTerminal::Resize(int rows, int cols) {
  // Kept in step with libvterm's size, since RowCells and ScreenLines take their bounds from these
  // fields.
  rows_ = rows;
  cols_ = cols;
  vterm_set_size(impl_->vt, rows, cols);
  vterm_screen_flush_damage(impl_->screen);
}

std::vector<TermCell> VirtualTerminal::RowCells(int row) const {
  std::vector<TermCell> out;
  for (int col = 0; col < cols_; ++col) {
    VTermScreenCell c{};
    vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &c);
    TermCell t;
    t.text = CellText(c);
    t.width = c.width;
    t.bold = c.attrs.bold != 0;
    t.italic = c.attrs.italic != 0;
    t.underline = c.attrs.underline != 0;
    t.reverse = c.attrs.reverse != 0;
    // Whether a color is the default is separate from how it is stored: a default color still
    // fills in fg or bg, so check the default flags first.
    t.fg_default = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
    t.bg_default = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
    t.fg_indexed = VTERM_COLOR_IS_INDEXED(&c.fg);
    if (t.fg_indexed) {
      t.fg = c.fg.indexed.idx;
    } else {
      // Packs red, green and blue from high to low: 255, 128, 0 gives 0xFF8000.
      t.fg = (uint32_t{c.fg.rgb.red} << 16) | (uint32_t{c.fg.rgb.green} << 8) | c.fg.rgb.blue;
    }
    if (VTERM_COLOR_IS_INDEXED(&c.bg)) {
      t.bg = c.bg.indexed.idx;
    } else {
      t.bg = (uint32_t{c.bg.rgb.red} << 16) | (uint32_t{c.bg.rgb.green} << 8) | c.bg.rgb.blue;
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> VirtualTerminal::ScreenLines() const {
  std::vector<std::string> out;
  // One buffer serves every row. RowText needs the row whole, because it looks at a cell's left
  // neighbor to spot a wide character.
  std::vector<VTermScreenCell> cells(static_cast<size_t>(cols_));
  for (int row = 0; row < rows_; ++row) {
    for (int col = 0; col < cols_; ++col) {
      vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &cells[static_cast<size_t>(col)]);
    }
    out.push_back(RowText(cells.data(), cols_));
  }
  return out;
}

std::string VirtualTerminal::ScreenText() const {
  // Only empty rows at the end are dropped: "a", "", "b", "" gives "a\n\nb".
  std::vector<std::string> lines = ScreenLines();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> VirtualTerminal::AllLines() const {
  // Empty lines in the scrollback are kept; only the screen's empty tail is trimmed.
  std::vector<std::string> out = scrollback_;
  std::vector<std::string> screen = ScreenLines();
  while (!screen.empty() && screen.back().empty()) screen.pop_back();
  out.insert(out.end(), screen.begin(), screen.end());
  return out;
}

}  // namespace zedod::testkit
