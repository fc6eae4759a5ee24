// Pieces of the UI's fixed chrome that need no model: the input box's top
// and bottom rules, the short token form and middle truncation of paths.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/color.h"

namespace zedod::cli::tui::core {

// One line of `width` + 2 cells: a "─" rule in `rule` colour carrying the
// left items (joined by " · ", grey) after "── " and the right items before
// " ──". Right items, then left ones, are dropped from the end until the rest
// fits; a plain rule when none fit or none are given.
std::string BuildInputTopBorder(int width, std::vector<std::string> left,
                                std::vector<std::string> right,
                                const platform::termui::Color& rule);
// One line of `width` + 2 cells: a rule with `label` in grey right-aligned
// before a final "──" when its width + 4 < width; a plain rule otherwise.
std::string BuildInputBottomBorder(int width, std::string_view label,
                                   const platform::termui::Color& rule);

// 200000 as "200k", 1000000 as "1m", 1500 as "1.5k", 999 as "999".
std::string FormatTokensShort(long long count);

// `text` cut to `max` cells by taking out its middle: a third of the room
// (after the "...") from the start, the rest from the end. Below 5 cells the
// first `max` cells with no marker; 0 or less the empty text.
std::string TruncateMid(std::string_view text, int max);

}  // namespace zedod::cli::tui::core
