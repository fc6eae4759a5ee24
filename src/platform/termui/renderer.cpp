#include "platform/termui/renderer.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/termui/segment.h"
#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kFrameShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kEraseBelow = "\x1b[J";
// Erases the area from the start of its top row. Erasing below from the
// screen's home makes some terminals (tmux, by its scroll-on-clear option)
// scroll the whole screen into the history first, which would leave a copy of
// the old area there; so the row is erased on its own and the rest from the
// second column on, and the cursor goes back to the row's start.
constexpr std::string_view kEraseArea = "\x1b[K\x1b[C\x1b[J\r";

std::string ExpandTabs(std::string_view s) {
  if (s.find('\t') == std::string_view::npos) return std::string(s);
  std::string out;
  int col = 0;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t tab = s.find('\t', start);
    const std::string_view part =
        s.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    out += part;
    col += StringWidth(part);
    if (tab == std::string_view::npos) break;
    const int spaces = 8 - col % 8;
    out.append(static_cast<size_t>(spaces), ' ');
    col += spaces;
    start = tab + 1;
  }
  return out;
}

// `line` without the blanks at its end that the erase of the rest of the row
// draws as well: spaces (and resets among them) written with no styling on.
// Spaces that still carry a style (a background, reverse video) stay.
std::string_view WithoutPlainTail(std::string_view line) {
  constexpr std::string_view kReset = "\x1b[0m";
  size_t tail = line.size();
  while (tail > 0) {
    if (line.substr(0, tail).ends_with(kReset)) {
      tail -= kReset.size();
    } else if (line[tail - 1] == ' ') {
      --tail;
    } else {
      break;
    }
  }
  if (tail == line.size()) return line;
  if (line.substr(0, tail).find('\x1b') == std::string_view::npos) return line.substr(0, tail);
  const size_t reset = line.find(kReset, tail);
  if (reset == std::string_view::npos) return line;
  return line.substr(0, reset + kReset.size());
}

// Writes one line at the cursor (column 0) and erases the rest of the row;
// a line that fills the row needs no erase, and an erase there would clear
// its last cell while the cursor waits to wrap. Panels pad their rows to the
// full width: the plain padding is left to the erase, which is shorter.
void PutLine(std::string& out, const std::string& line, int width) {
  const std::string_view shown = WithoutPlainTail(line);
  out += shown;
  if (width <= 0 || StringWidth(shown) < width) out += kEraseLine;
}

}  // namespace

std::string FrameLine(std::string_view line) {
  std::string out = ExpandTabs(SanitizeKeepSgr(line));
  if (out.find('\x1b') != std::string::npos && !out.ends_with("\x1b[0m")) out += "\x1b[0m";
  return out;
}

void InlineRenderer::Resize(int width, int height) {
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  repaint_ = true;
}

void InlineRenderer::Invalidate() {
  repaint_ = true;
  cursor_shown_ = true;  // whatever was written meanwhile may have shown it
}

InlineRenderer::Prepared InlineRenderer::PrepareView(std::string_view view) const {
  Prepared p;
  if (view.empty()) return p;
  std::vector<std::string_view> raw;
  AppendLines(view, raw);
  size_t first = 0;
  if (height_ > 0 && raw.size() > static_cast<size_t>(height_)) {
    first = raw.size() - static_cast<size_t>(height_);
  }
  p.lines.reserve(raw.size() - first);
  for (size_t i = first; i < raw.size(); ++i) {
    std::string_view src = raw[i];
    std::string unmarked;
    if (const size_t at = src.find(kCursorMark); at != std::string_view::npos) {
      unmarked.reserve(src.size());
      for (size_t from = 0;;) {
        const size_t next = src.find(kCursorMark, from);
        unmarked.append(src.substr(from, next - from));
        if (next == std::string_view::npos) break;
        from = next + kCursorMark.size();
      }
      int col = StringWidth(FrameLine(src.substr(0, at)));
      if (width_ > 0) col = std::min(col, width_ - 1);
      p.cursor = Cursor{static_cast<int>(i - first), col};
      src = unmarked;
    }
    std::string line = FrameLine(src);
    if (width_ > 0 && StringWidth(line) > width_) line = Cut(line, width_);
    p.lines.push_back(std::move(line));
  }
  return p;
}

int InlineRenderer::RestRow() const {
  int row = cursor_ ? cursor_->row : static_cast<int>(lines_.size()) - 1;
  // After a resize the terminal may have moved rows; the top of the old
  // area is never above the screen.
  if (height_ > 0) row = std::min(row, height_ - 1);
  return std::max(row, 0);
}

