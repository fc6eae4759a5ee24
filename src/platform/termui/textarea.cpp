/*
 * Edits multi-line text held as lines of code points and draws it as a fixed number of wrapped
 * rows. Update passes a key to HandleKey, which changes the lines and the cursor, and then has
 * EnsureVisible move the scroll position; View just reads that state. Wrapping is not stored:
 * cursor placement, scrolling, vertical moves and drawing work it out again from the line and the
 * width. There is at least one line at all times, and no line holds a line break. After a change
 * of text, width or height, the scroll position has to be refreshed or reset before the next View.
 */
#include "platform/termui/textarea.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/renderer.h"
#include "platform/termui/softwrap.h"
#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(static_cast<size_t>(d.width));
  }
  return out;
}

// Blank and tab are the only separators, so punctuation counts as part of a word.
bool IsWordRune(char32_t r) { return r != U' ' && r != U'\t'; }

// One display segment as the view shows it: tabs as blanks, controls in
// caret form.
std::string ShowRunes(std::u32string_view runes) {
  // Tabs are replaced first because Sanitize lets them through, and a real tab would take a
  // varying number of cells where RunesWidth counts one.
  std::string utf8;
  utf8.reserve(runes.size());
  for (char32_t r : runes) base::AppendRune(utf8, r == U'\t' ? U' ' : r);
  return Sanitize(utf8);
}

int RunesWidth(std::u32string_view runes) {
  int w = 0;
  for (char32_t r : runes) w += r == U'\t' ? 1 : TextCellWidth(r);
  return w;
}

}  // namespace

TextArea::TextArea() = default;

std::string TextArea::Value() const {
  std::string out;
  size_t total = 0;
  for (const auto& l : lines_) total += l.size() + 1;
  out.reserve(total);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    for (char32_t r : lines_[i]) base::AppendRune(out, r);
  }
  return out;
}

void TextArea::SetValue(std::string_view text) {
  Reset();
  InsertString(text);
}

void TextArea::InsertString(std::string_view text) { Insert(DecodeUtf8(text)); }

void TextArea::Reset() {
  // One empty line, not none, since other methods index lines_[row_] without a check.
  lines_.assign(1, std::u32string());
  row_ = 0;
  col_ = 0;
  top_ = {};
}

// Inserting x, a break and y into abcd after ab gives the lines abx and ycd, with the cursor at
// column 1 of the second, just after y.
void TextArea::Insert(std::u32string_view runes) {
  std::u32string& line = lines_[row_];
  const size_t nl = runes.find(U'\n');
  if (nl == std::u32string_view::npos) {
    line.insert(col_, runes);
    col_ += runes.size();
    EnsureVisible();
    return;
  }
  // Split: the first piece joins the cursor's line, the last piece takes the
  // rest of it, the pieces between become lines of their own.
  std::u32string tail = line.substr(col_);
  line.erase(col_);
  std::vector<std::u32string> pieces;
  size_t start = 0;
  while (true) {
    const size_t at = runes.find(U'\n', start);
    if (at == std::u32string_view::npos) {
      pieces.emplace_back(runes.substr(start));
      break;
    }
    pieces.emplace_back(runes.substr(start, at - start));
    start = at + 1;
  }
  // Done before lines_ grows: the insert below may move the lines in memory and leave this
  // reference dangling.
  line.append(pieces.front());
  // Taken before the tail is added, as the cursor belongs between the new text and the tail.
  const size_t last_len = pieces.back().size();
  pieces.back().append(tail);
  lines_.insert(lines_.begin() + static_cast<long>(row_) + 1,
                std::make_move_iterator(pieces.begin() + 1), std::make_move_iterator(pieces.end()));
  row_ += pieces.size() - 1;
  col_ = last_len;
  EnsureVisible();
}

Cmd TextArea::Focus() {
  focused_ = true;
  return BlinkCmd();
}

void TextArea::Blur() { focused_ = false; }

void TextArea::SetWidth(int width) {
  width_ = std::max(1, width);
  EnsureVisible();
}

void TextArea::SetHeight(int height) {
  const int old = height_;
  height_ = std::max(1, height);
  if (max_height_ > 0) height_ = std::min(height_, max_height_);
  // A taller box shows the text from as far up as the cursor allows, so a
  // box that grows with its text never hides its first lines behind a blank.
  if (height_ > old) top_ = {};
  // Moves the top down again just as far as the cursor needs: with four one-row lines, the cursor
  // on the last and a height of 2, the top goes from row 0 to row 2.
  EnsureVisible();
}

