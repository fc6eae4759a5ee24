#include "cli/pluginio/settings_edit.h"

#include <optional>

#include "base/json.h"
#include "base/path.h"
#include "config/settings_file.h"

namespace zedod::cli::pluginio {
namespace {

namespace json = base::json;

constexpr std::string_view kMCPServersKey = "mcpServers";

}  // namespace

std::string SettingsPathForScope(const config::Env& env, std::string_view scope,
                                 std::string_view project) {
  if (scope == "local") return base::path::Join(project, ".zedod/settings.local.json");
  if (scope == "project") return base::path::Join(project, ".zedod/settings.json");
  if (env.home_dir.empty()) return ".zedod/settings.json";
  return base::path::Join(env.home_dir, ".zedod/settings.json");
}

base::Result<bool> SetMCPServerInSettings(const config::Env& env, std::string_view name,
                                          const std::optional<std::string>& server_json,
                                          std::string_view scope, std::string_view project) {
  std::optional<json::Json> value;
  if (server_json) {
    auto parsed = json::Parse(*server_json);
    if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid mcp server JSON"));
    value = std::move(*parsed);
  }
  const std::string path = SettingsPathForScope(env, scope, project);
  // Nothing to remove from a file that is not there; its folder is not made.
  if (!value && env.fs && !env.fs->Stat(path)) return false;
  bool existed = false;
  config::SettingsEditOptions options;
  options.blank_is_empty = true;
  auto st = config::EditSettingsFile(
      env, path,
      [&](json::Json& root) -> base::Result<bool> {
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
        for (const auto& [key, _] : it->items()) names.push_back(key);
        root.erase(it);
        return true;
      },
      options);
  if (!st) return base::Fail(st.error());
  return names;
}

}  // namespace zedod::cli::pluginio
