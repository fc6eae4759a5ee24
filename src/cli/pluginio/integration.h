// Plugins in a session: everything the enabled plugins contribute, turned
// into what the rest of the program consumes. Skill loaders for the skill
// catalogue, sub-agent definitions, hook groups for the hook engine, MCP
// server entries for the MCP manager and slash commands, each named inside
// the plugin's namespace ("<plugin>:<name>", servers "plugin:<plugin>:<name>").
//
// LoadAndIntegrate works from the merged settings and the installed-plugins
// registry; IntegratePluginDirs from folders named with --plugin-dir, for one
// session. Neither fails as a whole: every problem with one plugin or one
// component becomes a PluginError in the result and the rest is integrated.
//
// Called by the interactive session at start and on every plugin reload (the
// hot-reload watcher, /reload-plugins), on the caller's thread; each call
// builds a new Integration that the caller owns. Plugin files (commands,
// agents, skills) are read only inside the plugin's own folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/registry.h"
#include "config/settings.h"
#include "env/file_system.h"
#include "hook/hook.h"
#include "mcp/serverconfig/serverconfig.h"
#include "plugin/errors.h"
#include "plugin/loaded.h"
#include "plugin/plugin_hooks.h"
#include "skill/skill.h"
#include "subagent/definition.h"

namespace zedod::cli::pluginio {

// One slash command from a plugin's commands folder.
struct PluginCommand {
  std::string name;         // "<plugin>:<file name without .md>"
  std::string description;  // the frontmatter's description, trimmed
  std::string content;      // the body, trimmed; no variables filled in
  std::string plugin_name;  // the plugin's manifest name
  std::string file_path;    // as the folder listing gave it
  std::optional<std::vector<std::string>> aliases;  // absent when there are none
  friend bool operator==(const PluginCommand&, const PluginCommand&) = default;
};

struct Integration {
  std::vector<std::shared_ptr<skill::Loader>> skill_loaders;
  std::vector<subagent::AgentDefinition> agent_defs;
  std::optional<hook::HookMap> plugin_hooks;  // absent until a plugin brings hooks
  mcp::serverconfig::ServerMap mcp_servers;   // "plugin:<plugin>:<server>"
  std::vector<PluginCommand> commands;
  std::vector<plugin::LoadedPlugin> plugins;           // integrated (enabled)
  std::vector<plugin::LoadedPlugin> disabled_plugins;  // for display only
  std::vector<plugin::PluginError> errors;             // in the order found
};

// The optional settings of LoadAndIntegrate.
struct IntegrationConfig {
  std::string session_id;
};
using IntegrationOption = std::function<void(IntegrationConfig&)>;
IntegrationOption WithSessionID(std::string session_id);

// The plugins `settings.enabled_plugins` names, loaded from the registry of
// the plugins folder (PluginsDir(env)) for `project`, integrated through
// env.fs. Option values come from the option store and `pluginConfigs`;
// values of options declared sensitive fill only hook and MCP server texts,
// never skill contents or agent prompts, which the model reads. Every error
// is also logged at warning level ("plugin error").
Integration LoadAndIntegrate(const config::Settings* settings, std::string_view project,
                             const config::Env& env,
                             const std::vector<IntegrationOption>& options = {});

// The plugin folders given on the command line, in order; a folder's own
// name is its plugin id. Such plugins have no data folder and no options.
// Every error is logged as LoadAndIntegrate logs its own.
Integration IntegratePluginDirs(const std::vector<std::string>& dirs, std::string_view project,
                                std::shared_ptr<env::FileSystem> fs);

// Appends `more` to `into` as a session combines its two results: lists
// appended, MCP servers set by key (the later wins), hook groups appended
// event by event.
void MergeIntegration(Integration& into, Integration more);

// The plugin command registry of an integration; each entry's payload is
// its PluginCommand.
command::PluginRegistry BuildCommandRegistry(const Integration& integration);

// The skills of one plugin skills folder, read afresh at every call, named
// "<plugin>:<name>" with the plugin variables filled in.
class PluginSkillLoader final : public skill::Loader {
 public:
  PluginSkillLoader(std::shared_ptr<env::FileSystem> fs, std::string dir, std::string plugin_name,
                    plugin::SubstitutionContext sub_ctx);
  base::Result<std::vector<skill::Skill>> LoadSkills() override;
  const std::string& dir() const { return dir_; }
  const std::string& plugin_name() const { return plugin_name_; }

 private:
  std::shared_ptr<env::FileSystem> fs_;
  std::string dir_;
  std::string plugin_name_;
  plugin::SubstitutionContext sub_ctx_;
};

// The steps below are the parts of integration, exposed for their tests.

// The frontmatter's `aliases` list, each trimmed with one leading "/"
// removed and empty ones dropped; absent without frontmatter, for a
// frontmatter that does not decode, a value that is not a list, or when
// nothing remains.
std::optional<std::vector<std::string>> ParsePluginCommandAliases(std::string_view text);

// The frontmatter keys plugins may not set ("permissionMode", "hooks",
// "mcpServers") found in `text`, in line order.
std::vector<std::string> ScanBlockedFields(std::string_view text);

// The commands of the "*.md" files directly in `dir`, in listing order,
// read only inside `plugin_dir`.
std::vector<PluginCommand> LoadPluginCommands(env::FileSystem& fs, std::string_view plugin_dir,
                                              std::string_view dir,
                                              std::string_view plugin_name);

struct AgentDefsResult {
  std::vector<subagent::AgentDefinition> defs;  // names not yet prefixed
  std::vector<plugin::PluginError> errors;
};
// The agent definitions of the "*.md" files directly in `dir`, without the
// fields plugins may not set (each such file also gives an error).
AgentDefsResult LoadPluginAgentDefs(env::FileSystem& fs, std::string_view plugin_dir,
                                    std::string_view dir, std::string_view plugin_name);

// The option values of one plugin as texts: the option store's when the
// manifest declares options and it has any, else pluginConfigs.<id>.options.
std::map<std::string, std::string> GetUserConfig(
    const std::map<std::string, config::PluginConfig>& plugin_configs, std::string_view plugins_dir,
    std::string_view id, const plugin::Manifest& manifest);

// Fills the handler's command, URL and prompt and stamps it as a plugin
// hook: plugin_id the full id (the key of its private home), plugin_name the
// manifest name (for display), folders and option values.
void StampPluginHook(hook::Handler& handler, const plugin::LoadedPlugin& plugin,
                     const std::map<std::string, std::string>& options,
                     const plugin::SubstitutionContext& sub);

// The session's entry for one plugin MCP server: texts filled in, the four
// plugin folder variables in its environment (its own env wins), scope
// "plugin".
mcp::serverconfig::MCPServerEntry BuildPluginMCPEntry(const plugin::SubstitutionContext& sub,
                                                      const plugin::LoadedPlugin& plugin,
                                                      const mcp::serverconfig::MCPServerEntry& entry);

}  // namespace zedod::cli::pluginio
