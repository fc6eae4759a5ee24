/*
 * Turns the installation registry and the settings into lists of enabled and disabled plugins plus
 * errors, and one plugin folder into a loaded record. LoadAll decodes the registry, lets
 * SelectEntry pick an installation per id, hands the enabled ones to LoadFromPath, adds the
 * built-ins and checks dependencies last, over the complete enabled list. LoadFromPath needs the
 * manifest first, since its fields steer the search for component folders, hooks and MCP servers.
 * Nothing is stored between calls; results travel in the returned values.
 */
#include "plugin/load.h"

#include <set>

#include "base/path.h"
#include "base/physical_path.h"
#include "base/strconv.h"
#include "platform/os/bounded_read.h"
#include "plugin/decode.h"
#include "plugin/dependencies.h"
#include "plugin/load_mcp.h"
#include "plugin/plugin_files.h"
#include "plugin/plugin_hooks.h"

namespace zedod::plugin {
namespace {

// One installation as loading reads it from installed_plugins.json.
struct Installation {
  std::string scope;
  std::string project_path;
  std::string install_path;
};

using Registry = std::map<std::string, std::vector<Installation>>;

base::Result<Registry> DecodeRegistry(std::string_view text) {
  Registry out;
  if (decode::IsNull(text) && base::json::Valid(text)) return out;
  auto top = decode::Object(text, "InstalledPluginsFile");
  if (!top) return base::Fail(top.error());
  const std::string_view* plugins = decode::Find(*top, "plugins");
  if (plugins == nullptr || decode::IsNull(*plugins)) return out;
  if (decode::KindOf(*plugins) != "object") {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into field \"plugins\" of type "
                     "map[string][]PluginInstallationEntry",
                     decode::KindOf(*plugins)));
  }
  auto ids = decode::Object(*plugins, "map");
  if (!ids) return base::Fail(ids.error());
  for (const auto& [id, list] : *ids) {
    std::vector<Installation> entries;
    const std::string field = "plugins." + id;
    if (!decode::IsNull(list)) {
      if (decode::KindOf(list) != "array") {
        return base::Fail(base::Errorf(
            "json: cannot unmarshal {} into field \"{}\" of type []PluginInstallationEntry",
            decode::KindOf(list), field));
      }
      auto elements = base::json::ArrayElements(list);
      if (!elements) return base::Fail(elements.error());
      for (std::string_view element : *elements) {
        Installation entry;
        if (!decode::IsNull(element)) {
          auto members = decode::Object(element, "PluginInstallationEntry");
          if (!members) return base::Fail(members.error());
          if (auto st =
                  decode::String(decode::Find(*members, "scope"), field + ".scope", entry.scope);
              !st) {
            return base::Fail(st.error());
          }
          if (auto st = decode::String(decode::Find(*members, "projectPath"),
                                       field + ".projectPath", entry.project_path);
              !st) {
            return base::Fail(st.error());
          }
          if (auto st = decode::String(decode::Find(*members, "installPath"),
                                       field + ".installPath", entry.install_path);
              !st) {
            return base::Fail(st.error());
          }
        }
        entries.push_back(std::move(entry));
      }
    }
    out[id] = std::move(entries);  // a repeated id: the last wins
  }
  return out;
}

// Both sides of the lexical containment check go through this, so that they are compared in one
// form.
std::string AbsoluteClean(std::string_view path) {
  return base::path::Clean(base::AbsoluteUncleaned(path));
}

// The paths of a component field: a string, a list of strings, or an
// object whose values are paths or {"source": path}.
std::vector<std::string> ComponentPaths(const base::json::RawJson& raw) {
  std::vector<std::string> out;
  if (raw.empty()) return out;
  const std::string_view text = raw.text;
  const std::string_view kind = decode::KindOf(text);
  if (kind == "string") {
    std::string s;
    if (decode::String(&text, "path", s)) out.push_back(std::move(s));
  } else if (kind == "array") {
    std::vector<std::string> list;
    // A list counts as a whole: when StringList fails, none of its paths is kept. In an object a
    // member of another shape is skipped and the rest stay, so {"a":"./x","c":3} gives ./x.
    if (decode::StringList(&text, "paths", list)) out = std::move(list);
  } else if (kind == "object") {
    auto members = decode::Object(text, "map");
    if (!members) return out;
    for (const auto& [name, value] : *members) {
      std::string s;
      if (decode::KindOf(value) == "string") {
        if (decode::String(&value, name, s)) out.push_back(std::move(s));
      } else if (decode::KindOf(value) == "object") {
        auto inner = decode::Object(value, "map");
        if (!inner) continue;
        const std::string_view* source = decode::FindExact(*inner, "source");
        if (source != nullptr && decode::KindOf(*source) == "string" &&
            decode::String(source, "source", s)) {
          out.push_back(std::move(s));
        }
      }
    }
  }
  return out;
}