namespace {

// `line` written over `old` on the cursor's row, from the first cell where
// they differ, when everything before it is plain ASCII text and styling (so
// its width in cells is certain): the column, the styling in force there and
// the rest. Empty when there is no such start worth skipping.
std::string RewriteTail(std::string_view old, std::string_view line) {
  size_t common = 0;
  const size_t limit = std::min(old.size(), line.size());
  while (common < limit && old[common] == line[common]) ++common;
  size_t cut = 0;
  int cut_col = 0;
  std::string cut_sgr;
  int col = 0;
  std::string sgr;
  size_t at = 0;
  Segmenter segments(line);
  Segment s;
  while (segments.Next(s)) {
    const size_t end = at + s.bytes.size();
    if (end > common) {
      // Only a run of ASCII (one cell a byte) may be cut inside.
      if (s.kind == Segment::Kind::kAscii && common > at) {
        cut = common;
        cut_col = col + static_cast<int>(common - at);
        cut_sgr = sgr;
      }
      break;
    }
    if (s.kind == Segment::Kind::kEscape && s.sgr) {
      if (IsSgrReset(s.bytes)) {
        sgr.clear();
      } else {
        sgr += s.bytes;
      }
    } else if (s.kind == Segment::Kind::kAscii) {
      col += static_cast<int>(s.bytes.size());
    } else {
      return {};  // a cell of uncertain width, or a control
    }
    at = end;
    cut = end;
    cut_col = col;
    cut_sgr = sgr;
  }
  // The old row's cell there must not be joined to the one before it (a
  // combining mark after the same base letter).
  if (cut < old.size() && static_cast<unsigned char>(old[cut]) >= 0x80) return {};
  if (cut_col == 0 || cut < 8) return {};
  std::string out = fmt::format("\x1b[{}G", cut_col + 1);
  out += cut_sgr;
  out.append(line.substr(cut));
  return out;
}

}  // namespace

int InlineRenderer::WriteDiff(std::string& out, const std::vector<std::string>& next,
                              int row) const {
  // The rows as they are on screen, changed as the frame changes them.
  std::vector<std::string> screen = lines_;
  const int n = static_cast<int>(next.size());
  int rows = std::max(static_cast<int>(screen.size()), 1);  // the cursor's row always exists
  int cur = row;
  auto move_to = [&](int target) {
    const int reachable = std::min(target, rows - 1);
    if (reachable < cur) out += fmt::format("\x1b[{}A", cur - reachable);
    if (reachable > cur) out += fmt::format("\x1b[{}B", reachable - cur);
    cur = reachable;
    // New rows at the bottom are opened with a line feed.
    for (; cur < target; ++cur) out += "\r\n";
    rows = std::max(rows, cur + 1);
  };
  // Rows the new frame has beyond the old area are opened first, so that a
  // run of rows may move down into them.
  if (n > static_cast<int>(screen.size())) {
    move_to(n - 1);
    screen.resize(static_cast<size_t>(n));
  }
  const int total = static_cast<int>(screen.size());

  // The one run of rows that moved by the same distance and saves the most
  // bytes when the terminal moves it, if any.
  struct Move {
    int top = 0, bottom = 0, k = 0;
    bool up = true;
    long gain = 0;
  } best;
  auto cost = [&](int j) -> long {
    return j < n && next[static_cast<size_t>(j)] != screen[static_cast<size_t>(j)]
               ? static_cast<long>(next[static_cast<size_t>(j)].size()) + 8
               : 0;
  };
  for (int k = 1; k < total; ++k) {
    for (int dir = 0; dir < 2; ++dir) {
      const bool up = dir == 0;
      int j = 0;
      while (j < n) {
        auto matches = [&](int r) {
          const int from = up ? r + k : r - k;
          return r < n && from >= 0 && from < total &&
                 next[static_cast<size_t>(r)] == screen[static_cast<size_t>(from)];
        };
        if (!matches(j)) {
          ++j;
          continue;
        }
        const int start = j;
        long saved = 0;
        while (matches(j)) saved += cost(j++);
        // Rows left blank by the move: the k rows below the run (up) or
        // above it (down) must be written again when they were right.
        const int blank_from = up ? j : start - k;
        long lost = 24;  // the two moves and the two escapes
        for (int b = blank_from; b < blank_from + k; ++b) {
          if (b >= 0 && b < n && cost(b) == 0 && !next[static_cast<size_t>(b)].empty()) {
            lost += static_cast<long>(next[static_cast<size_t>(b)].size()) + 8;
          }
        }
        if (saved - lost > best.gain) {
          best = {up ? start : start - k, up ? j + k - 1 : j - 1, k, up, saved - lost};
        }
      }
    }
  }
  if (best.gain > 0) {
    const int k = best.k;
    // Deleting first: the rows pulled up from below the screen are blank,
    // and the insert pushes exactly those out again, so every row outside
    // the run ends where it was.
    const int del_at = best.up ? best.top : best.bottom - k + 1;
    const int ins_at = best.up ? best.bottom - k + 1 : best.top;
    move_to(del_at);
    out += fmt::format("\x1b[{}M", k);
    screen.erase(screen.begin() + del_at, screen.begin() + del_at + k);
    screen.insert(screen.end(), static_cast<size_t>(k), std::string());
    move_to(ins_at);
    out += fmt::format("\x1b[{}L", k);
    screen.insert(screen.begin() + ins_at, static_cast<size_t>(k), std::string());
    screen.resize(static_cast<size_t>(total));
  }

  for (int i = 0; i < n; ++i) {
    const std::string& want = next[static_cast<size_t>(i)];
    const std::string& have = screen[static_cast<size_t>(i)];
    if (want == have) continue;
    move_to(i);
    const std::string_view shown = WithoutPlainTail(want);
    if (std::string tail = RewriteTail(have, shown); !tail.empty() && tail.size() < shown.size()) {
      out += tail;
      // The row is blank past what it showed: a line that reaches as far
      // needs no erase.
      const int shown_width = StringWidth(shown);
      if ((width_ <= 0 || shown_width < width_) &&
          StringWidth(WithoutPlainTail(have)) > shown_width) {
        out += kEraseLine;
      }
    } else {
      out += '\r';
      PutLine(out, want, width_);
    }
  }
  if (n < total) {
    if (n == 0) {
      move_to(0);
      out += '\r';
      out += kEraseArea;
    } else {
      // Erase from the row below, then come back to the last row.
      move_to(n - 1);
      out += "\r\n";
      out += kEraseBelow;
      out += "\x1b[A";
    }
  }
  return cur;
}