void TextArea::SetMaxHeight(int max_height) {
  max_height_ = std::max(0, max_height);
  // Applies the new limit to the current height. A height already cut is not remembered, so
  // raising the limit later does not bring it back.
  SetHeight(height_);
}

void TextArea::SetCursorMode(CursorMode mode) { cursor_mode_ = mode; }

Cmd TextArea::BlinkCmd() const {
  // The terminal blinks the cursor it is given: nothing to wake up for.
  return nullptr;
}

bool TextArea::CursorVisible() const {
  if (!focused_) return false;
  switch (cursor_mode_) {
    case CursorMode::kBlink:
      return true;
    case CursorMode::kStatic:
      return true;
    case CursorMode::kHide:
      break;
  }
  return false;
}

std::vector<size_t> TextArea::Starts(size_t row) const {
  return WrapLineStarts(lines_[row], width_);
}

// The last start at or before the cursor wins, so a position on a boundary belongs to the later
// row. With abcdefghij at width 5 the starts are 0, 5 and 10: column 5 is on row 1, and column 10
// on an empty row 2.
TextArea::Pos TextArea::CursorPos() const {
  const std::vector<size_t> starts = Starts(row_);
  size_t sub = 0;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (starts[i] <= col_) sub = i;
  }
  return {row_, sub};
}

void TextArea::EnsureVisible() {
  const Pos cur = CursorPos();
  auto before = [](const Pos& a, const Pos& b) {
    return a.row < b.row || (a.row == b.row && a.sub < b.sub);
  };
  // Deleted lines can leave the top past the end; it must be valid before it is used as an index
  // below.
  if (top_.row >= lines_.size()) top_ = {};
  if (before(cur, top_)) {
    top_ = cur;
    return;
  }
  // The earliest top that still shows the cursor on the last visible row.
  Pos p = cur;
  int back = height_ - 1;
  // Steps back by display rows from the cursor and wraps just the lines it enters, so the number
  // of steps depends on the height and not on how many lines the text has.
  while (back > 0) {
    if (p.sub > 0) {
      --p.sub;
    } else if (p.row > 0) {
      --p.row;
      p.sub = static_cast<size_t>(CountWrapLines(lines_[p.row], width_)) - 1;
    } else {
      break;
    }
    --back;
  }
  if (before(top_, p)) top_ = p;
  // A top inside a line that now wraps to fewer rows moves to its last row.
  const size_t rows = static_cast<size_t>(CountWrapLines(lines_[top_.row], width_));
  if (top_.sub >= rows) top_.sub = rows - 1;
}

// For abcdefghij at width 5 with the cursor at the end: start_column 10, width 0, column_offset 0,
// row_offset 2, height 3.
TextArea::LineInfo TextArea::GetLineInfo() const {
  const std::vector<size_t> starts = Starts(row_);
  const Pos cur = CursorPos();
  const std::u32string& line = lines_[row_];
  const size_t start = starts[cur.sub];
  const size_t end = cur.sub + 1 < starts.size() ? starts[cur.sub + 1] : line.size();
  LineInfo info;
  info.width = RunesWidth(std::u32string_view(line).substr(start, end - start));
  info.start_column = static_cast<int>(start);
  info.column_offset = RunesWidth(std::u32string_view(line).substr(start, col_ - start));
  info.row_offset = static_cast<int>(cur.sub);
  info.height = static_cast<int>(starts.size());
  return info;
}

// Keeps the cursor's distance in cells from the start of its display row. That distance is
// measured anew on each move, so after a short row the cursor stays at the shorter distance. Up
// from the first row goes to the start of the text, down from the last row to its end.
void TextArea::MoveVertical(int delta) {
  const std::vector<size_t> starts = Starts(row_);
  const Pos cur = CursorPos();
  const int offset =
      RunesWidth(std::u32string_view(lines_[row_]).substr(starts[cur.sub], col_ - starts[cur.sub]));
  size_t row = row_;
  size_t sub = cur.sub;
  if (delta < 0) {
    if (sub > 0) {
      --sub;
    } else if (row > 0) {
      --row;
      sub = static_cast<size_t>(CountWrapLines(lines_[row], width_)) - 1;
    } else {
      col_ = 0;
      return;
    }
  } else {
    if (sub + 1 < starts.size()) {
      ++sub;
    } else if (row + 1 < lines_.size()) {
      ++row;
      sub = 0;
    } else {
      col_ = lines_[row_].size();
      return;
    }
  }
  const std::vector<size_t> target = row == row_ ? starts : Starts(row);
  const std::u32string& line = lines_[row];
  const size_t begin = target[sub];
  const size_t end = sub + 1 < target.size() ? target[sub + 1] : line.size();
  size_t col = begin;
  int w = 0;
  while (col < end) {
    const int cw = line[col] == U'\t' ? 1 : TextCellWidth(line[col]);
    if (w + cw > offset) break;
    w += cw;
    ++col;
  }
  // Staying inside the display line keeps the cursor off the next one.
  if (col == end && end < line.size() && col > begin) --col;
  row_ = row;
  col_ = col;
}

