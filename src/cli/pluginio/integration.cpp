/*
 * Turns plugins into one Integration: skill loaders, agent definitions, hooks, MCP servers and
 * commands, plus the errors met on the way. LoadAndIntegrate starts from the plugins named in the
 * settings and IntegratePluginDirs from folders given directly; both pass each loaded plugin to
 * IntegrateOne, which adds its parts to the shared result. MergeIntegration then joins two
 * results, and BuildCommandRegistry makes the commands available for lookup. Names are prefixed
 * with the plugin name so that plugins do not collide, and a plugin that fails to load is recorded
 * as an error while the others go on.
 */
#include "cli/pluginio/integration.h"

#include <yaml-cpp/yaml.h>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/pluginio/options.h"
#include "cli/pluginio/plugins_dir.h"
#include "plugin/load.h"
#include "plugin/manifest.h"
#include "plugin/plugin_files.h"
#include "skill/frontmatter.h"

namespace zedod::cli::pluginio {
namespace {

namespace sc = mcp::serverconfig;

// Events a plugin may declare hooks for that this version never raises.
constexpr std::array<std::string_view, 12> kNeverFiringEvents = {
    "SubagentStart",  "SubagentStop",      "TeammateIdle",   "TaskCreated",
    "TaskCompleted",  "Elicitation",       "ElicitationResult", "ConfigChange",
    "WorktreeCreate", "WorktreeRemove",    "CwdChanged",     "FileChanged"};

// Compared exactly, including case, with the keys ScanBlockedFields finds in an agent file.
constexpr std::array<std::string_view, 3> kBlockedAgentFields = {"permissionMode", "hooks",
                                                                 "mcpServers"};

// Gives the file name without folders and without one ".md" ending: "/p/commands/deploy.md"
// becomes "deploy".
std::string ShortName(std::string_view path) {
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.ends_with(".md")) path.remove_suffix(3);
  return std::string(path);
}

// The "*.md" files directly in `dir`, in listing order; none when it cannot
// be listed.
std::vector<std::string> MarkdownFiles(env::FileSystem& fs, std::string_view dir) {
  auto entries = fs.ReadDir(dir);
  if (!entries) return {};
  std::vector<std::string> out;
  for (const env::DirEntry& e : *entries) {
    // Subfolders are not searched, a folder that happens to be called "x.md" is skipped, and the
    // ending is case-sensitive.
    if (e.is_dir || !e.name.ends_with(".md")) continue;
    out.push_back(base::path::Join(std::string(dir), e.name));
  }
  return out;
}

// A file system over `inner` that reads only inside `plugin_dir`, kept alive
// with the loader that holds it.
std::shared_ptr<env::FileSystem> ConfinedFS(std::shared_ptr<env::FileSystem> inner,
                                            std::string plugin_dir) {
  struct Holder {
    // `confined` refers to *inner, so `inner` must be declared first: members are initialised in
    // the order of declaration, whatever the order written here.
    Holder(std::shared_ptr<env::FileSystem> in, std::string dir)
        : inner(std::move(in)), confined(*inner, std::move(dir)) {}
    std::shared_ptr<env::FileSystem> inner;
    plugin::PluginFileSystem confined;
  };
  auto holder = std::make_shared<Holder>(std::move(inner), std::move(plugin_dir));
  // The aliasing constructor returns a pointer to `confined` that shares ownership of the whole
  // holder, so the inner file system cannot go away while a loader still uses the confined one.
  return std::shared_ptr<env::FileSystem>(holder, &holder->confined);
}

// An absolute path is only cleaned and cannot fail; a relative one is joined to the current
// directory, which can fail, for instance when that directory has been removed.
base::Result<std::string> AbsolutePath(std::string_view p) {
  if (base::path::IsAbs(p)) return base::path::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return base::Fail(base::Error(std::string("getwd: ") + std::strerror(errno)));
  }
  return base::path::Join(std::string(buf), std::string(p));
}