std::string InlineRenderer::Frame(const std::vector<std::string>& printed, std::string_view view) {
  Prepared next = PrepareView(view);
  if (printed.empty() && !repaint_ && next.lines == lines_ && next.cursor == cursor_) return {};

  std::string out;
  out.reserve(64 + view.size());
  out += kSyncBegin;
  if (cursor_shown_) out += kHideCursor;

  int row = RestRow();
  std::vector<std::string> above;
  for (const std::string& text : printed) {
    std::vector<std::string_view> parts;
    AppendLines(text, parts);
    for (std::string_view part : parts) above.push_back(FrameLine(part));
  }
  // Printed lines that the top rows of the area already show stay where they
  // are: those rows leave the area rather than being erased and written
  // again, and the terminal scrolls them up as the area grows below.
  size_t kept = 0;
  if (!repaint_) {
    const size_t limit = std::min({above.size(), lines_.size(), static_cast<size_t>(row)});
    while (kept < limit && above[kept] == lines_[kept]) ++kept;
  }
  if (kept > 0) {
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(kept));
    if (cursor_) cursor_->row -= static_cast<int>(kept);
    row -= static_cast<int>(kept);
  }
  const bool full = repaint_ || kept < above.size();
  const int last = std::max(static_cast<int>(next.lines.size()) - 1, 0);
  int at = last;  // the row the cursor is on
  if (full) {
    out += '\r';
    if (row > 0) out += fmt::format("\x1b[{}A", row);
    out += kEraseArea;
    for (size_t i = kept; i < above.size(); ++i) {
      PutLine(out, above[i], width_);
      out += "\r\n";
    }
    for (size_t i = 0; i < next.lines.size(); ++i) {
      if (i > 0) out += "\r\n";
      PutLine(out, next.lines[i], width_);
    }
  } else {
    at = WriteDiff(out, next.lines, row);
  }
  // The view's cursor, when it placed one, is shown in its cell; else the
  // cursor rests on the last row of the area.
  cursor_shown_ = false;
  if (!next.cursor || next.cursor->row >= static_cast<int>(next.lines.size())) next.cursor.reset();
  const int rest = next.cursor ? next.cursor->row : last;
  if (at > rest) out += fmt::format("\x1b[{}A", at - rest);
  if (at < rest) out += fmt::format("\x1b[{}B", rest - at);
  if (next.cursor) {
    out += fmt::format("\x1b[{}G", next.cursor->col + 1);
    out += kFrameShowCursor;
    cursor_shown_ = true;
  }
  out += kSyncEnd;
  lines_ = std::move(next.lines);
  cursor_ = next.cursor;
  repaint_ = false;
  return out;
}

std::string InlineRenderer::ClearScreen() {
  lines_.clear();
  cursor_.reset();
  repaint_ = true;
  return "\x1b[2J\x1b[H";
}

std::string InlineRenderer::Finish() {
  if (lines_.empty()) return {};
  std::string out;
  const int down = static_cast<int>(lines_.size()) - 1 - RestRow();
  if (down > 0) out += fmt::format("\x1b[{}B", down);
  out += "\r\n";
  return out;
}

}  // namespace zedod::platform::termui
