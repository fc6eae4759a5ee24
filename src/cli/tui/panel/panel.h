// The panel contract: a modal object drawn in place of the input box while
// the agent or a command waits for the user. A panel describes itself on
// every frame as a spec of vertical blocks (Spec); the renderer (render.h)
// sizes it by the spec's policy, shares the rows out among the blocks and
// draws them inside the spec's frame. Keys and the messages the UI model
// routes to the open panel reach it through Update, whose command is run by
// the toolkit on a worker thread.
//
// Spec must be a function of the panel's state and the context: the
// renderer calls it twice per frame and keeps nothing between frames. A
// block's Render may capture the panel to adjust its own scroll windows;
// nothing else changes while drawing.
//
// Implemented by every panel; called by the UI model (core::Model), which
// holds at most one open panel. THREAD-SAFETY: UI thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/tui/panel/theme.h"
#include "platform/termui/msg.h"
#include "platform/termui/style.h"

namespace zedod::cli::tui::panel {

// The area offered to a panel, in columns and rows.
struct PanelContext {
  int width = 0;
  int max_height = 0;
};

// How a width or height is resolved from the offered size (PanelPolicyWidth,
// PanelPolicyHeight). kGoldenMinor applies to heights only; as a width mode
// it behaves as kFull.
enum class PanelSizeMode { kFull, kGolden, kGoldenMinor, kContent, kFixedMax };

// Both place the frame at the left edge of the offered width.
enum class PanelPlacement { kLeft, kBottomLeft };

// The four bounds are "not set" at 0.
struct PanelPolicy {
  PanelSizeMode width_mode = PanelSizeMode::kFull;
  PanelSizeMode height_mode = PanelSizeMode::kFull;
  int min_width = 0;
  int max_width = 0;
  int min_height = 0;
  int max_height = 0;
  int right_gutter = 0;
  PanelPlacement placement = PanelPlacement::kLeft;
  bool fill_height = false;  // pad the content with empty lines to its rows
};

struct PanelAccent {
  bool enabled = false;  // a rule in the accent colour above the blocks
};

struct PanelChrome {
  termui::Style border_style;  // runes, edges and colour of the frame
  PanelAccent accent;
  std::string title;
  std::string subtitle;
  bool hide_border = false;
};

// What a block's Render is given: the panel's content width, the rows
// granted to the block, and the spec's theme.
struct BlockRenderContext {
  int width = 0;
  int height = 0;
  const PanelTheme* theme = nullptr;
};

// One vertical block. A fixed block (flex 0) asks for desired_height rows;
// a flexible one shares the rows left over by weight, with min_height as
// its floor. Essential blocks give rows up last. kind, overflow and
// focus_id name the block's role for readers; the layout never looks at
// them. Render returns the block's lines; without one the block draws
// nothing. A line wider than the block is wrapped under its own indent,
// or, in a block of kind "options" (a list), cut with "…".
// When the lines outnumber the rows the renderer keeps the first ones
// (blank lines at the top give way first), or, with focus_line set, those
// around that line with rows saying how many are hidden above and below.
struct PanelBlock {
  std::string kind;
  int desired_height = 0;
  int min_height = 0;
  int flex = 0;
  bool essential = false;
  std::string overflow;
  std::string focus_id;
  int focus_line = -1;  // the line of Render's to keep in view (the highlighted row)
  std::function<std::vector<std::string>(const BlockRenderContext&)> render;
};

struct PanelSpec {
  std::string kind;  // "permission", "plan", "team", "selector", "btw"; picks the palette
  PanelPolicy policy;
  PanelChrome chrome;
  PanelTheme theme;
  std::vector<PanelBlock> blocks;  // top to bottom
};

class Panel {
 public:
  virtual ~Panel() = default;
  virtual PanelSpec Spec(const PanelContext& ctx) = 0;
  // Every key while the panel is open, and the messages routed to it.
  virtual termui::Cmd Update(const termui::Msg& msg) = 0;
};

// Optional: a panel that waits for its own command reports busy, and the
// UI model keeps its spinner running meanwhile.
class BusyPanel {
 public:
  virtual ~BusyPanel() = default;
  virtual bool IsBusy() const = 0;
};

// Optional: a panel that answers a request the agent waits on. The UI model
// holds its answers back for a moment after it first shows; meanwhile the
// panel takes no key and draws no highlight, so the user can see it is not
// yet listening.
class HeldAnswersPanel {
 public:
  virtual ~HeldAnswersPanel() = default;
  virtual void SetAnswersHeld(bool held) = 0;
  virtual bool AnswersHeld() const = 0;
};

}  // namespace zedod::cli::tui::panel
