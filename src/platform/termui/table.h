// The thin-line table component: a header row and body rows of styled cell
// text, laid out to an exact total width.
//
//   ┌──────┬──────┐
//   │ Name │ Size │   header row, bold
//   ├──────┼──────┤
//   │ a    │    1 │
//   ├──────┼──────┤   a line between every two body rows
//   │ b    │    2 │
//   └──────┴──────┘
//
// The total width counts the frame. Columns start at the width of their
// widest cell plus padding and are then widened (spare cells shared out from
// the left) or narrowed (the widest column first) until the table has
// exactly the asked width; cell text is word-wrapped to its column and a row
// is as tall as its tallest cell. Cells are measured by the shared width code,
// so wide characters and emoji take their two cells. A table that cannot fit
// even one content cell per column (with padding dropped first) is drawn as
// narrow as it can be, wider than asked.
//
// Pure; any thread. Caller: the Markdown renderer and the conversation's
// table drawing.
#pragma once

#include <string>
#include <vector>

#include "platform/termui/color.h"
#include "platform/termui/termquery.h"

namespace zedod::platform::termui {

struct TableOptions {
  int width = 80;              // total width, frame included; 0: as wide as the cells
  int padding = 1;             // blank cells left and right of each cell
  std::vector<double> aligns;  // per column: 0 left, 0.5 centre, 1 right
  bool bold_header = true;
  Color border_color = Color::Adaptive("#999999", "#888888");
};

// The drawn table, lines joined by line feeds (no trailing one). Body rows
// are padded with empty cells or cut to the header's column count; with no
// headers the widest row sets the count. No columns draws nothing.
std::string RenderTable(const std::vector<std::string>& headers,
                        const std::vector<std::vector<std::string>>& rows,
                        const TableOptions& options);
// The same for a given terminal.
std::string RenderTableFor(const TermInfo& info, const std::vector<std::string>& headers,
                           const std::vector<std::vector<std::string>>& rows,
                           const TableOptions& options);

}  // namespace zedod::platform::termui
