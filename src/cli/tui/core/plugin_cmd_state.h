// What the UI model keeps for the plugin, skill and hook commands
// (commands/cmd_plugins.h): whether a reload runs or waits, and the
// factories of the panels those commands open. The requests the factories
// take are declared with their panels (skills_panel.h, hooks_panel.h,
// plugin_mgr_panel.h).
//
// THREAD-SAFETY: UI thread only (a field of the UI model).
#pragma once

#include <functional>
#include <memory>

#include "cli/tui/panel/panel.h"

namespace zedod::cli::tui::core {

struct PluginPanelRequest;
struct SkillsPanelState;
struct HooksPanelRequest;

// The model's side of these commands.
struct PluginCommandState {
  bool reload_running = false;
  bool reload_queued = false;
  bool reload_queued_manual = false;
  // The panels; none until built.
  std::function<std::shared_ptr<panel::Panel>(PluginPanelRequest)> new_plugin_panel;
  std::function<std::shared_ptr<panel::Panel>(std::shared_ptr<SkillsPanelState>)> new_skills_panel;
  std::function<std::shared_ptr<panel::Panel>(HooksPanelRequest)> new_hooks_panel;
};

}  // namespace zedod::cli::tui::core
