// Drawing a panel: its size from the spec's policy, the chrome blocks put
// in front of its own, the rows shared out among the blocks, each block
// drawn into its rows, and the frame around the result.
//
// RenderSpecPanel is what the UI model's view calls with the offered area
// (the terminal's width, its height minus the status row); the steps are
// exposed for the panels' own tests and the benchmark. Stateless; UI thread
// (block renders may touch their panel's scroll state).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/panel/panel.h"

namespace zedod::cli::tui::panel {

// The golden-section factors of the "golden" and "golden_minor" modes.
inline constexpr double kGoldenRatio = 0.618033988;
inline constexpr double kGoldenMinorRatio = 0.381966012;

// The panel's width within `offered` columns, at least 1: the right gutter
// comes off first, then the mode and the bounds apply.
int PanelPolicyWidth(int offered, const PanelPolicy& policy);
// The panel's height within `offered` rows, at least 1 (no gutter).
int PanelPolicyHeight(int offered, const PanelPolicy& policy);

// Rows the frame's top and bottom edges take (0 when the border is hidden).
int PanelChromeVerticalFrame(const PanelChrome& chrome);

// The spec's blocks behind its chrome blocks: the accent rule, when
// enabled, and the title line, when there is a title or subtitle (both
// shown in caret form: they are plain texts). The title block asks for the
// rows its line wraps to at `width`, so a long title takes its rows from
// the other blocks instead of overflowing.
std::vector<PanelBlock> PanelSpecBlocks(int width, const PanelSpec& spec);

// Rows per block within `height`: fixed blocks get what they ask, flexible
// ones share the rest by weight; on a shortage rows are taken one at a time
// from the tallest block, first among the flexible blocks, then the fixed
// ones that are not essential, then the essential ones.
std::vector<int> LayoutBlocks(const std::vector<PanelBlock>& blocks, int height);

// The block's lines in `ctx.height` rows: the first rows of what its
// Render returns (a line holding line breaks counts as several); nothing
// for no rows or no Render.
std::vector<std::string> RenderPanelBlock(const PanelBlock& block, const BlockRenderContext& ctx);

// The blocks drawn at their heights and joined with "\n".
std::string RenderPanelContentWithContext(const std::vector<PanelBlock>& blocks,
                                          const std::vector<int>& heights, int width,
                                          const PanelTheme& theme);

// `text` with empty lines added at its end up to `height` lines; an empty
// text becomes `height` empty lines. Taller texts are left alone.
std::string PadContentToHeight(std::string_view text, int height);

// The panel drawn into `width` × `height`: lines joined with "\n", each
// exactly `width` columns wide when the frame's lines fit.
std::string RenderSpecPanel(Panel& panel, int width, int height);

}  // namespace zedod::cli::tui::panel
