/*
 * Draws a framed table by fixing the column widths first and then writing the rows line by line.
 * RenderTableFor brings header and rows into a rectangular grid, measures each column's natural
 * width, and has FitColumns stretch or shrink these to the room left by the frame. Each cell is
 * then wrapped to its column, and the row's lines are put together from padding, text and bars.
 * Column widths include the padding from start to end, so the rules and the text lines must both
 * be built from the same widths.
 */
#include "platform/termui/table.h"

#include <algorithm>
#include <cmath>

#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

// Column widths (padding included) that sum to `avail`, or as close as the
// minimum of `min_w` per column allows.
std::vector<int> FitColumns(std::vector<int> natural, int avail, int min_w) {
  // `natural` must not be empty when `avail` is positive, as n divides the spare cells below.
  // RenderTableFor returns early when there are no columns.
  const size_t n = natural.size();
  for (int& w : natural) w = std::max(w, min_w);
  long long sum = 0;
  for (int w : natural) sum += w;
  if (sum < avail) {
    // Share the spare cells out evenly, the first columns taking the rest.
    const long long spare = avail - sum;
    // Widths {6, 6} in 15 cells: spare 3, each 1, rest 1, giving {8, 7}.
    const long long each = spare / static_cast<long long>(n);
    long long rest = spare % static_cast<long long>(n);
    for (int& w : natural) {
      w += static_cast<int>(each + (rest > 0 ? 1 : 0));
      if (rest > 0) --rest;
    }
    return natural;
  }
  // Narrow the widest columns first: find the level L such that capping every
  // column at L (and sharing the remainder) meets the width.
  long long excess = sum - avail;
  // Each pass lowers the widest columns to the next level, or part of the way there when that is
  // enough. {12, 8, 3} in 15 cells with a minimum of 3 has an excess of 8: the first pass gives
  // {8, 8, 3} and leaves 4, the second takes 2 from each of the widest, giving {6, 6, 3}. `second`
  // stays below `widest`, so each full step removes a level and the loop ends.
  while (excess > 0) {
    int widest = 0;
    int second = min_w;
    int count = 0;
    for (int w : natural) {
      if (w > widest) {
        second = std::max(second, widest);
        widest = w;
        count = 1;
      } else if (w == widest) {
        ++count;
      } else {
        second = std::max(second, w);
      }
    }
    // Every column is at its minimum; the excess that is left makes the table wider than asked.
    if (widest <= min_w) break;
    const long long room = static_cast<long long>(widest - second) * count;
    if (room <= excess) {
      for (int& w : natural) {
        if (w == widest) w = second;
      }
      excess -= room;
      continue;
    }
    // Here the excess is less than `room`, so no column drops below `second`, even with one extra
    // cell taken for the remainder.
    const long long cut_each = excess / count;
    long long rest = excess % count;
    for (int& w : natural) {
      if (w != widest) continue;
      w -= static_cast<int>(cut_each + (rest > 0 ? 1 : 0));
      if (rest > 0) --rest;
    }
    excess = 0;
  }
  return natural;
}

}  // namespace

std::string RenderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows,
                        const TableOptions& options) {
  return RenderTableFor(TerminalInfo(), headers, rows, options);
}

