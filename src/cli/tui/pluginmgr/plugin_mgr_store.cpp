// The plugin manager's disk side (see plugin_mgr_store.h).
#include "cli/tui/pluginmgr/plugin_mgr_store.h"

#include <date/date.h>

#include <sstream>
#include <utility>

#include "cli/pluginio/install.h"
#include "cli/pluginio/maintenance.h"
#include "cli/pluginio/registry.h"
#include "cli/pluginio/settings_edit.h"
#include "plugin/load.h"
#include "plugin/manifest.h"

namespace zedod::cli::tui::core {

namespace {

// The installation of `id` that applies to `project`; none without one.
const pluginio::PluginInstallationEntry* PluginMgrApplicable(
    const pluginio::InstalledPluginsFile& installed, const std::string& id,
    std::string_view project) {
  // The result is a pointer, not a copy, so callers keep `installed` alive while they read the
  // entry and copy out what must outlast it.
  auto it = installed.plugins.find(id);
  if (it == installed.plugins.end()) return nullptr;
  return plugin::SelectEntry(it->second, project);
}

bool PluginMgrEndsWith(std::string_view s, std::string_view suffix) {
  // The length test comes first: with a shorter `s` the subtraction would wrap around and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Tries the numeric-offset form, then the literal Z form, and falls back to the text itself.
// "2025-03-07T23:30:00-05:00" gives "3/7/2025": the fields are read as local time, so the date
// does not move to the 8th, as a conversion to UTC would make it.
std::string FormatMarketplaceDate(std::string_view text) {
  if (text.empty()) return {};
  const std::string s(text);
  for (const char* fmt : {"%FT%T%Ez", "%FT%TZ"}) {
    std::istringstream in(s);
    date::local_time<std::chrono::nanoseconds> t;
    std::chrono::minutes offset{0};
    // The calendar date as written: the offset only tells the zone.
    if (std::string(fmt) == "%FT%TZ") {
      in >> date::parse(fmt, t);
    } else {
      in >> date::parse(fmt, t, offset);
    }
    // Text left over after a match counts as a mismatch, so "2025-03-07T10:00:00Z x" comes back
    // unchanged instead of cut down to a date.
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) continue;
    const date::year_month_day ymd{date::floor<date::days>(t)};
    return std::to_string(static_cast<unsigned>(ymd.month())) + "/" +
           std::to_string(static_cast<unsigned>(ymd.day())) + "/" +
           std::to_string(static_cast<int>(ymd.year()));
  }
  return s;
}

// A git source with no url shows its path. A kind not tested for here shows the first non-empty
// field of repo, url and path, or the kind's own name if all three are empty.
std::string MarketplaceSourceText(const plugin::MarketplaceSource& s) {
  if (s.source == plugin::kSourceGitHub) return s.repo;
  if (s.source == plugin::kSourceGit || s.source == plugin::kSourceGitSubdir) {
    return !s.url.empty() ? s.url : s.path;
  }
  if (s.source == "file" || s.source == plugin::kSourceDirectory) return s.path;
  for (const std::string* v : {&s.repo, &s.url, &s.path}) {
    if (!v->empty()) return *v;
  }
  return s.source;
}

PluginManagerStore::PluginManagerStore(pluginio::PluginStore store, base::Context parent,
                                       std::chrono::milliseconds limit, const base::Clock* clock)
    : store_(std::move(store)), parent_(std::move(parent)), limit_(limit), clock_(clock) {}

// Although const, this writes to disk when at least one plugin is flagged. The list is read before
// it is stamped, and the result of the stamping is dropped, so a failed write does not hide the
// list.
std::vector<std::pair<std::string, std::string>> PluginManagerStore::ShowFlagged() const {
  std::vector<std::pair<std::string, std::string>> out;
  auto flagged = pluginio::LoadFlaggedPlugins(store_.dir, *clock_);
  if (!flagged) return out;
  std::vector<std::string> ids;
  for (const auto& [id, f] : *flagged) {
    out.emplace_back(id, f.flagged_at);
    ids.push_back(id);
  }
  // Shown now: the registry lets them go 48 hours later.
  if (!ids.empty()) (void)pluginio::MarkFlaggedPluginsSeen(store_.dir, ids, *clock_);
  return out;
}

// Builds both tabs in one pass over the known marketplaces. If "tools" offers "lint" and "fmt" and
// lint@tools is installed here, its row gets available 2 and installed 1, and the discover list
// gets fmt.
PluginCatalog PluginManagerStore::Load() const {
  PluginCatalog out;
  auto known = pluginio::LoadKnownMarketplaces(store_.dir);
  if (!known) return out;
  // An unreadable registry counts as empty: nothing installed.
  pluginio::InstalledPluginsFile installed;
  if (auto loaded = pluginio::LoadInstalledPlugins(store_.dir); loaded) {
    installed = std::move(*loaded);
  }
  const std::string& project = store_.work_dir;
  for (const auto& [name, m] : *known) {
    MarketplaceRow row{.name = name,
                       .source_display = MarketplaceSourceText(m.source),
                       .last_updated = FormatMarketplaceDate(m.last_updated),
                       .auto_update = m.auto_update};
    // A marketplace with no install location or an unreadable manifest still gets its row, with
    // available left at 0.
    if (!m.install_location.empty() && store_.env.fs) {
      if (auto manifest = plugin::LoadMarketplaceManifest(*store_.env.fs, m.install_location);
          manifest) {
        row.available = static_cast<int>(manifest->plugins.size());
        for (const plugin::MarketplacePluginEntry& e : manifest->plugins) {
          const std::string id = e.name + "@" + name;
          if (PluginMgrApplicable(installed, id, project) != nullptr) continue;
          out.discover.push_back(DiscoverEntry{.name = e.name,
                                               .description = e.description,
                                               .version = e.version,
                                               .marketplace = name});
        }
      }
    }
    // Counted from the registry, not the manifest, so an installed plugin that its marketplace no
    // longer offers is included. The "@" keeps "lint@mytools" from counting for "tools".
    const std::string suffix = "@" + name;
    for (const auto& [id, entries] : installed.plugins) {
      if (PluginMgrEndsWith(id, suffix) && plugin::SelectEntry(entries, project) != nullptr) {
        ++row.installed;
      }
    }
    out.marketplaces.push_back(std::move(row));
  }
  return out;
}

base::Status PluginManagerStore::SetPluginEnabled(std::string_view id, bool on) const {
  const std::string scope = pluginio::FindPluginScope(store_.env, id, store_.work_dir);
  return pluginio::EnablePluginInSettings(store_.env, id, on, scope, store_.work_dir);
}

base::Status PluginManagerStore::SetAutoUpdate(std::string_view name, bool on) const {
  return pluginio::SetMarketplaceAutoUpdate(store_.dir, name, on);
}

// `fn` must return a type that tests false on failure and can be assigned from base::Fail. It runs
// to its end before Bounded returns, which is why the callers' lambdas can capture by reference.
template <class Fn>
auto PluginManagerStore::Bounded(std::string_view what, Fn&& fn) const {
  auto [ctx, cancel] = base::WithTimeout(parent_, limit_);
  auto result = fn(ctx);
  // The limit is blamed when the work failed, its context ran past the deadline and the parent is
  // still running. Work that succeeded late keeps its result, and a failure while the session is
  // ending keeps its own error.
  const bool timed_out = !result && ctx.Err() && base::Is(*ctx.Err(), base::kDeadlineExceeded) &&
                         !parent_.Done();
  cancel();
  if (timed_out) {
    // The cast drops fractions, so a limit of 400 ms would read as 0s and is shown as 1s. The
    // default of five minutes reads as 300s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
    result = base::Fail(base::Wrap(
        base::Errorf("gave up after {}s", secs > 0 ? secs : 1) , what));
  }
  return result;
}

base::Result<PluginInstallOutcome> PluginManagerStore::Install(std::string_view id,
                                                               std::string_view scope) const {
  auto installed = Bounded("install", [&](const base::Context& ctx) {
    return pluginio::Install(ctx, store_, id, scope, store_.work_dir);
  });
  if (!installed) return base::Fail(installed.error());
  // The settings writes are best effort: the plugins are installed either way.
  for (const std::string& dependency : installed->dependencies) {
    (void)pluginio::EnablePluginInSettings(store_.env, dependency, true, scope, store_.work_dir);
  }
  (void)pluginio::EnablePluginInSettings(store_.env, installed->id, true, scope, store_.work_dir);
  PluginInstallOutcome out{.id = installed->id};
  // From here on nothing fails the install: has_config keeps its default if the registry, the
  // entry or the manifest cannot be read.
  if (auto record = pluginio::LoadInstalledPlugins(store_.dir); record && store_.env.fs) {
    auto it = record->plugins.find(installed->id);
    if (it != record->plugins.end() && !it->second.empty()) {
      const plugin::Identifier ident = plugin::ParseIdentifier(installed->id);
      if (auto manifest =
              plugin::LoadManifest(*store_.env.fs, it->second.front().install_path, ident.name);
          manifest) {
        out.has_config = !manifest->user_config.empty();
      }
    }
  }
  return out;
}

base::Result<PluginUpdateOutcome> PluginManagerStore::Update(std::string_view id) const {
  // These values are passed on when the registry is unreadable or no installation applies here.
  // Otherwise the entry's own replace them, copied because `installed` is gone once the if
  // statement ends.
  std::string scope = "user";
  std::string project = store_.work_dir;
  if (auto installed = pluginio::LoadInstalledPlugins(store_.dir); installed) {
    if (const auto* e = PluginMgrApplicable(*installed, std::string(id), store_.work_dir)) {
      scope = e->scope;
      project = e->project_path;
    }
  }
  auto result = Bounded("update", [&](const base::Context& ctx) {
    return pluginio::Update(ctx, store_, id, scope, project);
  });
  if (!result) return base::Fail(result.error());
  return PluginUpdateOutcome{.changed = result->changed, .new_version = result->new_version};
}

base::Status PluginManagerStore::Uninstall(std::string_view id) const {
  std::string scope;
  std::string project;
  if (auto installed = pluginio::LoadInstalledPlugins(store_.dir); installed) {
    if (const auto* e = PluginMgrApplicable(*installed, std::string(id), store_.work_dir)) {
      scope = e->scope;
      project = e->project_path;
    }
  }
  // The installation goes first: if that fails, the settings are not touched and the plugin keeps
  // its enabledPlugins key. After it, a failed settings edit is not reported. The settings scope
  // is looked up separately, not taken from the installation's scope.
  if (auto st = pluginio::Uninstall(store_, id, scope, project, true); !st) return st;
  const std::string settings_scope = pluginio::FindPluginScope(store_.env, id, store_.work_dir);
  (void)pluginio::RemovePluginFromSettings(store_.env, id, settings_scope, store_.work_dir);
  return {};
}

base::Result<std::string> PluginManagerStore::AddMarketplace(std::string_view source) const {
  const plugin::MarketplaceSource parsed = pluginio::ParseMarketplaceInput(source);
  return Bounded("add marketplace", [&](const base::Context& ctx) {
    return pluginio::AddMarketplace(ctx, store_, parsed);
  });
}

base::Status PluginManagerStore::UpdateMarketplace(std::string_view name) const {
  return Bounded("update marketplace", [&](const base::Context& ctx) {
    return pluginio::UpdateMarketplace(ctx, store_, name);
  });
}

base::Status PluginManagerStore::RemoveMarketplace(std::string_view name) const {
  return pluginio::RemoveMarketplace(store_, name, true);
}

}  // namespace zedod::cli::tui::core
