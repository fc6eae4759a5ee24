// list, install, uninstall, update, enable and disable: the installed-plugins
// record and the `enabledPlugins` key of one settings file per scope.
#include "cli/plugincmd/commands.h"
#include "cli/pluginio/install.h"
#include "cli/pluginio/registry.h"
#include "cli/pluginio/settings_edit.h"

namespace zedod::cli::plugincmd {
namespace {

std::string ScopedUsage(std::string_view command) {
  return "Usage: zedod plugin " + std::string(command) +
         " [--scope user|project|local] <name[@marketplace]>\n";
}

// The id and scope of install, uninstall, enable and disable, a bare name
// standing for the installed id it names; nullopt after a complaint.
struct Target {
  std::string id;
  std::optional<std::string> scope;
};
std::optional<Target> ReadTarget(const Session& s, std::span<const std::string> args,
                                 std::string_view command, bool installed = true) {
  auto parsed = ParseScoped(s, args);
  if (!parsed) return std::nullopt;
  if (parsed->positional.empty()) {
    s.Complain(ScopedUsage(command));
    return std::nullopt;
  }
  // An install finds a bare name in the marketplaces instead.
  if (!installed) return Target{.id = parsed->positional[0], .scope = parsed->scope};
  auto record = pluginio::LoadInstalledPlugins(s.store.dir);
  if (!record) {
    s.Fail(Message(record.error().What()));
    return std::nullopt;
  }
  auto id = pluginio::ResolveInstalledId(*record, parsed->positional[0]);
  if (!id) {
    s.Fail(Message(id.error().What()));
    return std::nullopt;
  }
  return Target{.id = std::move(*id), .scope = parsed->scope};
}

// The plugin an install asked for and the dependencies it brought in.
std::vector<std::string> InstalledClosure(const pluginio::InstallOutcome& installed) {
  std::vector<std::string> ids = installed.dependencies;
  ids.push_back(installed.id);
  return ids;
}

}  // namespace

int List(const Session& s) {
  auto record = pluginio::LoadInstalledPlugins(s.store.dir);
  if (!record) return s.Fail(Message(record.error().What()));
  if (record->plugins.empty()) {
    s.out("No plugins installed.\n");
    return 0;
  }
  std::string text;
  for (const auto& [id, entries] : record->plugins) {
    for (const auto& e : entries) {
      text += "  " + SanitizeLine(id) + "  v" + SanitizeLine(e.version) + "  [" +
              SanitizeLine(e.scope) + "] installed\n";
    }
  }
  s.out(text);
  return 0;
}

int Install(const Session& s, std::span<const std::string> args) {
  auto target = ReadTarget(s, args, "install", false);
  if (!target) return 1;
  const std::string scope = target->scope.value_or("user");
  auto installed = pluginio::Install(s.ctx, s.store, target->id, scope, s.cwd);
  if (!installed) return s.Fail(Message(installed.error().What()));
  // The plugin is installed whatever happens next; a settings file that
  // cannot take the switch leaves it off, and the user must hear so. The
  // dependencies it brought in are switched on with it, or it could not run.
  for (const std::string& id : InstalledClosure(*installed)) {
    if (auto st = pluginio::EnablePluginInSettings(s.store.env, id, true, scope, s.cwd); !st) {
      return s.Fail("installed " + SanitizeLine(installed->id) + " but could not enable " +
                    (id == installed->id ? std::string("it") : SanitizeLine(id)) + ": " +
                    Message(st.error().What()));
    }
  }
  std::string text = "Installed " + SanitizeLine(installed->id) + "\n";
  if (!installed->dependencies.empty()) {
    std::string listed;
    for (const auto& id : installed->dependencies) {
      listed += (listed.empty() ? "" : ", ") + SanitizeLine(id);
    }
    text += "Installed and enabled its dependencies: " + listed + "\n";
  }
  if (scope == "local") {
    text += "Note: consider adding .zedod/settings.local.json to your .gitignore.\n";
  }
  s.out(text);
  return 0;
}

int Uninstall(const Session& s, std::span<const std::string> args) {
  auto target = ReadTarget(s, args, "uninstall");
  if (!target) return 1;
  const std::string scope = target->scope.value_or("user");
  std::string project = s.cwd;
  if (scope == "user") {
    // A user-scope installation belongs to no folder: it is found from any.
    project.clear();
    if (auto record = pluginio::LoadInstalledPlugins(s.store.dir); record) {
      if (auto it = record->plugins.find(target->id); it != record->plugins.end()) {
        for (const auto& e : it->second) {
          if (e.scope == "user") {
            project = e.project_path;
            break;
          }
        }
      }
    }
  }
  if (auto st = pluginio::Uninstall(s.store, target->id, scope, project, true); !st) {
    return s.Fail(Message(st.error().What()));
  }
  (void)pluginio::RemovePluginFromSettings(s.store.env, target->id, scope, s.cwd);
  s.out("Uninstalled " + SanitizeLine(target->id) + "\n");
  return 0;
}

int Update(const Session& s, std::span<const std::string> args) {
  auto parsed = ParseScoped(s, args);
  if (!parsed) return 1;
  auto record = pluginio::LoadInstalledPlugins(s.store.dir);
  if (!record) return s.Fail(Message(record.error().What()));

  if (parsed->positional.empty()) {
    // Every installation of every plugin; a scope option is ignored here.
    for (const auto& [id, entries] : record->plugins) {
      for (const auto& e : entries) {
        s.out("Updating " + SanitizeLine(id) + " [" + SanitizeLine(e.scope) + "]...\n");
        auto result = pluginio::Update(s.ctx, s.store, id, e.scope, e.project_path);
        if (!result) {
          s.err("  Error: " + Message(result.error().What()) + "\n");
        } else if (result->changed) {
          s.out("  Updated to " + SanitizeLine(result->new_version) + "\n");
        } else {
          s.out("  Already at latest version (" + SanitizeLine(result->new_version) + ")\n");
        }
      }
    }
    s.out("Done.\n");
    return 0;
  }

  auto resolved = pluginio::ResolveInstalledId(*record, parsed->positional[0]);
  if (!resolved) return s.Fail(Message(resolved.error().What()));
  const std::string& id = *resolved;
  auto it = record->plugins.find(id);
  if (it == record->plugins.end()) {
    return s.Complain("Error: plugin " + SanitizeLine(id) + " is not installed\n");
  }
  bool matched = false;
  for (const auto& e : it->second) {
    if (parsed->scope && e.scope != *parsed->scope) continue;
    matched = true;
    const std::string where = SanitizeLine(id) + " [" + SanitizeLine(e.scope) + "]";
    auto result = pluginio::Update(s.ctx, s.store, id, e.scope, e.project_path);
    if (!result) {
      s.err("Error updating " + where + ": " + Message(result.error().What()) + "\n");
    } else if (result->changed) {
      s.out("Updated " + where + " to " + SanitizeLine(result->new_version) + "\n");
    } else {
      s.out(where + " already at latest (" + SanitizeLine(result->new_version) + ")\n");
    }
  }
  if (!matched) {
    return s.Complain("Error: plugin " + SanitizeLine(id) + " is not installed in " +
                      parsed->scope.value_or("") + " scope\n");
  }
  return 0;
}

int Enable(const Session& s, std::span<const std::string> args, bool on) {
  auto target = ReadTarget(s, args, on ? "enable" : "disable");
  if (!target) return 1;
  const std::string scope =
      target->scope ? *target->scope : pluginio::FindPluginScope(s.store.env, target->id, s.cwd);
  // A settings file that cannot be read or is not an object stays as it was;
  // saying the plugin changed then would be false.
  if (auto st = pluginio::EnablePluginInSettings(s.store.env, target->id, on, scope, s.cwd); !st) {
    return s.Fail(Message(st.error().What()));
  }
  s.out((on ? "Enabled " : "Disabled ") + SanitizeLine(target->id) + "\n");
  return 0;
}

}  // namespace zedod::cli::plugincmd