std::string RenderTableFor(const TermInfo& info, const std::vector<std::string>& headers,
                           const std::vector<std::vector<std::string>>& rows,
                           const TableOptions& options) {
  size_t ncols = headers.size();
  if (ncols == 0) {
    for (const auto& r : rows) ncols = std::max(ncols, r.size());
  }
  if (ncols == 0) return {};

  // All rows as cell texts, header first.
  std::vector<std::vector<std::string>> grid;
  grid.reserve(rows.size() + 1);
  const bool has_header = !headers.empty();
  if (has_header) grid.push_back(headers);
  for (const auto& r : rows) {
    // Cutting and then filling gives each row exactly `ncols` cells, which the loops below index
    // without a check.
    std::vector<std::string> row(r.begin(),
                                 r.begin() + static_cast<long>(std::min(r.size(), ncols)));
    row.resize(ncols);
    grid.push_back(std::move(row));
  }

  int padding = std::max(0, options.padding);
  // The frame takes one bar per column plus one: width 17 with 2 columns leaves 14 cells.
  const int avail = options.width - static_cast<int>(ncols) - 1;
  // Padding is given up for the whole table as soon as one content cell per padded column does not
  // fit. This must come before measuring, since the natural widths include it.
  if (options.width > 0 && avail < static_cast<int>(ncols) * (2 * padding + 1)) padding = 0;
  std::vector<int> natural(ncols, 0);
  for (const auto& row : grid) {
    for (size_t c = 0; c < ncols; ++c) {
      // A cell's natural width is its widest line.
      const std::string& cell = row[c];
      size_t start = 0;
      while (true) {
        const size_t nl = cell.find('\n', start);
        const std::string_view line = std::string_view(cell).substr(
            start, nl == std::string::npos ? std::string::npos : nl - start);
        natural[c] = std::max(natural[c], StringWidth(line) + 2 * padding);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
  }
  int target = avail;
  // With no asked width, the target is the sum of the widths after raising them to the minimum, so
  // FitColumns has nothing to share out or cut.
  if (options.width <= 0) {
    target = 0;
    for (int w : natural) target += std::max(w, 2 * padding + 1);
  }
  const std::vector<int> widths = FitColumns(natural, target, 2 * padding + 1);

  const std::string border_params = options.border_color.SgrParams(info, false);
  // Without a colour the opening stays empty, and `border` then leaves out the reset as well, so
  // no escape is written.
  const std::string border_open =
      border_params.empty() ? std::string() : "\x1b[" + border_params + "m";
  auto border = [&](std::string_view runes) {
    return border_open.empty() ? std::string(runes) : border_open + std::string(runes) + "\x1b[0m";
  };
  auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string runes(left);
    for (size_t c = 0; c < ncols; ++c) {
      if (c > 0) runes.append(mid);
      for (int i = 0; i < widths[c]; ++i) runes.append("─");
    }
    runes.append(right);
    return border(runes);
  };
  const std::string bar = border("│");
  const std::string top = rule("┌", "┬", "┐");
  const std::string middle = rule("├", "┼", "┤");
  const std::string bottom = rule("└", "┴", "┘");
  const Style bold = Style().Bold();

  std::string out = top;
  for (size_t r = 0; r < grid.size(); ++r) {
    if (r > 0) {
      out.push_back('\n');
      out.append(middle);
    }
    const bool header_row = has_header && r == 0;
    std::vector<std::vector<std::string>> cells(ncols);
    size_t height = 1;
    for (size_t c = 0; c < ncols; ++c) {
      const int content = std::max(1, widths[c] - 2 * padding);
      cells[c] = SplitLines(WordWrap(grid[r][c], content));
      height = std::max(height, cells[c].size());
    }
    for (size_t line = 0; line < height; ++line) {
      out.push_back('\n');
      out.append(bar);
      for (size_t c = 0; c < ncols; ++c) {
        if (c > 0) out.append(bar);
        const int content = std::max(1, widths[c] - 2 * padding);
        std::string text = line < cells[c].size() ? cells[c][line] : std::string();
        // A line still wider than its column would push the bars out of place, so it is cut before
        // the gap is measured.
        if (StringWidth(text) > content) text = Cut(text, content);
        const int gap = std::max(0, content - StringWidth(text));
        const double align = c < options.aligns.size() ? options.aligns[c] : 0;
        // A gap of 5 at 0.5 puts lround(2.5) = 3 cells on the left and 2 on the right.
        const int left = static_cast<int>(std::lround(gap * std::clamp(align, 0.0, 1.0)));
        // Bold is added after cutting and measuring, so its closing reset cannot be cut off and
        // the blanks around the text stay plain.
        if (header_row && options.bold_header && !text.empty()) text = bold.RenderFor(info, text);
        out.append(static_cast<size_t>(padding + left), ' ');
        out.append(text);
        out.append(static_cast<size_t>(gap - left + padding), ' ');
      }
      out.append(bar);
    }
  }
  out.push_back('\n');
  out.append(bottom);
  return out;
}

}  // namespace zedod::platform::termui