// Removes the blanks before the cursor, then the word before them: "hello big world" becomes
// "hello big ", and a second call leaves "hello ". At column 0 it joins the line to the one above
// instead.
void TextArea::DeleteWordBefore() {
  std::u32string& line = lines_[row_];
  if (col_ == 0) {
    if (row_ == 0) return;
    col_ = lines_[row_ - 1].size();
    lines_[row_ - 1].append(line);
    lines_.erase(lines_.begin() + static_cast<long>(row_));
    --row_;
    return;
  }
  size_t start = col_;
  while (start > 0 && !IsWordRune(line[start - 1])) --start;
  while (start > 0 && IsWordRune(line[start - 1])) --start;
  line.erase(start, col_ - start);
  col_ = start;
}

// The reference to the line is good until a branch inserts into or erases from lines_, so such a
// branch must not use it afterwards. Update refreshes the scroll position once this returns.
void TextArea::HandleKey(const KeyMsg& key) {
  std::u32string& line = lines_[row_];
  switch (key.type) {
    case KeyType::kRunes:
      Insert(key.runes);
      return;
    case KeyType::kSpace:
      Insert(key.runes.empty() ? std::u32string(U" ") : key.runes);
      return;
    case KeyType::kTab:
      if (key.paste) Insert(key.runes);
      return;
    case KeyType::kEnter:
      // Breaks inside kRunes text bypass this setting, so a paste keeps its lines.
      if (insert_newline_ && !key.alt) Insert(U"\n");
      return;
    case KeyType::kBackspace:
    case KeyType::kCtrlH:
      if (key.alt) {
        DeleteWordBefore();
      } else if (col_ > 0) {
        // One code point goes, not a whole glyph: after an e with a combining accent, the accent
        // is removed first.
        line.erase(col_ - 1, 1);
        --col_;
      } else if (row_ > 0) {
        col_ = lines_[row_ - 1].size();
        lines_[row_ - 1].append(line);
        lines_.erase(lines_.begin() + static_cast<long>(row_));
        --row_;
      }
      return;
    case KeyType::kDelete:
    case KeyType::kCtrlD:
      if (col_ < line.size()) {
        line.erase(col_, 1);
      } else if (row_ + 1 < lines_.size()) {
        line.append(lines_[row_ + 1]);
        lines_.erase(lines_.begin() + static_cast<long>(row_) + 1);
      }
      return;
    case KeyType::kCtrlW:
      DeleteWordBefore();
      return;
    case KeyType::kCtrlK:
      line.erase(col_);
      return;
    case KeyType::kCtrlU:
      line.erase(0, col_);
      col_ = 0;
      return;
    case KeyType::kLeft:
    case KeyType::kCtrlB:
      // By word, the move stays within the logical line; the plain step below can cross to the
      // line above.
      if (key.alt) {
        while (col_ > 0 && !IsWordRune(line[col_ - 1])) --col_;
        while (col_ > 0 && IsWordRune(line[col_ - 1])) --col_;
      } else if (col_ > 0) {
        --col_;
      } else if (row_ > 0) {
        --row_;
        col_ = lines_[row_].size();
      }
      return;
    case KeyType::kRight:
    case KeyType::kCtrlF:
      if (key.alt) {
        while (col_ < line.size() && !IsWordRune(line[col_])) ++col_;
        while (col_ < line.size() && IsWordRune(line[col_])) ++col_;
      } else if (col_ < line.size()) {
        ++col_;
      } else if (row_ + 1 < lines_.size()) {
        ++row_;
        col_ = 0;
      }
      return;
    case KeyType::kUp:
    case KeyType::kCtrlP:
      MoveVertical(-1);
      return;
    case KeyType::kDown:
    case KeyType::kCtrlN:
      MoveVertical(1);
      return;
    case KeyType::kHome:
    case KeyType::kCtrlA:
      // Home and end go by the logical line, not by the display row.
      col_ = 0;
      return;
    case KeyType::kEnd:
    case KeyType::kCtrlE:
      col_ = line.size();
      return;
    default:
      return;
  }
}

Cmd TextArea::Update(const Msg& msg) {
  if (msg.Is<BlinkMsg>()) return nullptr;  // the terminal blinks the cursor
  if (msg.Is<WindowSizeMsg>()) {
    EnsureVisible();
    return nullptr;
  }
  const auto* key = msg.As<KeyMsg>();
  if (key == nullptr || !focused_) return nullptr;
  HandleKey(*key);
  EnsureVisible();
  return BlinkCmd();
}

