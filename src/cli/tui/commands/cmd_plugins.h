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

#include "cli/tui/core/plugin_cmd_state.h"
#include "cli/tui/core/plugin_host.h"
#include "cli/tui/panel/panel.h"
#include "cli/tui/pluginmgr/plugin_args.h"
#include "platform/termui/keys.h"
#include "platform/termui/program.h"

namespace zedod::cli::tui::core {

class Model;
struct PluginReloadDoneMsg;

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