// Compares path texts, and the first occurrence keeps its place. For a plugin in /w/p, ./commands
// from the manifest arrives as /w/p/commands and matches the default folder already listed.
void AppendUnique(std::vector<std::string>& list, std::string path) {
  for (const auto& have : list) {
    if (have == path) return;
  }
  list.push_back(std::move(path));
}

}  // namespace

int ScopePriority(std::string_view scope) {
  if (scope == "managed") return 4;
  if (scope == "local") return 3;
  if (scope == "project") return 2;
  if (scope == "user") return 1;
  return 0;
}

// Project paths are compared as text, without cleaning, so /here/ and /here are different
// projects. Scopes other than local and project ignore a recorded path.
bool EntryApplies(std::string_view scope, std::string_view entry_project,
                  std::string_view current) {
  if (scope != "local" && scope != "project") return true;
  return entry_project.empty() || entry_project == current;
}

// Checks the cleaned text first and then, if the target resolves, the path with its links
// followed. With base /w/p, sub/../../p2 cleans to /w/p2 and fails the first check; a link out
// that leads to /w/outside passes it as /w/p/out and fails the second. The base itself passes, so
// an empty rel returns it, and callers that need a real name must test for empty themselves.
base::Result<std::string> ValidatePathWithinBase(std::string_view base, std::string_view rel) {
  const std::string target = AbsoluteClean(base::path::Join(base, rel));
  const std::string abs_base = AbsoluteClean(base);
  if (!PathWithin(target, abs_base)) {
    return base::Fail(base::Errorf("path traversal detected: {} escapes {}", base::Quote(rel),
                                   base::Quote(base)));
  }
  if (std::optional<std::string> real_target = RealPathOf(target)) {
    // Below the base as written means below its real path too (a resolved
    // path holds no link); only otherwise resolve the base.
    if (!PathWithin(*real_target, abs_base) &&
        !PathWithin(*real_target, RealPathOf(abs_base).value_or(abs_base))) {
      return base::Fail(base::Errorf("symlink escape detected: {} -> {} escapes {}",
                                     base::Quote(rel), base::Quote(*real_target),
                                     base::Quote(base)));
    }
  }
  return target;
}

base::Result<LoadedPlugin> LoadFromPath(env::FileSystem& fs, std::string_view plugin_dir,
                                        std::string_view id, std::string_view data_dir,
                                        bool enabled) {
  // The manifest is read through this wrapper. A plugin.json that links out of the folder then
  // counts as absent, and the name comes from the id.
  PluginFileSystem guarded(fs, std::string(plugin_dir));
  auto manifest = LoadManifest(guarded, plugin_dir, ParseIdentifier(id).name);
  if (!manifest) return base::Fail(manifest.error());

  LoadedPlugin p;
  p.manifest = std::move(*manifest);
  p.source = std::string(id);
  p.path = std::string(plugin_dir);
  p.data_path = std::string(data_dir);
  p.enabled = enabled;

  struct Component {
    std::string_view name;
    const base::json::RawJson* field;
    std::vector<std::string>* paths;
  };
  // The table points into p, so p must not be moved or replaced while the loop below runs.
  const Component components[] = {
      {"commands", &p.manifest.commands, &p.commands_paths},
      {"agents", &p.manifest.agents, &p.agents_paths},
      {"skills", &p.manifest.skills, &p.skills_paths},
  };
  for (const Component& c : components) {
    // The default folder, when it is a folder that stays inside the plugin.
    const std::string dflt = base::path::Join(plugin_dir, c.name);
    // A missing folder or a plain file of that name is passed over silently; a folder that leads
    // outside gives a warning, and the load goes on.
    if (auto info = fs.Stat(dflt); info && info->is_dir) {
      if (auto inside = ValidatePathWithinBase(plugin_dir, c.name); inside) {
        c.paths->push_back(dflt);
      } else {
        p.warnings.push_back(
            fmt::format("default {} folder skipped: {}", c.name, inside.error().What()));
      }
    }
    for (const std::string& rel : ComponentPaths(*c.field)) {
      if (rel.empty()) continue;
      // A path that does not exist is kept too, since ValidatePathWithinBase accepts it.
      if (auto path = ValidatePathWithinBase(plugin_dir, rel)) AppendUnique(*c.paths, *path);
    }
  }

  auto hooks = LoadPluginHooks(fs, plugin_dir, p.manifest.hooks, p.warnings);
  // Hooks that do not load fail the whole plugin. The prefix tells this cause from a manifest
  // error, which is returned without one.
  if (!hooks) return base::Fail(base::Wrap(hooks.error(), "hooks"));
  p.hooks_config = std::move(*hooks);
  if (p.hooks_config) {
    for (auto& w : ApplyMatcherRewrite(&*p.hooks_config)) p.warnings.push_back(std::move(w));
  }

  LoadPluginMCPServers(fs, plugin_dir, p.manifest.mcp_servers, p.mcp_servers, p.warnings);

  for (auto& w : p.manifest.UnsupportedFieldWarnings()) p.warnings.push_back(std::move(w));
  return p;
}

