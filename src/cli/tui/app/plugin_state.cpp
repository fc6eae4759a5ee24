/*
 * Turns the result of a plugin load into what the session lists and runs: summary rows, a command
 * registry, one merged hook set and the sandbox choices. IntegrateSessionPlugins builds the
 * integration that BuildPluginRows, SessionHookSettings and ApplyPluginSandboxChoices then read.
 * Rows are built from the loaded plugins first, completed with failed ones and only then grouped,
 * because the failed step looks at the rows already there. Nothing is kept here between calls:
 * results are returned or written into the arguments.
 */
#include "cli/tui/app/plugin_state.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/log.h"
#include "cli/pluginhome/sandbox.h"
#include "skill/skill.h"

namespace zedod::cli::tui::app {

namespace {

std::vector<std::string> SortedUnique(std::set<std::string> names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

std::vector<std::string> PluginShortNames(env::FileSystem& fs, const std::vector<std::string>& dirs,
                                          std::string_view suffix) {
  // The set does both the sorting and the removal of names that occur in more than one folder.
  std::set<std::string> names;
  for (const std::string& dir : dirs) {
    auto entries = fs.ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      // The strict comparison leaves out a file called just ".md", which would give an empty name;
      // "x.md" gives "x".
      if (e.name.size() > suffix.size() && e.name.ends_with(suffix)) {
        names.insert(e.name.substr(0, e.name.size() - suffix.size()));
      }
    }
  }
  return SortedUnique(std::move(names));
}

std::vector<std::string> PluginSkillNames(std::shared_ptr<env::FileSystem> fs,
                                          const std::vector<std::string>& dirs) {
  std::set<std::string> names;
  for (const std::string& dir : dirs) {
    auto skills = skill::NewFileLoader(fs, dir)->LoadSkills();
    if (!skills) continue;
    // The name comes from the loaded skill, not from a file name as it does for commands and
    // agents.
    for (const auto& s : *skills) names.insert(s.name);
  }
  return SortedUnique(std::move(names));
}

core::PluginInfo BuildPluginInfo(std::shared_ptr<env::FileSystem> fs,
                                 const plugin::LoadedPlugin& p) {
  core::PluginInfo row;
  if (p.hooks_config) {
    // The map is ordered by event name.
    for (const auto& [event, groups] : p.hooks_config->hooks) {
      // Handlers are counted, not groups: groups of 2 and 1 handlers give the event a total of 3.
      // An event whose groups are all empty gets no summary entry.
      int total = 0;
      for (const auto& g : groups) total += static_cast<int>(g.hooks.size());
      if (total > 0) row.hook_summary.push_back(core::HookEntry{event, total});
      row.hooks += total;
    }
  }
  row.command_names = PluginShortNames(*fs, p.commands_paths, ".md");
  row.agent_names = PluginShortNames(*fs, p.agents_paths, ".md");
  row.skill_names = PluginSkillNames(fs, p.skills_paths);
  // Counted after duplicates are gone, so a command found in two folders counts once and the
  // number matches the list of names.
  row.commands = static_cast<int>(row.command_names.size());
  row.agents = static_cast<int>(row.agent_names.size());
  row.skills = static_cast<int>(row.skill_names.size());
  row.mcp_servers = p.mcp_servers ? static_cast<int>(p.mcp_servers->size()) : 0;
  row.name = p.manifest.name;
  row.version = p.manifest.version;
  row.description = p.manifest.description;
  row.source = p.source;
  row.enabled = p.enabled;
  // The marketplace is split off the source id, so "fmt@tools@x" belongs to "tools@x".
  row.marketplace = plugin::ParseIdentifier(p.source).marketplace;
  row.has_user_config = !p.manifest.user_config.empty();
  return row;
}

void AppendFailedPlugins(std::vector<core::PluginInfo>& rows,
                         const std::vector<plugin::PluginError>& errors) {
  std::set<std::string> seen;
  // Plugins that already have a row count as seen, so an error about a loaded plugin does not list
  // it a second time as failed.
  for (const auto& r : rows) seen.insert(r.source);
  for (const auto& e : errors) {
    // The insert fails for an id met before, so the first error of a plugin supplies the message
    // and later ones are dropped here.
    if (e.plugin_id.empty() || !seen.insert(e.plugin_id).second) continue;
    const plugin::Identifier id = plugin::ParseIdentifier(e.plugin_id);
    core::PluginInfo row;
    row.name = id.name;
    row.source = e.plugin_id;
    row.marketplace = id.marketplace;
    row.failed = true;
    row.failed_message = e.message;
    rows.push_back(std::move(row));
  }
}

void SortPluginsByMarketplaceGroup(std::vector<core::PluginInfo>& rows) {
  std::map<std::string, std::size_t> first;
  // The size is read before the insertion and emplace leaves an existing key alone, so
  // marketplaces a, b, a get the ranks a=0 and b=1. Every row's marketplace is entered, which is
  // what lets the comparison below use at().
  for (const auto& r : rows) first.emplace(r.marketplace, first.size());
  std::stable_sort(rows.begin(), rows.end(), [&first](const auto& a, const auto& b) {
    return first.at(a.marketplace) < first.at(b.marketplace);
  });
}

std::vector<core::PluginInfo> BuildPluginRows(std::shared_ptr<env::FileSystem> fs,
                                              const pluginio::Integration& integration,
                                              int* hooks) {
  std::vector<core::PluginInfo> rows;
  rows.reserve(integration.plugins.size() + integration.disabled_plugins.size());
  for (const auto& p : integration.plugins) {
    rows.push_back(BuildPluginInfo(fs, p));
    // Added to the caller's value, not assigned, so the caller must set the starting number.
    // Disabled plugins below add nothing to it.
    if (hooks != nullptr) *hooks += rows.back().hooks;
  }
  for (const auto& p : integration.disabled_plugins) rows.push_back(BuildPluginInfo(fs, p));
  // Must follow both loops, which supply the ids to skip, and precede the sort, so that failed
  // rows join their marketplace's group.
  AppendFailedPlugins(rows, integration.errors);
  SortPluginsByMarketplaceGroup(rows);
  return rows;
}

command::PluginRegistry RebuildPluginCommandRegistry(
    const std::vector<pluginio::PluginCommand>& commands) {
  command::PluginRegistry registry;
  for (const pluginio::PluginCommand& c : commands) {
    registry.Register(
        command::PluginEntry{.qualified = c.name,
                             .aliases = c.aliases.value_or(std::vector<std::string>{}),
                             .payload = c});
  }
  // Read once all commands are registered. A rejection carries only the qualified name, so the
  // plugin's name is looked up among the commands, and the qualified name stands in when none
  // matches.
  for (const command::RejectedAlias& r : registry.Rejected()) {
    std::string plugin = r.qualified;
    for (const auto& c : commands) {
      if (c.name == r.qualified) {
        plugin = c.plugin_name;
        break;
      }
    }
    base::log::Warn(
        "plugin alias rejected as reserved name",
        {{"plugin", plugin}, {"alias", r.name}, {"qualified", r.qualified}, {"reason", r.reason}});
  }
  return registry;
}

std::string MarketplaceSourceDisplay(const plugin::MarketplaceSource& s) {
  if (s.source == plugin::kSourceGitHub) return s.repo;
  if (s.source == plugin::kSourceGit || s.source == plugin::kSourceGitSubdir) {
    return s.url.empty() ? s.path : s.url;
  }
  if (s.source == plugin::kSourceDirectory || s.source == "file") return s.path;
  for (const std::string* v : {&s.repo, &s.url, &s.path}) {
    if (!v->empty()) return *v;
  }
  return s.source;
}

std::optional<hook::Settings> SessionHookSettings(const config::MergedConfig& settings,
                                                  const pluginio::Integration& plugins) {
  // Returns before the plugins are looked at, so the switch in the settings turns off plugin hooks
  // too.
  if (settings.hooks_disabled) return std::nullopt;
  hook::Settings out{settings.hooks};
  if (plugins.plugin_hooks) {
    for (const auto& [event, groups] : *plugins.plugin_hooks) {
      // Creates the event when only a plugin has hooks for it; otherwise the plugin's groups go
      // behind those of the settings.
      auto& into = out.hooks[event];
      into.insert(into.end(), groups.begin(), groups.end());
    }
  }
  if (out.hooks.empty()) return std::nullopt;
  return out;
}

int CountHookHandlers(const std::optional<hook::Settings>& hooks) {
  if (!hooks) return 0;
  int n = 0;
  for (const auto& [event, groups] : hooks->hooks) {
    for (const auto& g : groups) n += static_cast<int>(g.hooks.size());
  }
  return n;
}

int ConnectedMcpServers(const mcp::Manager* manager) {
  if (manager == nullptr) return 0;
  int n = 0;
  for (const auto& [name, status] : manager->Status()) {
    if (status == mcp::kStatusConnected) ++n;
  }
  return n;
}

std::vector<core::PluginErrorInfo> PluginErrorInfos(
    const std::vector<plugin::PluginError>& errors) {
  std::vector<core::PluginErrorInfo> out;
  out.reserve(errors.size());
  // The braces fill the fields by position, so type, id and message must stay in the order
  // PluginErrorInfo declares them.
  for (const auto& e : errors) out.push_back({e.type, e.plugin_id, e.message});
  return out;
}

pluginio::Integration IntegrateSessionPlugins(const config::Settings* settings,
                                              const std::string& cwd, const config::Env& env,
                                              const std::vector<std::string>& plugin_dirs,
                                              const std::string& session_id) {
  pluginio::Integration plugins =
      pluginio::LoadAndIntegrate(settings, cwd, env, {pluginio::WithSessionID(session_id)});
  // Merged before the dotfile check below, so plugins from the folders named at start are checked
  // as well.
  if (!plugin_dirs.empty()) {
    pluginio::MergeIntegration(plugins, pluginio::IntegratePluginDirs(plugin_dirs, cwd, env.fs));
  }
  for (const plugin::LoadedPlugin& p : plugins.plugins) {
    if (p.manifest.requires_dotfiles.empty()) continue;
    for (std::string& text :
         pluginhome::ValidateDotfileNames(p.manifest.requires_dotfiles).rejections) {
      // The plugin's source serves as the id, so AppendFailedPlugins finds its row: a refused
      // dotfile name is reported as an error while the plugin stays loaded.
      plugin::PluginError e{.type = std::string(plugin::kErrUnsupportedManifestField),
                            .plugin_id = p.source,
                            .message = std::move(text)};
      // Logged before the push below, which moves the error away.
      base::log::Warn("plugin error", {{"error", e.Error()}});
      plugins.errors.push_back(std::move(e));
    }
  }
  return plugins;
}

void ApplyPluginSandboxChoices(pluginhomebridge::Provisioner& provisioner,
                               const pluginio::Integration& plugins) {
  for (const plugin::LoadedPlugin& p : plugins.plugins) {
    // The provisioner takes the opposite sense of the manifest: sandbox enabled means disabled is
    // false.
    provisioner.SetDisabled(p.source, !p.manifest.SandboxEnabled());
    // Also called with an empty list when a plugin requires no dotfiles. The names refused by the
    // same validation became errors in IntegrateSessionPlugins.
    provisioner.SetRequiredDotfiles(
        p.source, p.manifest.requires_dotfiles.empty()
                      ? std::vector<std::string>{}
                      : pluginhome::ValidateDotfileNames(p.manifest.requires_dotfiles).accepted);
  }
}

}  // namespace zedod::cli::tui::app