std::string TextArea::View() const {
  const TextAreaStyles& st = focused_ ? focused_style : blurred_style;
  const TermInfo info = TerminalInfo();
  const std::string prompt = st.prompt.RenderFor(info, Sanitize(prompt_));
  const bool cursor_on = CursorVisible();
  // In blink mode the cell is marked for the terminal's own cursor and drawn
  // plainly; a static cursor is drawn in reverse video.
  const bool mark = cursor_on && cursor_mode_ == CursorMode::kBlink;
  std::string out;
  int emitted = 0;
  auto begin_row = [&] {
    if (emitted > 0) out.push_back('\n');
    ++emitted;
  };
  if (lines_.size() == 1 && lines_[0].empty() && !placeholder_.empty()) {
    const std::u32string ph = DecodeUtf8(placeholder_);
    const std::vector<size_t> starts = WrapLineStarts(ph, width_);
    for (size_t i = 0; i < starts.size() && emitted < height_; ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : ph.size();
      std::u32string_view seg = std::u32string_view(ph).substr(starts[i], end - starts[i]);
      // The last row shown, with more of the hint below it, ends in "…".
      std::u32string cut;
      if (i + 1 < starts.size() && emitted + 1 >= height_) {
        // Truncate gets the whole rest of the hint, not just this row, or it could see text that
        // fits and add no ellipsis. At width 10 "Auto mode: project edits" becomes "Auto mode…".
        cut = DecodeUtf8(Truncate(ShowRunes(std::u32string_view(ph).substr(starts[i])), width_, "…"));
        seg = cut;
      }
      std::string body;
      if (i == 0 && mark) {
        body = std::string(kCursorMark) + st.placeholder.RenderFor(info, ShowRunes(seg));
      } else if (i == 0 && cursor_on && !seg.empty()) {
        body = st.cursor.RenderFor(info, ShowRunes(seg.substr(0, 1))) +
               st.placeholder.RenderFor(info, ShowRunes(seg.substr(1)));
      } else {
        body = st.placeholder.RenderFor(info, ShowRunes(seg));
      }
      begin_row();
      out.append(st.base.RenderFor(info, prompt + PadRight(body, width_)));
    }
  } else {
    Pos p = top_;
    while (emitted < height_ && p.row < lines_.size()) {
      const std::vector<size_t> starts = Starts(p.row);
      const std::u32string& line = lines_[p.row];
      // The first line drawn may start partway, at top_.sub; later lines start at 0.
      for (size_t sub = p.sub; sub < starts.size() && emitted < height_; ++sub) {
        const size_t start = starts[sub];
        const size_t end = sub + 1 < starts.size() ? starts[sub + 1] : line.size();
        std::u32string_view seg = std::u32string_view(line).substr(start, end - start);
        const Style& text_style = p.row == row_ ? st.cursor_line : st.text;
        // The range is half-open, so the cursor is drawn once: a position on a boundary belongs to
        // the next row, as in CursorPos, and col_ == end counts just on the line's last row.
        const bool here = cursor_on && p.row == row_ && col_ >= start &&
                          (col_ < end || (col_ == end && sub + 1 == starts.size()));
        std::string body;
        if (here) {
          const size_t at = col_ - start;
          body = text_style.RenderFor(info, ShowRunes(seg.substr(0, at)));
          if (mark) {
            body += kCursorMark;
            body += text_style.RenderFor(info, ShowRunes(seg.substr(at)));
          } else {
            body += st.cursor.RenderFor(info, at < seg.size() ? ShowRunes(seg.substr(at, 1)) : " ");
            if (at + 1 < seg.size())
              body += text_style.RenderFor(info, ShowRunes(seg.substr(at + 1)));
          }
        } else {
          body = text_style.RenderFor(info, ShowRunes(seg));
        }
        // A wide character in a box one cell wide would overflow; Cut drops it and the padding
        // below keeps the row at width_ cells.
        if (StringWidth(body) > width_) body = Cut(body, width_);
        begin_row();
        out.append(st.base.RenderFor(info, prompt + PadRight(body, width_)));
      }
      ++p.row;
      p.sub = 0;
    }
  }
  // Blank rows fill the rest, so the view has exactly height_ rows however short the text is.
  while (emitted < height_) {
    begin_row();
    out.append(st.base.RenderFor(info, prompt + std::string(static_cast<size_t>(width_), ' ')));
  }
  return out;
}

}  // namespace zedod::platform::termui