std::string JoinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// Gives one result per input, in the same order, so a value with spaces filled into an argument
// stays a single argument.
std::vector<std::string> SubstituteEach(const std::vector<std::string>& in,
                                        const plugin::SubstitutionContext& sub) {
  std::vector<std::string> out;
  out.reserve(in.size());
  for (const std::string& s : in) out.push_back(plugin::SubstituteVariablesCtx(s, sub));
  return out;
}

// Option values without those the manifest declares sensitive: what texts
// the model reads may be filled with.
std::map<std::string, std::string> WithoutSensitive(const std::map<std::string, std::string>& values,
                                                    const plugin::Manifest& manifest) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : values) {
    // A key the manifest does not declare is kept, since only a declaration can mark it as
    // sensitive.
    const auto it = manifest.user_config.find(key);
    if (it != manifest.user_config.end() && it->second.sensitive) continue;
    out.emplace(key, value);
  }
  return out;
}

// The option values and session id for one plugin. A default-constructed one means no options and
// no session, which is what IntegratePluginDirs passes.
struct PluginValues {
  std::map<std::string, std::string> options;  // every option, for hooks and servers
  std::map<std::string, std::string> visible;  // without the sensitive ones
  std::string session_id;
};

// Sub-steps 2 to 6 of integrating one enabled plugin.
void IntegrateOne(Integration& out, plugin::LoadedPlugin& p, const PluginValues& values,
                  const std::shared_ptr<env::FileSystem>& fs) {
  const std::string& name = p.manifest.name;
  // Two contexts that differ only in their option values: `full` fills hooks and MCP servers,
  // `visible` fills skill and agent texts. Swapping them would put sensitive values into text the
  // model reads.
  plugin::SubstitutionContext full{.plugin_path = p.path,
                                   .data_path = p.data_path,
                                   .session_id = values.session_id,
                                   .skill_dir = {},
                                   .user_config = values.options};
  plugin::SubstitutionContext visible = full;
  visible.user_config = values.visible;

  for (const std::string& dir : p.skills_paths) {
    // Nothing is read here; the loader reads the skills when LoadSkills is called, which is why it
    // keeps its own confined file system and context.
    out.skill_loaders.push_back(
        std::make_shared<PluginSkillLoader>(ConfinedFS(fs, p.path), dir, name, visible));
  }
  for (const std::string& dir : p.agents_paths) {
    AgentDefsResult agents = LoadPluginAgentDefs(*fs, p.path, dir, name);
    for (auto& e : agents.errors) out.errors.push_back(std::move(e));
    for (auto& def : agents.defs) {
      // The agent "review" of plugin "acme" becomes "acme:review", so two plugins can each bring
      // an agent of the same name.
      def.name = name + ":" + def.name;
      // Falls back to the plugin name, so the id is not left empty when the plugin has no source.
      def.plugin_id = p.source.empty() ? name : p.source;
      def.system_prompt = plugin::SubstituteVariablesCtx(def.system_prompt, visible);
      out.agent_defs.push_back(std::move(def));
    }
  }
  if (p.hooks_config) {
    for (auto& [event, groups] : p.hooks_config->hooks) {
      // This only adds a message. The handlers are still stamped and merged below like those of
      // other events.
      if (std::ranges::find(kNeverFiringEvents, event) != kNeverFiringEvents.end()) {
        std::string quoted;
        base::json::AppendQuoted(quoted, event);
        out.errors.push_back({std::string(plugin::kErrUnsupportedManifestField), p.source,
                              "hook event " + quoted +
                                  " is accepted but never fires in this version of Zedod; "
                                  "handlers will not run"});
      }
      for (hook::MatcherGroup& group : groups) {
        // Stamps the handlers in place before they are copied into the result, so the plugin's own
        // hooks_config and the merged hooks hold the same values.
        for (hook::Handler& h : group.hooks) StampPluginHook(h, p, values.options, full);
      }
      // Created on first need, so plugin_hooks stays unset when no plugin declares a hook event.
      if (!out.plugin_hooks) out.plugin_hooks.emplace();
      auto& dest = (*out.plugin_hooks)[event];
      // Appends instead of assigning, so that plugins sharing an event all keep their groups, in
      // the order the plugins are integrated.
      dest.insert(dest.end(), groups.begin(), groups.end());
    }
  }
  if (p.mcp_servers) {
    for (const auto& [server, entry] : *p.mcp_servers) {
      // The server "db" of plugin "acme" gets the key "plugin:acme:db", which keeps servers of the
      // same name in different plugins apart.
      out.mcp_servers["plugin:" + name + ":" + server] = BuildPluginMCPEntry(full, p, entry);
    }
  }
  for (const std::string& dir : p.commands_paths) {
    for (auto& c : LoadPluginCommands(*fs, p.path, dir, name)) out.commands.push_back(std::move(c));
  }
}

}  // namespace

