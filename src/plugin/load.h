// Plugin loading: from the installed-plugins registry and the merged
// `enabledPlugins` setting to the plugins of the current project (LoadAll),
// and from one plugin folder to a LoadedPlugin (LoadFromPath), with the path
// check that keeps every path a plugin names inside its folder.
//
// Called by the session's plugin integration at start and on every reload,
// and for folders given on the command line; by the installer and the plugin
// manager. No state between calls; any thread. Plugin files are read through
// ReadPluginFile (plugin_files.h): nothing outside the plugin's folder, no
// FIFO or device, nothing larger than kMaxPluginTextBytes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "env/file_system.h"
#include "plugin/errors.h"
#include "plugin/loaded.h"

namespace zedod::plugin {

struct LoadResult {
  std::vector<LoadedPlugin> enabled;
  // Disabled plugins carry only source and path, except those disabled for
  // their dependencies, which keep everything that was loaded.
  std::vector<LoadedPlugin> disabled;
  std::vector<PluginError> errors;
};

// LoadAll reads <plugins_dir>/installed_plugins.json through `fs`, picks each
// plugin's installation for `project_path` (SelectEntry), loads those that
// `enabled_plugins` maps to true with LoadFromPath (data folder
// <plugins_dir>/data/<SanitizeID(id)>), adds the built-in plugins and
// disables the plugins whose dependencies are not met. It never fails as a
// whole: an unreadable registry gives an empty result; a registry that does
// not decode gives only the error {"load-failed", "", "parse
// installed_plugins.json: ..."}; a plugin that does not load gives
// {"load-failed", id, its error text} and appears in neither list; a plugin
// disabled for its dependencies gives {"dependency-missing", id, "disabled
// due to unsatisfied dependencies"}. Registry plugins come in id order, then
// the built-ins; plugins disabled for their dependencies come last.
LoadResult LoadAll(env::FileSystem& fs, std::string_view plugins_dir,
                   const std::map<std::string, bool>& enabled_plugins,
                   std::string_view project_path);

// LoadFromPath reads the plugin in `plugin_dir` under the id `id`: its
// manifest (default name: the id's name part), the command, agent and skill
// folders (the default ones, then the manifest's, inside the folder, without
// repeats), its hooks (matchers rewritten, see plugin_hooks.h) and its MCP
// servers (.mcp.json, then the manifest's `mcpServers`). Problems that leave
// the plugin usable become `warnings`. Fails with the manifest's error
// unchanged, or "hooks: <cause>" when the hooks do not load.
base::Result<LoadedPlugin> LoadFromPath(env::FileSystem& fs, std::string_view plugin_dir,
                                        std::string_view id, std::string_view data_dir,
                                        bool enabled);

// The absolute, cleaned join of `base` and `rel` (an absolute `rel` is joined
// under `base` too), which must lie inside `base` lexically and, when it
// exists, after its links are followed. Errors: "resolve path: ...",
// "resolve base: ...", "path traversal detected: <q rel> escapes <q base>",
// "symlink escape detected: <q rel> -> <q real> escapes <q base>". Returns
// the joined path, not the resolved one. A path that does not exist passes.
base::Result<std::string> ValidatePathWithinBase(std::string_view base, std::string_view rel);

// Scope priority: managed 4, local 3, project 2, user 1, anything else 0
// (never chosen).
int ScopePriority(std::string_view scope);

// Whether an installation of `scope` recorded for `entry_project` applies to
// the project `current`: local and project entries with a project path apply
// only to exactly that path; the others always.
bool EntryApplies(std::string_view scope, std::string_view entry_project, std::string_view current);

// The installation that applies to `project_path`: the highest scope
// priority among the applicable entries, the first of equal ones; nullptr
// when none applies. Entry is any record with `scope` and `project_path`.
template <class Entry>
const Entry* SelectEntry(const std::vector<Entry>& entries, std::string_view project_path) {
  const Entry* best = nullptr;
  int best_priority = 0;
  for (const Entry& e : entries) {
    const int priority = ScopePriority(e.scope);
    if (priority == 0 || !EntryApplies(e.scope, e.project_path, project_path)) continue;
    if (priority > best_priority) {
      best = &e;
      best_priority = priority;
    }
  }
  return best;
}

}  // namespace zedod::plugin
