// Text helpers the block builders and panels share: catalogue texts split
// into lines, indentation, styling line by line, the footer's compaction,
// a value picked out of a line, the status colours, and fitting lines into
// a block's columns and rows.
//
// Pure functions; any thread. Widths are display widths (termui/text.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/panel/theme.h"

namespace zedod::cli::tui::panel {

// "success", "warning", "danger"; any other value is neutral.
using PanelStatus = std::string_view;

// No lines for an empty text; otherwise the text without its trailing
// "\n"s, split at "\n" (a leading "\n" gives an empty first line).
std::vector<std::string> PanelTextLines(std::string_view text);

// Every line that is not blank gets two spaces in front.
std::vector<std::string> IndentBodyLines(std::vector<std::string> lines);

// Every line that is not blank drawn in `style`; blank lines stay plain.
std::vector<std::string> RenderStyledLines(const std::vector<std::string>& lines,
                                           const termui::Style& style);

// The lines that fit `height` rows: leading blank lines go first, then the
// first lines, so the last lines (the key hints) stay.
std::vector<std::string> CompactFooterLines(std::vector<std::string> lines, int height);

// Key hint lines ("↑↓ select  Enter confirm  Esc cancel": hints two spaces
// apart) that fit `width` columns: a line too wide is broken between its
// hints, the pieces under its indent, so no hint is cut in two.
std::vector<std::string> FitHintLines(const std::vector<std::string>& lines, int width);

// `line` in the secondary style with the first occurrence of `value` in the
// selected style; all secondary when the value is empty or absent.
std::string HighlightDynamicValue(std::string_view line, std::string_view value,
                                  const PanelTheme& theme);

// `line` word-wrapped to `width` columns, the pieces after the first
// indented as the line is (its leading blanks); a line that fits, alone.
// Styled lines keep their escapes.
std::vector<std::string> WrapUnderIndent(const std::string& line, int width);

// `line` cut to `width` columns with "…" at the cut; a line that fits,
// unchanged.
std::string CutToWidth(const std::string& line, int width);

// At most `rows` of `lines`, keeping line `focus` (the highlighted row; -1:
// none, the first lines are kept) in view: when lines are left out, a
// muted row says how many above ("  ↑ 3 more above") or below, in place
// of a line. With fewer than three rows there is no room for such rows:
// the rows around the focus alone.
// The rows that count hidden lines are cut to `width`.
std::vector<std::string> WindowLines(std::vector<std::string> lines, int focus, int rows,
                                     int width, const PanelTheme& theme);

const termui::Style& PanelStatusStyle(PanelStatus status, const PanelTheme& theme);
// "●" in the status's style.
std::string PanelStatusDot(PanelStatus status, const PanelTheme& theme);

}  // namespace zedod::cli::tui::panel
