// The session's picture of its plugins, built from a plugin integration:
// one summary row per plugin (failed ones included, grouped by
// marketplace), the plugin command registry, and how a marketplace's source
// reads in a list. Pure functions over their inputs; the folder listings
// read through the file system given.
//
// Used by the App's plugin load at start, its light refresh and its full
// reload (plugins.cpp), on whichever thread runs them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/pluginhomebridge/provisioner.h"
#include "cli/pluginio/integration.h"
#include "cli/tui/core/plugin_host.h"
#include "command/registry.h"
#include "config/load.h"
#include "env/file_system.h"
#include "hook/hook.h"
#include "mcp/manager.h"
#include "plugin/errors.h"
#include "plugin/loaded.h"
#include "plugin/manifest.h"

namespace zedod::cli::tui::app {

// The entries of each folder whose name ends in `suffix`, without it:
// sorted, once each; folders that cannot be read are skipped.
std::vector<std::string> PluginShortNames(env::FileSystem& fs, const std::vector<std::string>& dirs,
                                          std::string_view suffix);
// The names of the skills in the folders, sorted, once each; a folder that
// fails to load is skipped.
std::vector<std::string> PluginSkillNames(std::shared_ptr<env::FileSystem> fs,
                                          const std::vector<std::string>& dirs);
// One plugin's summary row.
core::PluginInfo BuildPluginInfo(std::shared_ptr<env::FileSystem> fs,
                                 const plugin::LoadedPlugin& p);
// Appends one failed row per plugin id of `errors` that has no row yet;
// errors without an id give none.
void AppendFailedPlugins(std::vector<core::PluginInfo>& rows,
                         const std::vector<plugin::PluginError>& errors);
// Stable sort by the first appearance of each row's marketplace.
void SortPluginsByMarketplaceGroup(std::vector<core::PluginInfo>& rows);

// The rows of an integration: enabled plugins, disabled ones, failed ones,
// grouped by marketplace. `hooks` (when given) gets the enabled plugins'
// hook handlers added up.
std::vector<core::PluginInfo> BuildPluginRows(std::shared_ptr<env::FileSystem> fs,
                                              const pluginio::Integration& integration,
                                              int* hooks = nullptr);

// The registry over `commands`; every alias refused as a reserved name is
// logged as a warning.
command::PluginRegistry RebuildPluginCommandRegistry(
    const std::vector<pluginio::PluginCommand>& commands);

// How a marketplace's source reads in the list: the repository of a GitHub
// source, the URL (else path) of a git one, the path of a folder or file,
// else the first of repository, URL and path, else the source type.
std::string MarketplaceSourceDisplay(const plugin::MarketplaceSource& source);

// The hook set a session runs: the merged settings' hooks, then the
// plugins' groups after them, event by event; absent when there are none or
// the settings switch hooks off.
std::optional<hook::Settings> SessionHookSettings(const config::MergedConfig& settings,
                                                  const pluginio::Integration& plugins);
// The handlers of a hook set, over every event and group.
int CountHookHandlers(const std::optional<hook::Settings>& hooks);

// The servers whose status is "connected"; 0 without a manager.
int ConnectedMcpServers(const mcp::Manager* manager);

// The plugins of a session: the enabled plugins of `settings`, then the
// folders named at start (loaded for the session only, so every refresh and
// reload keeps them), with an error for each required dotfile name refused.
// Errors are logged as warnings as the installed plugins' are.
pluginio::Integration IntegrateSessionPlugins(const config::Settings* settings,
                                              const std::string& cwd, const config::Env& env,
                                              const std::vector<std::string>& plugin_dirs,
                                              const std::string& session_id);
// Tells the provisioner each plugin's sandbox choice and the dotfiles it may
// see (the accepted names of `requiresDotfiles`).
void ApplyPluginSandboxChoices(pluginhomebridge::Provisioner& provisioner,
                               const pluginio::Integration& plugins);

// The errors as the UI sees them.
std::vector<core::PluginErrorInfo> PluginErrorInfos(const std::vector<plugin::PluginError>& errors);

}  // namespace zedod::cli::tui::app