LoadResult LoadAll(env::FileSystem& fs, std::string_view plugins_dir,
                   const std::map<std::string, bool>& enabled_plugins,
                   std::string_view project_path) {
  LoadResult result;
  // The registry is read past the file-system seam, as every state file is:
  // a FIFO or a link to a device in its place must not stop the start.
  auto bytes = platform::os::ReadRegularFile(
      base::path::Join(plugins_dir, "installed_plugins.json"), platform::os::kMaxStateFileBytes);
  // A registry that does not exist is no error, while another read failure is reported. Both cases
  // return here, before the built-ins are added.
  if (!bytes) {
    if (!base::Is(bytes.error(), platform::os::kErrNoSuchFile)) {
      result.errors.push_back(
          {.type = std::string(kErrLoadFailed), .plugin_id = "", .message = bytes.error().What()});
    }
    return result;
  }
  auto registry = DecodeRegistry(*bytes);
  if (!registry) {
    result.errors.push_back(
        {.type = std::string(kErrLoadFailed),
         .plugin_id = "",
         .message = "parse installed_plugins.json: " + registry.error().What()});
    return result;
  }

  for (const auto& [id, entries] : *registry) {
    const Installation* entry = SelectEntry(entries, project_path);
    // No installation applies, for instance because the scope is unknown or the entry belongs to
    // another project. The plugin then appears in neither list and causes no error.
    if (entry == nullptr) continue;
    auto on = enabled_plugins.find(id);
    // An id that is missing from the settings counts as off. The folder of such a plugin is not
    // read, so a broken one gives no error while it is off.
    if (on == enabled_plugins.end() || !on->second) {
      LoadedPlugin off;
      off.source = id;
      off.path = entry->install_path;
      result.disabled.push_back(std::move(off));
      continue;
    }
    const std::string data_dir = base::path::Join(plugins_dir, "data", SanitizeID(id));
    auto loaded = LoadFromPath(fs, entry->install_path, id, data_dir, true);
    if (!loaded) {
      result.errors.push_back(
          {.type = std::string(kErrLoadFailed), .plugin_id = id, .message = loaded.error().What()});
      continue;
    }
    result.enabled.push_back(std::move(*loaded));
  }

  // Built-ins have no folder here, so path stays empty and LoadFromPath is not involved. A setting
  // under the full id wins over default_enabled: a default of true with a setting of false ends in
  // disabled.
  for (const BuiltinPluginDefinition& def : GetBuiltinPlugins()) {
    LoadedPlugin b;
    b.source = FormatIdentifier(def.name, kBuiltinMarketplace);
    b.manifest.name = def.name;
    b.manifest.version = def.version;
    b.manifest.description = def.description;
    auto on = enabled_plugins.find(b.source);
    b.enabled = on != enabled_plugins.end() ? on->second : def.default_enabled;
    (b.enabled ? result.enabled : result.disabled).push_back(std::move(b));
  }

  // Plugins reach this point with enabled set, so a cleared flag below is the work of
  // VerifyDependencies; the returned set just decides whether the lists need splitting. The call
  // follows the built-ins so that it sees them too.
  const std::set<std::string> unmet = VerifyDependencies(result.enabled);
  if (!unmet.empty()) {
    std::vector<LoadedPlugin> kept;
    for (LoadedPlugin& p : result.enabled) {
      if (p.enabled) {
        kept.push_back(std::move(p));
        continue;
      }
      result.errors.push_back({.type = std::string(kErrDependencyMissing),
                               .plugin_id = p.source,
                               .message = "disabled due to unsatisfied dependencies"});
      result.disabled.push_back(std::move(p));
    }
    result.enabled = std::move(kept);
  }
  return result;
}

}  // namespace zedod::plugin
