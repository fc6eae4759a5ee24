// The App's plugin side (core::PluginHost): the light refresh of the plugin
// summaries, the full reload computed on a worker and installed on the UI
// thread, the marketplace and validation services, the skill list, the
// hook inventory and the hot-reload watcher.
#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/path.h"
#include "cli/mcpio/build.h"
#include "cli/mcpio/load.h"
#include "cli/pluginio/marketplaces.h"
#include "cli/pluginio/plugins_dir.h"
#include "cli/pluginio/registry.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/plugin_state.h"
#include "cli/tui/app/services.h"
#include "cli/tui/app/ui_queue.h"
#include "cli/tui/core/services.h"
#include "mcp/manager.h"
#include "plugin/validate.h"

namespace zedod::cli::tui::app {

namespace {

// A full reload as computed on the worker, waiting to be installed.
struct StagedPluginState {
  std::vector<core::PluginInfo> rows;
  std::vector<pluginio::PluginCommand> commands;
  std::vector<plugin::PluginError> errors;
  // Filled with the plugins' loaders first and the default loader for the project and home folders
  // last.
  std::vector<std::shared_ptr<skill::Loader>> skill_loaders;
  std::vector<skill::Skill> skills;
  std::shared_ptr<mcp::Manager> manager;  // none: the session has no MCP manager
  // Unset when there is no agent or no manager, and the install then leaves the agent's tools
  // alone. A set but empty list is different: it takes the MCP tools away.
  std::optional<std::vector<std::shared_ptr<tool::Tool>>> mcp_tools;
  std::optional<hook::Settings> hooks;  // the settings' and the plugins' hooks
  std::vector<subagent::AgentDefinition> agent_defs;  // the plugins' sub-agents
  // The servers' entries, for a later reconnect; set only when computed.
  std::optional<std::optional<mcpio::MCPConfig>> mcp_config;
};

// The servers a reload connects: the project's MCP files, the settings'
// servers, the plugins' servers (by name, replacing), less the disabled.
struct ReloadMcpServers {
  // Still holds the disabled servers, since the filter that uses `disabled` touches `configs`
  // alone.
  std::optional<mcpio::MCPConfig> config;
  std::vector<mcp::ServerConfig> configs;
  std::vector<std::string> disabled;
};

// `config` is a reference into `out`, so each merge step edits the result in place and `configs`
// is built from the finished merge. The order of the steps decides who wins: a plugin's "e"
// overwrites an "e" that came from an earlier source.
ReloadMcpServers ReloadMcpConfigs(const std::optional<config::Settings>& settings,
                                  const pluginio::Integration& plugins, const std::string& cwd,
                                  std::string_view settings_project, std::string_view home,
                                  mcpio::TokenStore* tokens) {
  ReloadMcpServers out;
  std::optional<mcpio::MCPConfig>& config = out.config;
  // A failed load is passed over, and the settings' and the plugins' servers still count.
  if (auto loaded = mcpio::LoadProjectMCP(cwd); loaded) config = std::move(*loaded);
  config = core::MergeSettingsServers(std::move(config), settings_project, home);
  if (!plugins.mcp_servers.empty()) {
    // Both optionals must hold a value before the map is indexed. A session whose servers all come
    // from plugins can arrive here with neither.
    if (!config) config.emplace();
    if (!config->servers) config->servers.emplace();
    for (const auto& [name, entry] : plugins.mcp_servers) (*config->servers)[name] = entry;
  }
  if (settings) out.disabled = settings->disabled_mcp_servers;
  if (config) out.configs = mcpio::BuildServerConfigs(config, cwd, {.tokens = tokens}).configs;
  // With servers a and b and b disabled, `configs` ends as a, while `config` keeps both.
  std::erase_if(out.configs, [&out](const mcp::ServerConfig& c) {
    return std::find(out.disabled.begin(), out.disabled.end(), c.name) != out.disabled.end();
  });
  return out;
}

}  // namespace

// ---- summaries ----

void App::ReloadPluginInfo() {
  // Runs the same integration as the full reload, but on the calling thread and with a smaller
  // result: hooks, skills, sub-agents, MCP servers and the last reload's counts are not set here.
  Services& s = *svc_;
  const std::optional<config::Settings> settings =
      core::LoadSettings(folder_sources_.settings_project, home_);
  pluginio::Integration plugins = IntegrateSessionPlugins(
      settings ? &*settings : nullptr, cwd_, config::Env{.fs = s.fs, .home_dir = home_},
      plugin_dirs_, SessionID());
  // Takes the whole integration, so it must run before the moves below empty its commands and
  // errors.
  s.loaded_plugins = BuildPluginRows(s.fs, plugins);
  s.plugin_commands = std::move(plugins.commands);
  s.plugin_errors = std::move(plugins.errors);
  // Built from the stored commands, because the integration's own list has just been moved away.
  s.plugin_command_reg = RebuildPluginCommandRegistry(s.plugin_commands);
  if (s.provisioner) ApplyPluginSandboxChoices(*s.provisioner, plugins);
}

// A reload that is staged but not yet installed does not show here, because the staged results
// live outside the services until then.
core::PluginPanelData App::PluginData() const {
  const Services& s = *svc_;
  core::PluginPanelData out;
  out.plugins = s.loaded_plugins;
  out.commands = PluginCommandSummaries();
  out.errors = PluginErrorInfos(s.plugin_errors);
  return out;
}

// Set by a staged reload's install step, so neither staging nor the light refresh changes it.
core::ReloadCounts App::LastReloadResult() const { return svc_->last_reload; }

// ---- the full reload ----

core::StagedReload App::StageReload() {
  // Reads only what no other thread changes while a reload runs: the file
  // system, the folders, and the MCP manager (replaced only by an install,
  // which never overlaps a reload being computed).
  Services& s = *svc_;
  // Shared ownership lets the install closure keep these results after this function has returned
  // on the worker.
  auto st = std::make_shared<StagedPluginState>();
  core::ReloadCounts counts;
  const std::optional<config::Settings> settings =
      core::LoadSettings(folder_sources_.settings_project, home_);
  pluginio::Integration plugins = IntegrateSessionPlugins(
      settings ? &*settings : nullptr, cwd_, config::Env{.fs = s.fs, .home_dir = home_},
      plugin_dirs_, SessionID());
  // The rows and the sizes counted below need the integration intact, so they are taken before its
  // lists are moved out.
  st->rows = BuildPluginRows(s.fs, plugins);
  // The hooks as at start: the settings files the folder's trust allows,
  // then the plugins' groups.
  st->hooks =
      SessionHookSettings(config::LoadMultiSource(config::Env{.fs = s.fs, .home_dir = home_}, cwd_,
                                                  folder_sources_.trust),
                          plugins);
  counts.hooks = CountHookHandlers(st->hooks);
  counts.plugins = static_cast<int>(plugins.plugins.size());
  counts.agents = static_cast<int>(plugins.agent_defs.size());
  st->agent_defs = std::move(plugins.agent_defs);
  counts.commands = static_cast<int>(plugins.commands.size());
  counts.errors = static_cast<int>(plugins.errors.size());

  st->skill_loaders = plugins.skill_loaders;
  st->skill_loaders.push_back(
      skill::NewDefaultLoader(s.fs, folder_sources_.hook_skills_project, home_));
  // Loads through a composite of its own, so the session's composite keeps its present loaders
  // until the install. If loading fails, the list stays empty and the count is 0.
  if (auto loaded = skill::NewCompositeLoader(st->skill_loaders)->LoadSkills(); loaded) {
    st->skills = std::move(*loaded);
  }
  counts.skills = static_cast<int>(st->skills.size());

  // Starts from the session's own manager when there is one, so the server changes below act on it
  // during staging. A manager created here becomes the session's at install.
  st->manager = mcp_manager_;
  // Without an agent no servers are replaced, and `mcp_tools` and `mcp_config` stay unset, which
  // tells the install to skip them.
  if (agent_) {
    ReloadMcpServers servers = ReloadMcpConfigs(
        settings, plugins, cwd_, folder_sources_.settings_project, home_, s.mcp_tokens.get());
    // Disabled names alone are enough to need a manager: with no servers to connect and "x"
    // disabled, one is still created to hold that name.
    if (!st->manager && (!servers.configs.empty() || !servers.disabled.empty())) {
      st->manager = std::make_shared<mcp::Manager>();
      st->manager->SetProjectTrust(folder_sources_.McpProjectTrust());
    }
    // An existing manager is given the list even when it is empty. That is how the server of a
    // plugin that was switched off goes away.
    if (st->manager) {
      // Ends with the program, so a server that hangs never holds up exit.
      st->manager->ReplaceServers(s.side_ctx, servers.configs);
      st->manager->SetDisabled(servers.disabled);
      st->mcp_tools = st->manager->Tools();
    }
    // Sets the outer optional even when the inner one is empty, so the install can tell "no
    // servers configured" from "not computed" and clears the session's entry in the first case.
    st->mcp_config = std::move(servers.config);
  }
  // Counted after the replacement, so it reflects the new servers and not those from before the
  // reload.
  counts.mcp_servers = ConnectedMcpServers(st->manager.get());
  st->commands = std::move(plugins.commands);
  st->errors = std::move(plugins.errors);

  // Meant to run once, on the UI thread: it moves the staged lists out, so a second call would
  // install empty ones. It captures `this`, so the App must outlive it.
  return core::StagedReload{.counts = counts, .install = [this, st, counts](bool turn_running) {
                              Services& s = *svc_;
                              s.loaded_plugins = std::move(st->rows);
                              s.plugin_commands = std::move(st->commands);
                              s.plugin_errors = std::move(st->errors);
                              s.plugin_command_reg =
                                  RebuildPluginCommandRegistry(s.plugin_commands);
                              if (s.skills_composite)
                                s.skills_composite->SetLoaders(std::move(st->skill_loaders));
                              s.skills = std::move(st->skills);
                              // Hooks are handed over at once, even during a turn, unlike the
                              // sub-agents and the MCP tools, which wait for its end.
                              if (agent_ && agent_->Hooks() != nullptr) {
                                agent_->Hooks()->SetSettingsHooks(std::move(st->hooks));
                              }
                              InstallPluginAgents(std::move(st->agent_defs), turn_running);
                              if (st->manager) mcp_manager_ = st->manager;
                              if (st->mcp_config) s.mcp_config = std::move(*st->mcp_config);
                              if (st->mcp_tools && agent_) {
                                if (turn_running) {
                                  // The running turn keeps its tool set, and SessionIdle delivers
                                  // this one. A further reload in the same turn overwrites it, so
                                  // the latest wins.
                                  s.pending_mcp_tools = std::move(st->mcp_tools);
                                } else {
                                  agent_->SetMCPTools(*st->mcp_tools);
                                  // Drops a set left waiting by an earlier reload, which
                                  // SessionIdle would otherwise put over this newer one.
                                  s.pending_mcp_tools.reset();
                                }
                              }
                              s.last_reload = counts;
                            }};
}

// The session's sub-agents with the plugins' definitions replaced by
// `defs`; the agent offers them at once, or once the running turn ends.
void App::InstallPluginAgents(std::vector<subagent::AgentDefinition> defs, bool turn_running) {
  Services& s = *svc_;
  if (!s.sub_agents) return;
  // Edits a copy, because the agent may still be using the current configuration for a running
  // turn.
  auto next = std::make_shared<agent::SubAgentConfig>(*s.sub_agents);
  // Definitions with an empty plugin id are not from plugins and stay. With "own" and one from p1
  // present, installing one from p2 leaves "own" and p2's.
  std::erase_if(next->definitions,
                [](const subagent::AgentDefinition& d) { return !d.plugin_id.empty(); });
  for (auto& d : defs) next->definitions.push_back(std::move(d));
  s.agent_def_names.clear();
  for (const auto& d : next->definitions) s.agent_def_names.push_back(d.name);
  // Stored before the branches below, which move `next` away. The session's view changes at once,
  // and even without an agent.
  s.sub_agents = next;
  if (!agent_) return;
  if (turn_running) {
    s.pending_sub_agents = std::move(next);
  } else {
    agent_->SetSubAgentConfig(std::move(next));
    s.pending_sub_agents.reset();
  }
}

void App::SessionIdle() {
  // To be called when no turn is running. Each waiting set is cleared as it is handed over, so a
  // further call with nothing waiting does nothing.
  Services& s = *svc_;
  if (!agent_) return;
  if (s.pending_sub_agents) agent_->SetSubAgentConfig(std::exchange(s.pending_sub_agents, {}));
  if (!s.pending_mcp_tools) return;
  agent_->SetMCPTools(*s.pending_mcp_tools);
  s.pending_mcp_tools.reset();
}

// ---- marketplaces and validation ----

namespace {

pluginio::PluginStore SessionPluginStore(const std::shared_ptr<localenv::FS>& fs,
                                         const std::string& home, const std::string& cwd) {
  config::Env env{.fs = fs, .home_dir = home};
  // Worked out first, because `env` is moved into the store on the next line.
  std::string dir = pluginio::PluginsDir(env);
  return pluginio::PluginStore{.dir = std::move(dir), .env = std::move(env), .work_dir = cwd};
}

}  // namespace

base::Result<std::vector<core::MarketplaceEntry>> App::ListMarketplaces() {
  const pluginio::PluginStore store = SessionPluginStore(svc_->fs, home_, cwd_);
  // Having no marketplaces is not an error and gives an empty list. A failure to read them is
  // passed on to the caller.
  auto known = pluginio::LoadKnownMarketplaces(store.dir);
  if (!known) return base::Fail(known.error());
  std::vector<core::MarketplaceEntry> out;
  for (const auto& [name, m] : *known) out.push_back({name, MarketplaceSourceDisplay(m.source)});
  return out;
}

base::Result<std::string> App::AddMarketplace(std::string_view source) {
  return pluginio::AddMarketplace(svc_->side_ctx, SessionPluginStore(svc_->fs, home_, cwd_),
                                  pluginio::ParseMarketplaceInput(source));
}

base::Status App::RemoveMarketplace(std::string_view name) {
  return pluginio::RemoveMarketplace(SessionPluginStore(svc_->fs, home_, cwd_), name, true);
}

base::Status App::UpdateMarketplace(std::string_view name) {
  return pluginio::UpdateMarketplace(svc_->side_ctx, SessionPluginStore(svc_->fs, home_, cwd_),
                                     name);
}

// An empty result means there were no findings. A folder without a manifest yields a warning, not
// a failure.
std::vector<core::ValidationFinding> App::ValidatePlugin(std::string_view folder) {
  std::vector<core::ValidationFinding> out;
  for (const auto& r : plugin::ValidatePluginContents(folder, *svc_->fs)) {
    out.push_back({std::string(plugin::LevelText(r.level)), r.message});
  }
  return out;
}

// ---- skills and hooks ----

std::vector<core::SkillDetail> App::ReloadSkills() {
  Services& s = *svc_;
  // If there is no loader or loading fails, the skills loaded earlier stay and are returned.
  if (s.skill_loader) {
    if (auto loaded = s.skill_loader->LoadSkills(); loaded) s.skills = std::move(*loaded);
  }
  std::vector<core::SkillDetail> out;
  out.reserve(s.skills.size());
  for (const auto& sk : s.skills) out.push_back({sk.name, sk.description, sk.content});
  return out;
}

std::optional<std::vector<core::HookRow>> App::HookInventory() const {
  // No agent gives no value at all, whereas an agent without a hook engine gives an empty list.
  if (!agent_) return std::nullopt;
  std::vector<core::HookRow> out;
  const agent::HookEngine* hooks = agent_->Hooks();
  if (hooks == nullptr) return out;
  const std::vector<std::string> disabled = hooks->DisabledHookIDs();
  for (const agent::HookInventoryEntry& e : hooks->Inventory()) {
    core::HookRow row;
    row.id = e.HookID();
    row.scope = e.scope;
    row.event = e.event;
    row.matcher = e.matcher;
    // Shows the first of command, url and prompt that is not empty, so a handler with just a url
    // shows that url.
    row.command = !e.handler.command.empty() ? e.handler.command
                  : !e.handler.url.empty()   ? e.handler.url
                                             : e.handler.prompt;
    // Disabled hooks stay in the list with this flag set, so they can be switched on again by id.
    row.disabled = std::find(disabled.begin(), disabled.end(), row.id) != disabled.end();
    row.type = e.handler.type;
    row.source = e.handler.source;
    row.plugin_id = e.handler.plugin_id;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<std::string> App::DisabledHookIDs() const {
  if (!agent_ || agent_->Hooks() == nullptr) return {};
  return agent_->Hooks()->DisabledHookIDs();
}

void App::SetHookDisabled(std::string_view id, bool disabled) {
  if (!agent_ || agent_->Hooks() == nullptr) return;
  agent::HookEngine& hooks = *agent_->Hooks();
  // The engine takes the full set of disabled ids, so the current one is read, changed and written
  // back. With a disabled, disabling b gives a and b, and enabling a then leaves b. Enabling
  // erases the key instead of storing false, and an unknown id changes nothing.
  std::map<std::string, bool> ids;
  for (const std::string& d : hooks.DisabledHookIDs()) ids[d] = true;
  if (disabled) {
    ids[std::string(id)] = true;
  } else {
    ids.erase(std::string(id));
  }
  hooks.SetDisabledHookIDs(ids);
}

// ---- the hot-reload watcher ----

void App::StartHotReload() {
  Services& s = *svc_;
  // Needs the sender to be set beforehand. A second call while a watcher runs does nothing.
  if (!sender_ || s.hot_reload) return;
  // Without a trusted project only the user's files count.
  const std::string& project = folder_sources_.settings_project;
  std::vector<std::string> files = core::SettingsPaths(project, home_);
  // Relies on SettingsPaths listing the user's files as its first four entries, so a change to
  // that order or number must be matched here.
  if (project.empty() && !home_.empty()) files.resize(4);
  const std::string registry =
      base::path::Join(pluginio::PluginsDir(config::Env{.fs = s.fs, .home_dir = home_}),
                       std::string(pluginio::kInstalledPluginsFile));
  // The callback holds its own copy of the sender and just posts a message, so no reload work
  // happens on the watcher's side. With a one-second interval, a burst of rewrites within a second
  // asks for at most about two reloads.
  s.hot_reload = pluginio::StartPluginHotReload(
      std::move(files), registry, std::chrono::seconds(1),
      [sender = sender_](const base::Context&) {
        sender->Send(platform::termui::Msg(core::AutoReloadPluginsMsg{}));
      });
}

void App::StopHotReload() {
  Services& s = *svc_;
  if (!s.hot_reload) return;
  s.hot_reload->Stop();
  // Clearing the pointer is what lets StartHotReload start a new watcher later.
  s.hot_reload.reset();
}

}  // namespace zedod::cli::tui::app
