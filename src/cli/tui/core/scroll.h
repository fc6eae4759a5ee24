// The scroll window of a panel's list and its "more above/below" hints.
// ScrollState is owned by the panel that scrolls; UI thread only.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zedod::cli::tui::core {

struct ScrollState {
  int offset = 0;    // index of the first visible line
  int viewport = 0;  // number of visible lines
  int total = 0;     // number of lines

  struct Window {
    std::vector<std::string> lines;  // the visible lines
    int hint_rows = 0;               // rows kept below them for the hints
  };
  // The lines visible in `height` rows from `offset` (clamped), keeping one
  // row for the hints when not all fit and the height is above 1.
  Window Slice(std::span<const std::string> lines, int height);
};

// The grey hints above and below a scrolled list; each empty when nothing
// is hidden on its side.
std::pair<std::string, std::string> ScrollHints(int offset, int viewport, int total);

}  // namespace zedod::cli::tui::core