IntegrationOption WithSessionID(std::string session_id) {
  // The id is copied on each call and not moved out, so one option can be applied to several
  // configurations.
  return [id = std::move(session_id)](IntegrationConfig& c) { c.session_id = id; };
}

// Reads the "aliases" list from a command's frontmatter. A missing, malformed or empty list gives
// nullopt. The list [" /d ", "ship", "/"] gives "d" and "ship": blanks are trimmed, one leading
// slash is dropped, and what is then empty is left out.
std::optional<std::vector<std::string>> ParsePluginCommandAliases(std::string_view text) {
  const skill::SplitMarkdown split = skill::SplitFrontmatter(text);
  if (!split.frontmatter) return std::nullopt;
  std::vector<std::string> out;
  try {
    // Load throws on malformed YAML. The handler below turns that into "no aliases", so a bad
    // header does not cost the command itself.
    const YAML::Node doc = YAML::Load(*split.frontmatter);
    if (!doc.IsMap()) return std::nullopt;
    const YAML::Node aliases = doc["aliases"];
    if (!aliases || !aliases.IsSequence()) return std::nullopt;
    for (const YAML::Node& item : aliases) {
      if (!item.IsScalar()) return std::nullopt;  // the list does not decode as texts
      std::string alias(base::TrimSpace(item.Scalar()));
      if (alias.starts_with('/')) alias.erase(0, 1);
      if (!alias.empty()) out.push_back(std::move(alias));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Looks at the header line by line instead of parsing it as YAML, so it also works on a header
// that does not parse. Indentation is trimmed, so a nested "  hooks: x" is reported as well, and a
// key on two lines is reported twice.
std::vector<std::string> ScanBlockedFields(std::string_view text) {
  std::vector<std::string> found;
  const skill::SplitMarkdown split = skill::SplitFrontmatter(text);
  if (!split.frontmatter) return found;
  std::string_view rest = *split.frontmatter;
  while (true) {
    const auto nl = rest.find('\n');
    // On the last line `nl` is npos, and substr(0, npos) then takes all that is left.
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    // The first colon ends the key, so "permissionMode: a:b" gives "permissionMode".
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view key = base::TrimSpace(line.substr(0, colon));
      if (std::ranges::find(kBlockedAgentFields, key) != kBlockedAgentFields.end()) {
        found.emplace_back(key);
      }
    }
    // Must stay ahead of remove_prefix: npos + 1 wraps round to 0, so nothing would be removed and
    // the loop would not end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return found;
}

// Lists the folder through `fs` but reads each file with ReadPluginFile, which is given the plugin
// folder. A file that cannot be read is skipped without an error. Commands are named after their
// file, not their header: commands/deploy.md of plugin "acme" becomes "acme:deploy".
std::vector<PluginCommand> LoadPluginCommands(env::FileSystem& fs, std::string_view plugin_dir,
                                              std::string_view dir,
                                              std::string_view plugin_name) {
  std::vector<PluginCommand> out;
  for (const std::string& path : MarkdownFiles(fs, dir)) {
    auto text = plugin::ReadPluginFile(plugin_dir, path);
    if (!text) continue;
    const skill::Skill parsed = skill::Parse(*text);
    out.push_back(PluginCommand{.name = std::string(plugin_name) + ":" + ShortName(path),
                                .description = std::string(base::TrimSpace(parsed.description)),
                                .content = std::string(base::TrimSpace(parsed.content)),
                                .plugin_name = std::string(plugin_name),
                                .file_path = path,
                                .aliases = ParsePluginCommandAliases(*text)});
  }
  return out;
}

// Returns agents under their own names; IntegrateOne adds the plugin prefix afterwards, so another
// caller has to do the same. Here `plugin_name` only labels the errors.
AgentDefsResult LoadPluginAgentDefs(env::FileSystem& fs, std::string_view plugin_dir,
                                    std::string_view dir, std::string_view plugin_name) {
  AgentDefsResult out;
  for (const std::string& path : MarkdownFiles(fs, dir)) {
    auto text = plugin::ReadPluginFile(plugin_dir, path);
    if (!text) continue;
    // Blocked fields lead to a message, not to a rejected file: the agent is still loaded below.
    if (const auto blocked = ScanBlockedFields(*text); !blocked.empty()) {
      out.errors.push_back({std::string(plugin::kErrComponentLoadFailed), std::string(plugin_name),
                            "agent " + path + ": blocked fields ignored: " +
                                JoinComma(blocked) + " (plugins cannot set these)"});
    }
    subagent::AgentDefinition def = subagent::ParseAgentDefinition(*text);
    // Cleared after parsing whether or not the scan reported anything, so these two do not depend
    // on how the header was written.
    def.hooks.reset();
    def.permission_mode.clear();
    if (def.name.empty()) def.name = ShortName(path);
    out.defs.push_back(std::move(def));
  }
  return out;
}

// Picks one of two sources and does not mix them. Stored options are used when the manifest
// declares some, they load without error and at least one has a value; otherwise the options come
// from the settings as text, and an id unknown there gives an empty map.
std::map<std::string, std::string> GetUserConfig(
    const std::map<std::string, config::PluginConfig>& plugin_configs, std::string_view plugins_dir,
    std::string_view id, const plugin::Manifest& manifest) {
  if (!manifest.user_config.empty()) {
    LoadedOptions loaded = LoadPluginOptions(plugins_dir, id, plugin_configs);
    // The explicit move matters: a member of a local object is not moved on return by itself, so
    // the map would be copied.
    if (!loaded.error && !loaded.values.empty()) return std::move(loaded.values);
  }
  std::map<std::string, std::string> out;
  if (const auto it = plugin_configs.find(std::string(id)); it != plugin_configs.end()) {
    for (const auto& [key, value] : it->second.options) out[key] = OptionText(value);
  }
  return out;
}

// Fills variables in the command, url and prompt, then writes the plugin's identity into the
// handler. Those fields are overwritten unconditionally, so values set in the plugin's own hook
// configuration do not survive.
void StampPluginHook(hook::Handler& handler, const plugin::LoadedPlugin& plugin,
                     const std::map<std::string, std::string>& options,
                     const plugin::SubstitutionContext& sub) {
  handler.command = plugin::SubstituteVariablesCtx(handler.command, sub);
  handler.url = plugin::SubstituteVariablesCtx(handler.url, sub);
  handler.prompt = plugin::SubstituteVariablesCtx(handler.prompt, sub);
  handler.source = std::string(hook::kSourcePlugin);
  handler.plugin_id = plugin.source;
  handler.plugin_name = plugin.manifest.name;
  handler.plugin_path = plugin.path;
  handler.plugin_data_path = plugin.data_path;
  // Carries all options, sensitive ones included, since hooks get the full values.
  handler.plugin_user_config = options;
}

sc::MCPServerEntry BuildPluginMCPEntry(const plugin::SubstitutionContext& sub,
                                       const plugin::LoadedPlugin& plugin,
                                       const sc::MCPServerEntry& entry) {
  // Starts from a copy, so fields that need no substitution carry over unchanged.
  sc::MCPServerEntry out = entry;
  out.command = plugin::SubstituteVariablesCtx(entry.command, sub);
  out.url = plugin::SubstituteVariablesCtx(entry.url, sub);
  out.headers_helper = plugin::SubstituteVariablesCtx(entry.headers_helper, sub);
  out.args = SubstituteEach(entry.args, sub);
  // Replaces the copied environment with the plugin's folders. The server's own variables are
  // added after these, so an entry that sets ZEDOD_PLUGIN_DATA itself wins over the value given
  // here.
  out.env = {{"ZIRUVA_PLUGIN_ROOT", plugin.path},
             {"ZEDOD_PLUGIN_ROOT", plugin.path},
             {"ZIRUVA_PLUGIN_DATA", plugin.data_path},
             {"ZEDOD_PLUGIN_DATA", plugin.data_path}};
  for (const auto& [key, value] : entry.env) {
    out.env[key] = plugin::SubstituteVariablesCtx(value, sub);
  }
  out.plugin_source = plugin.source;
  out.scope = "plugin";
  return out;
}

PluginSkillLoader::PluginSkillLoader(std::shared_ptr<env::FileSystem> fs, std::string dir,
                                     std::string plugin_name, plugin::SubstitutionContext sub_ctx)
    : fs_(std::move(fs)),
      dir_(std::move(dir)),
      plugin_name_(std::move(plugin_name)),
      sub_ctx_(std::move(sub_ctx)) {}

// Builds a new file loader on each call, so the skills are read from the folder again each time. A
// failure to load is passed on and gives no partial list.
base::Result<std::vector<skill::Skill>> PluginSkillLoader::LoadSkills() {
  skill::FileLoader files(fs_, dir_);
  auto skills = files.LoadSkills();
  if (!skills) return base::Fail(skills.error());
  // Works on a copy, so the stored context stays as it was given and repeated calls start from the
  // same state.
  plugin::SubstitutionContext sub = sub_ctx_;
  sub.skill_dir = dir_;
  for (skill::Skill& s : *skills) {
    s.name = plugin_name_ + ":" + s.name;
    s.content = plugin::SubstituteVariablesCtx(s.content, sub);
    s.source = std::string(hook::kSourcePlugin);
    s.plugin_id = plugin_name_;
  }
  return skills;
}

namespace {

void LogPluginErrors(const std::vector<plugin::PluginError>& errors) {
  // The errors are logged and also stay in the result. MergeIntegration does not log, so joining
  // two results does not write them a second time.
  for (const plugin::PluginError& e : errors)
    base::log::Warn("plugin error", {{"error", e.Error()}});
}

}  // namespace

Integration LoadAndIntegrate(const config::Settings* settings, std::string_view project,
                             const config::Env& env, const std::vector<IntegrationOption>& options) {
  IntegrationConfig cfg;
  // An empty function would throw when called, so unset options are passed over.
  for (const auto& option : options) {
    if (option) option(cfg);
  }
  Integration out;
  // Without settings, listed plugins or a file system there is nothing to load, and the empty
  // result is not an error.
  if (settings == nullptr || settings->enabled_plugins.empty() || !env.fs) return out;

  const std::string plugins_dir = PluginsDir(env);
  plugin::LoadResult loaded =
      plugin::LoadAll(*env.fs, plugins_dir, settings->enabled_plugins, project);
  out.plugins = std::move(loaded.enabled);
  out.errors = std::move(loaded.errors);

  for (plugin::LoadedPlugin& p : loaded.disabled) {
    // Without a path there is nothing to load from, so the record is kept as it is.
    if (p.path.empty()) {
      out.disabled_plugins.push_back(std::move(p));
      continue;
    }
    const std::string data_dir =
        base::path::Join(plugins_dir, "data", plugin::SanitizeID(p.source));
    // Loads a disabled plugin again from its folder to get its full details. If that fails, the
    // earlier record is kept and no error is added, and either way none of its skills, hooks or
    // servers are integrated.
    auto fresh = plugin::LoadFromPath(*env.fs, p.path, p.source, data_dir, false);
    out.disabled_plugins.push_back(fresh ? std::move(*fresh) : std::move(p));
  }

  // IntegrateOne adds to the other lists of `out` but not to `plugins`, so `p` stays valid during
  // the loop.
  for (plugin::LoadedPlugin& p : out.plugins) {
    for (const std::string& w : p.warnings) {
      out.errors.push_back({std::string(plugin::kErrUnsupportedManifestField), p.source, w});
    }
    PluginValues values;
    values.options = GetUserConfig(settings->plugin_configs, plugins_dir, p.source, p.manifest);
    // Has to follow the line above, as it filters the options just read.
    values.visible = WithoutSensitive(values.options, p.manifest);
    values.session_id = cfg.session_id;
    IntegrateOne(out, p, values, env.fs);
  }

  LogPluginErrors(out.errors);
  return out;
}

Integration IntegratePluginDirs(const std::vector<std::string>& dirs, std::string_view project,
                                std::shared_ptr<env::FileSystem> fs) {
  (void)project;
  Integration out;
  if (!fs) return out;
  for (const std::string& dir : dirs) {
    // A failure with one folder is recorded and the loop moves on, so one bad folder does not hide
    // the others.
    auto abs = AbsolutePath(dir);
    if (!abs) {
      out.errors.push_back(
          {std::string(plugin::kErrLoadFailed), "", "resolve path: " + abs.error().What()});
      continue;
    }
    // The folder's own name serves as the id: "/work/fmt" gives "fmt".
    const std::string id = base::path::Base(*abs);
    auto loaded = plugin::LoadFromPath(*fs, *abs, id, "", true);
    if (!loaded) {
      out.errors.push_back({std::string(plugin::kErrLoadFailed), id, loaded.error().What()});
      continue;
    }
    out.plugins.push_back(std::move(*loaded));
    // Taken after the push, because `loaded` has been moved from. The reference holds until the
    // next round adds another plugin, which may move the vector's contents.
    plugin::LoadedPlugin& p = out.plugins.back();
    for (const std::string& w : p.warnings) {
      out.errors.push_back({std::string(plugin::kErrUnsupportedManifestField), p.source, w});
    }
    // Empty values mean that options from the settings do not reach plugins given as folders.
    IntegrateOne(out, p, PluginValues{}, fs);
  }
  LogPluginErrors(out.errors);
  return out;
}

// Takes `more` by value and empties it by moving. Entries of `into` come first in the joined
// lists, so the order of the two arguments decides the order of the result.
void MergeIntegration(Integration& into, Integration more) {
  auto append = [](auto& to, auto& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  append(into.plugins, more.plugins);
  append(into.skill_loaders, more.skill_loaders);
  append(into.agent_defs, more.agent_defs);
  append(into.commands, more.commands);
  append(into.errors, more.errors);
  // For a key present in both, the entry from `more` replaces the one in `into`; lists are joined,
  // but servers are not.
  for (auto& [key, entry] : more.mcp_servers) into.mcp_servers[key] = std::move(entry);
  if (more.plugin_hooks) {
    if (!into.plugin_hooks) into.plugin_hooks.emplace();
    // Indexing creates the event when `into` does not have it yet; otherwise the new groups follow
    // the existing ones.
    for (auto& [event, groups] : *more.plugin_hooks) append((*into.plugin_hooks)[event], groups);
  }
}

command::PluginRegistry BuildCommandRegistry(const Integration& integration) {
  command::PluginRegistry registry;
  for (const PluginCommand& c : integration.commands) {
    // Commands without aliases hold nullopt, which becomes an empty list here. Commands are
    // registered in integration order, each with the whole command as its payload.
    registry.Register(command::PluginEntry{
        .qualified = c.name, .aliases = c.aliases.value_or(std::vector<std::string>{}), .payload = c});
  }
  return registry;
}

}  // namespace zedod::cli::pluginio
