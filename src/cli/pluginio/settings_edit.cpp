/*
 * Maps a scope to its settings file and changes that file through small callbacks given to
 * config::EditSettingsFile. A callback receives the parsed root, edits it in place and answers
 * true to have it written or false to leave the file alone. The two Find functions share
 * FindScope, which only reads, so their answer may be out of date by the time a later edit runs.
 * Edits differ mainly in their options: some report an unusable file as an error, while the
 * clean-up calls skip it.
 */
#include "cli/pluginio/settings_edit.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/path.h"
#include "config/settings_file.h"
#include "config/settings_read.h"

namespace zedod::cli::pluginio {
namespace {

namespace json = base::json;

constexpr std::string_view kMCPServersKey = "mcpServers";
constexpr std::string_view kEnabledPluginsKey = "enabledPlugins";
constexpr std::string_view kDisabledMCPKey = "disabledMcpServers";
// The order is the precedence: an id listed in both the local and the user file is reported as
// "local".
constexpr std::string_view kScopeOrder[] = {"local", "project", "user"};

// The scope's file as an object; std::nullopt when it is missing, unreadable
// or not a JSON object.
std::optional<json::Json> ReadScopeObject(const config::Env& env, std::string_view scope,
                                          std::string_view project) {
  auto bytes = config::ReadSettingsFile(SettingsPathForScope(env, scope, project));
  if (!bytes) return std::nullopt;
  auto parsed = json::Parse(*bytes);
  // Valid JSON such as [] is turned away too, so the predicates can look up keys without checking
  // the root's type.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The first scope whose object passes `holds`; "user" when none does.
template <class Pred>
std::string FindScope(const config::Env& env, std::string_view project, Pred holds) {
  for (const std::string_view scope : kScopeOrder) {
    auto root = ReadScopeObject(env, scope, project);
    if (root && holds(*root)) return std::string(scope);
  }
  // A real match in the user file gives the same answer, so callers cannot tell the two apart.
  return "user";
}

// Leaves skip_unusable at its default, so that an unusable file reaches the caller as an error.
config::SettingsEditOptions StrictEdit() {
  config::SettingsEditOptions options;
  options.blank_is_empty = true;
  return options;
}

}  // namespace

std::string SettingsPathForScope(const config::Env& env, std::string_view scope,
                                 std::string_view project) {
  if (scope == "local") return base::path::Join(project, ".zedod/settings.local.json");
  if (scope == "project") return base::path::Join(project, ".zedod/settings.json");
  // Reached for "user" and for unknown text alike; a misspelt scope is not refused here but leads
  // to the user's file.
  if (env.home_dir.empty()) return ".zedod/settings.json";
  return base::path::Join(env.home_dir, ".zedod/settings.json");
}

// One callback serves both storing and removing. The text is parsed before the file is touched, so
// bad JSON returns with nothing opened or changed.
base::Result<bool> SetMCPServerInSettings(const config::Env& env, std::string_view name,
                                          const std::optional<std::string>& server_json,
                                          std::string_view scope, std::string_view project) {
  // Empty means remove. The text "null" still fills it with a JSON null, which is stored like any
  // other value.
  std::optional<json::Json> value;
  if (server_json) {
    auto parsed = json::Parse(*server_json);
    if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid mcp server JSON"));
    value = std::move(*parsed);
  }
  const std::string path = SettingsPathForScope(env, scope, project);
  // Nothing to remove from a file that is not there; its folder is not made.
  if (!value && env.fs && !env.fs->Stat(path)) return false;
  // Set inside the callback and returned only once the edit has succeeded.
  bool existed = false;
  config::SettingsEditOptions options;
  options.blank_is_empty = true;
  auto st = config::EditSettingsFile(
      env, path,
      [&](json::Json& root) -> base::Result<bool> {
        // Starts from an empty object, so storing replaces an mcpServers of another type, while
        // removing finds no name in it and leaves it as it is.
        json::Json servers = json::Json::object();
        if (auto it = root.find(kMCPServersKey); it != root.end() && it->is_object()) {
          servers = *it;
        }
        const std::string key(name);
        existed = servers.contains(key);
        if (value) {
          servers[key] = *value;
        } else if (existed) {
          servers.erase(key);
        } else {
          return false;  // nothing to remove
        }
        // Removing "a" from {"mcpServers":{"a":{}}} therefore leaves {} and not an empty
        // mcpServers object.
        if (servers.empty()) {
          root.erase(std::string(kMCPServersKey));
        } else {
          root[std::string(kMCPServersKey)] = std::move(servers);
        }
        return true;
      },
      options);
  if (!st) return base::Fail(st.error());
  return existed;
}

base::Result<std::vector<std::string>> ClearMCPServersInSettings(const config::Env& env,
                                                                 std::string_view scope,
                                                                 std::string_view project) {
  std::vector<std::string> names;
  config::SettingsEditOptions options;
  options.skip_unusable = true;
  options.blank_is_empty = true;
  auto st = config::EditSettingsFile(
      env, SettingsPathForScope(env, scope, project),
      [&](json::Json& root) -> base::Result<bool> {
        auto it = root.find(kMCPServersKey);
        if (it == root.end() || !it->is_object() || it->empty()) return false;
        // Names are collected before the erase, which invalidates the iterator.
        for (const auto& [key, _] : it->items()) names.push_back(key);
        root.erase(it);
        return true;
      },
      options);
  if (!st) return base::Fail(st.error());
  return names;
}

std::string FindPluginScope(const config::Env& env, std::string_view id, std::string_view project) {
  return FindScope(env, project, [&](const json::Json& root) {
    auto it = root.find(kEnabledPluginsKey);
    // Only the key counts: {"a@m":false} matches, because a plugin that is switched off is still
    // listed in that scope.
    return it != root.end() && it->is_object() && it->contains(std::string(id));
  });
}

base::Status EnablePluginInSettings(const config::Env& env, std::string_view id, bool on,
                                    std::string_view scope, std::string_view project) {
  return config::EditSettingsFile(
      env, SettingsPathForScope(env, scope, project),
      [&](json::Json& root) -> base::Result<bool> {
        // Indexing adds a null when the key is missing, so the check on the next line handles a
        // missing key and a wrong type in one go.
        auto& plugins = root[std::string(kEnabledPluginsKey)];
        if (!plugins.is_object()) plugins = json::Json::object();
        plugins[std::string(id)] = on;
        return true;
      },
      StrictEdit());
}

base::Status RemovePluginFromSettings(const config::Env& env, std::string_view id,
                                      std::string_view scope, std::string_view project) {
  const std::string path = SettingsPathForScope(env, scope, project);
  // Nothing to remove from a file that is not there; its folder is not made.
  if (env.fs && !env.fs->Stat(path)) return base::Ok();
  return config::EditSettingsFile(
      env, path,
      [&](json::Json& root) -> base::Result<bool> {
        auto it = root.find(kEnabledPluginsKey);
        if (it == root.end() || !it->is_object() || !it->contains(std::string(id))) return false;
        it->erase(std::string(id));
        // The iterator is still valid here, since only the object it points to was changed, not
        // the root.
        if (it->empty()) root.erase(it);
        return true;
      },
      StrictEdit());
}

void CleanMarketplaceFromSettings(const config::Env& env, std::string_view name,
                                  std::string_view scope, std::string_view project) {
  const std::string path = SettingsPathForScope(env, scope, project);
  if (env.fs && !env.fs->Stat(path)) return;
  config::SettingsEditOptions options;
  options.skip_unusable = true;
  // The "@" ties the match to the whole marketplace name: "tools" matches fmt@tools but not
  // fmt@mytools.
  const std::string suffix = "@" + std::string(name);
  (void)config::EditSettingsFile(
      env, path,
      [&](json::Json& root) -> base::Result<bool> {
        bool changed = false;
        if (auto it = root.find(kEnabledPluginsKey); it != root.end() && it->is_object()) {
          for (auto entry = it->begin(); entry != it->end();) {
            if (entry.key().ends_with(suffix)) {
              // erase returns the next entry, so the loop advances by hand only when it keeps one.
              entry = it->erase(entry);
              changed = true;
            } else {
              ++entry;
            }
          }
          // Drops the object only if this call emptied it; one that was already empty does not
          // cause a write.
          if (changed && it->empty()) root.erase(it);
        }
        if (auto it = root.find("extraKnownMarketplaces");
            it != root.end() && it->is_object() && it->contains(std::string(name))) {
          it->erase(std::string(name));
          if (it->empty()) root.erase(it);
          changed = true;
        }
        // Both clean-ups share one edit, so the file is written at most once.
        return changed;
      },
      options);
}

base::Status SetMCPServerDisabled(const config::Env& env, std::string_view name, bool disabled,
                                  std::string_view scope, std::string_view project) {
  return config::EditSettingsFile(
      env, SettingsPathForScope(env, scope, project),
      [&](json::Json& root) -> base::Result<bool> {
        // The list is rebuilt instead of patched: ["a",1,"a","b"] becomes a, b. Disabling "c" then
        // stores a, b, c, and enabling "a" instead stores b. A value that is not an array counts
        // as an empty list.
        std::vector<std::string> names;
        if (auto it = root.find(kDisabledMCPKey); it != root.end() && it->is_array()) {
          for (const auto& item : *it) {
            if (!item.is_string()) continue;
            auto text = item.get<std::string>();
            if (std::find(names.begin(), names.end(), text) == names.end()) {
              names.push_back(std::move(text));
            }
          }
        }
        const auto at = std::find(names.begin(), names.end(), name);
        if (disabled && at == names.end()) names.emplace_back(name);
        // One erase is enough, because duplicates were folded while the list was built.
        if (!disabled && at != names.end()) names.erase(at);
        if (names.empty()) {
          root.erase(std::string(kDisabledMCPKey));
        } else {
          root[std::string(kDisabledMCPKey)] = names;
        }
        return true;
      },
      StrictEdit());
}

// Looks only at the disabled lists: a server that is merely defined under mcpServers in the local
// file still gives "user".
std::string FindMCPServerScope(const config::Env& env, std::string_view name,
                               std::string_view project) {
  return FindScope(env, project, [&](const json::Json& root) {
    auto it = root.find(kDisabledMCPKey);
    if (it == root.end() || !it->is_array()) return false;
    return std::any_of(it->begin(), it->end(), [&](const json::Json& item) {
      // The type test comes first, so elements that are not text are passed over and never read as
      // strings.
      return item.is_string() && item.get_ref<const std::string&>() == name;
    });
  });
}

}  // namespace zedod::cli::pluginio
