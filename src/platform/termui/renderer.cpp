#include "platform/termui/renderer.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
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

void InlineRenderer::Invalidate() { repaint_ = true; }

std::vector<std::string> InlineRenderer::PrepareView(std::string_view view) const {
  std::vector<std::string> lines;
  if (view.empty()) return lines;
  std::vector<std::string_view> raw;
  AppendLines(view, raw);
  size_t first = 0;
  if (height_ > 0 && raw.size() > static_cast<size_t>(height_)) {
    first = raw.size() - static_cast<size_t>(height_);
  }
  lines.reserve(raw.size() - first);
  for (size_t i = first; i < raw.size(); ++i) {
    std::string line = FrameLine(raw[i]);
    if (width_ > 0 && StringWidth(line) > width_) line = Cut(line, width_);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string InlineRenderer::Frame(const std::vector<std::string>& printed, std::string_view view) {
  std::vector<std::string> next = PrepareView(view);
  if (printed.empty() && !repaint_ && next == lines_) return {};

  std::string out;
  out.reserve(64 + view.size());
  out += kSyncBegin;
  out += kHideCursor;

  // The cursor is on the last row of the old area (or at the start of an
  // empty one). After a resize the terminal may have moved rows; the top of
  // the old area is never above the screen.
  int row = lines_.empty() ? 0 : static_cast<int>(lines_.size()) - 1;
  if (height_ > 0) row = std::min(row, height_ - 1);
  const bool full = repaint_ || !printed.empty();
  if (full) {
    out += '\r';
    if (row > 0) out += fmt::format("\x1b[{}A", row);
    out += kEraseArea;
    for (const std::string& text : printed) {
      std::vector<std::string_view> parts;
      AppendLines(text, parts);
      for (std::string_view part : parts) {
        PutLine(out, FrameLine(part), width_);
        out += "\r\n";
      }
    }
    for (size_t i = 0; i < next.size(); ++i) {
      if (i > 0) out += "\r\n";
      PutLine(out, next[i], width_);
    }
  } else {
    // Only the changed lines are written: the cursor moves up or down over
    // rows that exist, and new rows at the bottom are opened with a line feed.
    const int old_size = static_cast<int>(lines_.size());
    int rows = std::max(old_size, 1);  // rows of the area; the cursor's row always exists
    int cur = row;
    auto move_to = [&](int target) {
      const int reachable = std::min(target, rows - 1);
      if (reachable < cur) out += fmt::format("\x1b[{}A", cur - reachable);
      if (reachable > cur) out += fmt::format("\x1b[{}B", reachable - cur);
      cur = reachable;
      for (; cur < target; ++cur) out += "\r\n";
      rows = std::max(rows, cur + 1);
    };
    const int n = static_cast<int>(next.size());
    for (int i = 0; i < n; ++i) {
      if (i < old_size && next[static_cast<size_t>(i)] == lines_[static_cast<size_t>(i)]) continue;
      move_to(i);
      out += '\r';
      PutLine(out, next[static_cast<size_t>(i)], width_);
    }
    if (n > 0) move_to(n - 1);
    if (n < old_size) {
      if (n == 0) {
        move_to(0);
        out += '\r';
        out += kEraseArea;
      } else {
        // Erase from the row below, then come back to the last row.
        out += "\r\n";
        out += kEraseBelow;
        out += "\x1b[A";
      }
    }
  }
  out += kSyncEnd;
  lines_ = std::move(next);
  repaint_ = false;
  return out;
}

std::string InlineRenderer::ClearScreen() {
  lines_.clear();
  repaint_ = true;
  return "\x1b[2J\x1b[H";
}

std::string InlineRenderer::Finish() {
  if (lines_.empty()) return {};
  return "\r\n";
}

}  // namespace zedod::platform::termui
