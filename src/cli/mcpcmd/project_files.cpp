// remove's reach into the project's own MCP files (.mcp.json,
// .zedod/mcp.json, .ziruva/mcp.json from the project root down to the
// working folder), so that a server `list` shows from them can be removed.
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/mcpcmd/commands.h"
#include "cli/mcpio/load.h"
#include "config/settings_file.h"

namespace zedod::cli::mcpcmd {

base::Result<std::vector<std::string>> RemoveFromProjectFiles(const Session& s,
                                                              const std::string& name) {
  std::vector<std::string> removed;
  if (s.cwd.empty()) return removed;
  namespace json = base::json;
  const std::vector<std::string> dirs = mcpio::WalkUpToProjectRoot(s.cwd);
  // From the project root down, as the files are read.
  for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) {
    for (const char* rel : {".mcp.json", ".zedod/mcp.json", ".ziruva/mcp.json"}) {
      const std::string path = (std::filesystem::path(*dir) / rel).string();
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      bool hit = false;
      auto st = config::EditSettingsFile(
          s.env, path,
          [&](json::Json& root) -> base::Result<bool> {
            // The wrapped form keeps its servers under "mcpServers"; the
            // flat form is the map itself.
            json::Json* servers = &root;
            if (auto it = root.find("mcpServers"); it != root.end() && it->is_object()) {
              servers = &*it;
            }
            hit = servers->erase(name) > 0;
            return hit;
          },
          config::SettingsEditOptions{.wrap_write_errors = false, .blank_is_empty = true});
      if (!st) return base::Fail(st.error());
      if (hit) removed.push_back(path);
    }
  }
  return removed;
}

}  // namespace zedod::cli::mcpcmd
