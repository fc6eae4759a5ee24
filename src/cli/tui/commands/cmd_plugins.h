// The prompt's plugin, skill and hook commands: /reload-plugins and the
// automatic reload, /plugin with its marketplace and validation actions,
// /skills and /hooks. They run on the UI model through its PluginHost.
//
// A reload is computed on a toolkit worker and installed on the UI thread
// when its report arrives. One runs at a time: requests made meanwhile
// become one follow-up reload, reported as a manual one when any of them
// was manual. Start messages (of reloads and marketplace work) are the
// first step of the returned command, never posts into the UI queue.
//
// The plugin manager, skills and hooks panels are built elsewhere and
// handed in as factories; without one, /skills and /hooks print their list
// and the commands that would open the plugin manager say it is not
// available yet.
//
// THREAD-SAFETY: UI thread only; the commands returned call the host's
// worker-side functions on toolkit workers and touch no model state.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tui/commands/plugin_args.h"
#include "cli/tui/core/plugin_cmd_state.h"
#include "cli/tui/core/plugin_host.h"
#include "cli/tui/panel/panel.h"
#include "platform/termui/keys.h"
#include "platform/termui/program.h"

namespace zedod::cli::tui::core {

class Model;
struct PluginReloadDoneMsg;

// What the plugin manager is built from.
struct PluginPanelRequest {
  PluginPanelData data;
  // The user left without doing anything: closes and records the notice.
  std::function<void()> close;
  // Shows the outcome of the manager's own work; the command commits it.
  std::function<platform::termui::Cmd(std::string)> show_info;
  // Refreshes the summaries from disk and returns them.
  std::function<PluginPanelData()> refresh;
  std::vector<PluginPanelOption> options;
};

// The skill detail view's scroll: first line shown, lines that fit (0 until
// drawn) and lines of content.
struct DetailScroll {
  int offset = 0;
  int viewport = 0;
  int total = 0;
  friend bool operator==(const DetailScroll&, const DetailScroll&) = default;
};

// The skills panel's state that the command sets and the detail keys change.
struct SkillsPanelState {
  std::vector<SkillDetail> skills;
  int selected = 0;
  bool detail = false;
  DetailScroll detail_scroll;
  std::function<void()> dismiss;
  // Keys of the detail view: Esc back to the list (the choice kept), Up and
  // Down one line, Page Up and Page Down ten, never past the last page.
  void UpdateDetail(const platform::termui::KeyMsg& key);
};

struct HooksPanelRequest {
  PluginHost* host = nullptr;
  std::function<void()> dismiss;
};

// /reload-plugins, and the automatic reload (the watcher's, the manager's).
platform::termui::Cmd ReloadPlugins(Model& m);
platform::termui::Cmd ReloadPluginsAuto(Model& m);
// A reload's report: installs it, reports, and starts the follow-up.
platform::termui::Cmd HandlePluginReloadDone(Model& m, const PluginReloadDoneMsg& msg);

// /plugin with the text typed after it.
platform::termui::Cmd ShowPlugins(Model& m);
platform::termui::Cmd ShowPluginsWithArgs(Model& m, std::string_view args);
platform::termui::Cmd OpenPluginPanel(Model& m, std::vector<PluginPanelOption> options);
void RunPluginMarketplaceList(Model& m);
platform::termui::Cmd RunPluginMarketplaceAdd(Model& m, std::string source);
void RunPluginMarketplaceRemove(Model& m, std::string_view name);
platform::termui::Cmd RunPluginMarketplaceUpdate(Model& m, std::string name);
void RunPluginValidate(Model& m, std::string_view path);

// /skills and /hooks.
platform::termui::Cmd ShowSkills(Model& m);
platform::termui::Cmd ShowHooks(Model& m);

}  // namespace zedod::cli::tui::core
