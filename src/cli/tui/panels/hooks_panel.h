// HooksPanel: the /hooks panel. Lists every hook handler the agent knows,
// under a heading per scope (a plugin's handlers marked as such), each with
// its on/off state, and switches the highlighted handler off or on again
// for the running session with Space. The list is read once when the panel
// opens; the states are read from the agent on every frame, so they always
// show the agent's current set.
//
// Built by the UI model's `plugin_cmds.new_hooks_panel` factory from a
// HooksPanelRequest (below). THREAD-SAFETY: UI thread only; the
// agent guards its disabled set itself and hands out copies.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/tui/core/plugin_host.h"
#include "cli/tui/panel/panel.h"

namespace zedod::cli::tui::core {

// What the /hooks command hands the panel.
struct HooksPanelRequest {
  PluginHost* host = nullptr;
  std::function<void()> dismiss;
};

class HooksPanel final : public panel::Panel {
 public:
  explicit HooksPanel(HooksPanelRequest req);

  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;

  int Choice() const { return choice_; }
  int ScrollOffset() const { return scroll_offset_; }

 private:
  // The list's lines from `first` up to `end` (exclusive): a heading before
  // each run of one scope and plugin (an empty line before every heading
  // but the first), then one line per handler. Every line is one screen row:
  // outside text is drawn on one line with its controls visible.
  std::vector<std::string> BuildRowRange(const std::set<std::string>& disabled,
                                         const panel::PanelTheme& theme, int first, int end) const;
  // The line of entry `i` among the rows (headings and blanks counted).
  int EntryLine(int i) const;
  void EnsureChoiceVisible();
  void ToggleSelected();
  std::set<std::string> Disabled() const;
  std::vector<std::string> RenderList(const panel::BlockRenderContext& ctx);

  PluginHost* host_ = nullptr;
  std::vector<HookRow> entries_;
  int choice_ = 0;
  int scroll_offset_ = 0;
  int viewport_h_ = 0;
  std::function<void()> dismiss_;
};

std::shared_ptr<panel::Panel> NewHooksPanel(HooksPanelRequest req);

// The heading of an entry's scope: the scope, and for a plugin's handler
// "  (plugin: <id>)" or "  (plugin)".
std::string HookScopeLabel(const HookRow& entry);

}  // namespace zedod::cli::tui::core
