/*
 * Cuts a list down to the rows that fit and renders the hints for what is hidden. Slice leaves the
 * clamped offset and the sizes it settled on in the ScrollState; ScrollHints works from such
 * numbers, so they match the lines shown only after Slice has run.
 */
#include "cli/tui/core/scroll.h"

#include <algorithm>

#include "cli/i18n/i18n.h"
#include "platform/termui/color.h"
#include "platform/termui/style.h"

namespace zedod::cli::tui::core {

ScrollState::Window ScrollState::Slice(std::span<const std::string> lines, int height) {
  Window w;
  if (height <= 0 || lines.empty()) {
    *this = {};
    return w;
  }
  // The cap keeps the cast to int from overflowing.
  const int count = static_cast<int>(std::min<size_t>(lines.size(), 1 << 30));
  if (height >= count) {
    offset = 0;
    viewport = total = count;
    w.lines.assign(lines.begin(), lines.begin() + count);
    return w;
  }
  // A height of 1 gives its only row to a line, so the viewport is never 0 here.
  w.hint_rows = height > 1 ? 1 : 0;
  viewport = height - w.hint_rows;
  total = count;
  offset = std::clamp(offset, 0, total - viewport);
  w.lines.assign(lines.begin() + offset, lines.begin() + offset + viewport);
  return w;
}

std::pair<std::string, std::string> ScrollHints(int offset, int viewport, int total) {
  namespace termui = platform::termui;
  const termui::Style grey =
      termui::Style().Foreground(termui::Color::Adaptive("#999999", "#888888"));
  std::pair<std::string, std::string> out;
  if (offset > 0) out.first = grey.Render(i18n::T("scroll.more_above", offset));
  long long below = static_cast<long long>(total) - offset - viewport;
  if (below > 0) out.second = grey.Render(i18n::T("scroll.more_below", below));
  return out;
}

}  // namespace zedod::cli::tui::core
