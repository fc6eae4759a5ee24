/*
 * Brings installed plugins, their cached copies and the flagged list back in line with the
 * marketplaces, on a background thread. StartupMaintenance::Run drives three stages that hand
 * nothing to each other in memory: each loads the installed plugins afresh, so delisting sees what
 * the updates left and the cache clean-up sees what delisting left. Changes to the flagged list go
 * through EditFlagged, which holds the folder lock from read to write; plain reads go without it.
 * Cancellation reaches into the update stage and is otherwise looked at only between stages.
 */
#include "cli/pluginio/maintenance.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/time.h"
#include "cli/pluginio/cache_copies.h"
#include "cli/pluginio/install.h"
#include "cli/pluginio/local_tree.h"
#include "cli/pluginio/plugins_dir.h"
#include "cli/pluginio/registry.h"
#include "cli/pluginio/settings_edit.h"
#include "plugin/manifest.h"

namespace zedod::cli::pluginio {
namespace {

namespace json = base::json;
using FlaggedMap = std::map<std::string, FlaggedPlugin>;

// The absolute, clean form of `p`; empty when the working folder is unknown.
std::string MaintenanceAbsPath(std::string_view p) {
  // CleanupOrphanedVersions compares these results as plain text, so both sides of that comparison
  // must come through here.
  if (base::path::IsAbs(p)) return base::path::Clean(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return base::path::Join(std::string(buf), std::string(p));
}

// The names of the real folders directly in `dir` (links and files passed
// over); nullopt when it cannot be listed.
std::optional<std::vector<std::string>> SubFolders(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // lstat, not stat: a link to a folder must not count as a folder, or the cache clean-up would
    // walk through it. An entry that vanished since readdir is passed over too.
    if (::lstat((dir + "/" + std::string(name)).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// Removes `dir` when it is empty or cannot be listed; failures ignored.
void RemoveIfEmpty(std::string_view plugins_dir, const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  bool empty = true;
  if (d != nullptr) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      // Files and links count here although SubFolders passes over them, so one stray file keeps
      // the folder.
      if (name != "." && name != "..") {
        empty = false;
        break;
      }
    }
    ::closedir(d);
  }
  if (empty) (void)RemoveInsidePluginsArea(plugins_dir, "cache", dir);
}

std::string NowText(const base::Clock& clock) {
  // Cut to whole seconds: 12:00:00.9 is written as 12:00:00.
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(clock.Now()));
}

// nullopt: no file. A file that does not decode reads as empty.
base::Result<std::optional<FlaggedMap>> ReadFlagged(std::string_view plugins_dir) {
  // Three outcomes to keep apart: an error when reading fails, nullopt when there is no file, and
  // a map, possibly empty, for everything else. MarkFlaggedPluginsSeen and LoadFlaggedPlugins
  // depend on the difference.
  auto bytes = ReadPluginsFile(plugins_dir, kFlaggedPluginsFile);
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return std::optional<FlaggedMap>();
  FlaggedMap out;
  auto doc = json::Parse(**bytes);
  if (!doc || !doc->is_object()) return std::optional<FlaggedMap>(FlaggedMap{});
  const json::Json* plugins = json::Field(*doc, "plugins");
  if (plugins == nullptr || plugins->is_null()) return std::optional<FlaggedMap>(FlaggedMap{});
  if (!plugins->is_object()) return std::optional<FlaggedMap>(FlaggedMap{});
  for (const auto& [id, value] : plugins->items()) {
    FlaggedPlugin entry;
    if (!value.is_object() || !json::ReadString(value, "flaggedAt", entry.flagged_at) ||
        !json::ReadString(value, "seenAt", entry.seen_at)) {
      // One entry that does not decode discards the ones already collected as well; the next edit
      // that writes then replaces the file starting from an empty map.
      return std::optional<FlaggedMap>(FlaggedMap{});
    }
    out[id] = std::move(entry);
  }
  return std::optional<FlaggedMap>(std::move(out));
}

base::Status WriteFlagged(std::string_view plugins_dir, const FlaggedMap& map) {
  json::Json plugins = json::Json::object();
  for (const auto& [id, entry] : map) {
    json::Json e = {{"flaggedAt", entry.flagged_at}};
    // An unseen entry has no "seenAt" key at all rather than an empty string.
    if (!entry.seen_at.empty()) e["seenAt"] = entry.seen_at;
    plugins[id] = std::move(e);
  }
  auto text = json::WriteIndented(json::Json{{"plugins", std::move(plugins)}});
  if (!text) return base::Fail(text.error());
  return WritePluginsFile(plugins_dir, kFlaggedPluginsFile, *text, 0600);
}

// Drops entries seen more than the retention ago; whether any went.
bool DropExpired(FlaggedMap& map, const base::Clock& clock) {
  const auto now = clock.Now();
  // Unseen entries never expire, and neither does one whose "seenAt" does not parse. The
  // comparison is strict: seen on Monday at 10:00:00, an entry is still kept on Wednesday at
  // 10:00:00 and goes just after.
  return std::erase_if(map, [&](const auto& kv) {
           if (kv.second.seen_at.empty()) return false;
           auto seen = base::ParseRFC3339(kv.second.seen_at);
           return seen && now - *seen > kFlaggedSeenRetention;
         }) > 0;
}

// Reads, changes and writes the file under the plugins folder's lock.
// `change` answers whether to write.
template <class F>
base::Status EditFlagged(std::string_view plugins_dir, F&& change) {
  // Taken before the read and held until return, so no other holder of the lock can write between
  // this read and the replacement.
  auto lock = LockPluginsDir(plugins_dir);
  if (!lock) return base::Fail(lock.error());
  auto read = ReadFlagged(plugins_dir);
  if (!read) return base::Fail(read.error());
  // No file counts as an empty map, which lets the first flagged plugin create it.
  FlaggedMap map = read->value_or(FlaggedMap{});
  auto write = change(map);
  if (!write) return base::Fail(write.error());
  if (!*write) return {};
  return WriteFlagged(plugins_dir, map);
}

}  // namespace

AutoUpdateResult AutoUpdateMarketplacesAndPlugins(const base::Context& ctx,
                                                  const PluginStore& store) {
  AutoUpdateResult out;
  auto known = LoadKnownMarketplaces(store.dir);
  if (!known) {
    out.errors.push_back(known.error());
    return out;
  }
  std::set<std::string> updated;
  for (const auto& [name, marketplace] : *known) {
    if (!marketplace.auto_update) continue;
    // A failed marketplace stays out of `updated`, so its plugins are not touched below; the
    // remaining marketplaces still get their turn.
    if (auto st = UpdateMarketplace(ctx, store, name); !st) {
      base::log::Debug("auto-update marketplace failed",
                       {{"marketplace", name}, {"error", st.error()}});
      out.errors.push_back(st.error());
      continue;
    }
    updated.insert(name);
  }
  if (updated.empty()) return out;
  // Loaded once, after the marketplaces; the loop walks this copy, so changes Update makes on disk
  // do not disturb the iteration.
  auto installed = LoadInstalledPlugins(store.dir);
  if (!installed) {
    out.errors.push_back(installed.error());
    return out;
  }
  for (const auto& [id, entries] : installed->plugins) {
    const plugin::Identifier parts = plugin::ParseIdentifier(id);
    if (parts.marketplace.empty() || !updated.contains(parts.marketplace)) continue;
    for (const PluginInstallationEntry& e : entries) {
      if (ctx.Done()) break;
      if (auto r = Update(ctx, store, id, e.scope, e.project_path); !r) {
        base::log::Debug("auto-update plugin failed",
                         {{"plugin", id}, {"scope", e.scope}, {"error", r.error()}});
        out.errors.push_back(r.error());
      }
    }
    // Added once per plugin however many installations it has; a failed installation shows up in
    // `errors`, not by its id being absent.
    out.updated_plugins.push_back(id);
  }
  return out;
}

base::Result<std::vector<DelistedInstallation>> DetectDelistedPlugins(const PluginStore& store) {
  std::vector<DelistedInstallation> out;
  if (!store.env.fs) return out;
  const std::string& plugins_dir = store.dir;
  auto installed = LoadInstalledPlugins(plugins_dir);
  if (!installed) return base::Fail(installed.error());
  if (installed->plugins.empty()) return out;
  auto known = LoadKnownMarketplaces(plugins_dir);
  if (!known) return base::Fail(known.error());
  // A marketplace missing from this map is unknown or unreadable, and its plugins are left alone.
  // One present with an empty set was read and lists nothing, so all its plugins count as
  // delisted.
  std::map<std::string, std::set<std::string>> listed;
  for (const auto& [name, marketplace] : *known) {
    auto manifest = plugin::LoadMarketplaceManifest(*store.env.fs, marketplace.install_location);
    if (!manifest) continue;  // an unreadable listing protects its plugins
    // Creates the set even when the manifest has no plugins; without it an emptied marketplace
    // would look like an unreadable one.
    auto& names = listed[name];
    for (const auto& entry : manifest->plugins) names.insert(entry.name);
  }
  for (const auto& [id, entries] : installed->plugins) {
    const plugin::Identifier parts = plugin::ParseIdentifier(id);
    if (parts.marketplace.empty()) continue;
    const auto it = listed.find(parts.marketplace);
    if (it == listed.end() || it->second.contains(parts.name)) continue;
    for (const PluginInstallationEntry& e : entries) {
      if (e.scope == "user" || e.scope == "project" || e.scope == "local") {
        out.push_back({id, e.scope, e.project_path});
      }
    }
  }
  return out;
}

base::Status DetectAndUninstallDelistedPlugins(const PluginStore& store, const base::Clock& clock) {
  auto delisted = DetectDelistedPlugins(store);
  if (!delisted) return base::Fail(delisted.error());
  std::set<std::string> flagged;
  for (const DelistedInstallation& d : *delisted) {
    base::log::Warn("plugin delisted from marketplace, uninstalling",
                    {{"plugin", d.plugin_id}, {"scope", d.scope}, {"projectPath", d.project_path}});
    // Comes first because the later steps rest on it: when it fails, the settings keep the plugin
    // and this installation does not cause a flag, while the other installations are still tried.
    if (auto st = Uninstall(store, d.plugin_id, d.scope, d.project_path, true); !st) {
      base::log::Warn("failed to uninstall delisted plugin",
                      {{"plugin", d.plugin_id}, {"scope", d.scope}, {"error", st.error()}});
      continue;
    }
    (void)RemovePluginFromSettings(store.env, d.plugin_id, d.scope, d.project_path);
    // A plugin delisted in the user scope and in two projects is uninstalled three times but
    // flagged once, at the first uninstall that succeeds.
    if (flagged.insert(d.plugin_id).second) (void)AddFlaggedPlugin(store.dir, d.plugin_id, clock);
  }
  return {};
}

base::Status CleanupOrphanedVersions(std::string_view plugins_dir, const base::Clock& clock) {
  auto installed = LoadInstalledPlugins(plugins_dir);
  // Must stop here: going on with an empty `referenced` would make every old enough version look
  // orphaned, including those in use.
  if (!installed) return base::Fail(installed.error());
  std::set<std::string> referenced;
  for (const auto& [id, entries] : installed->plugins) {
    for (const PluginInstallationEntry& e : entries) {
      if (std::string abs = MaintenanceAbsPath(e.install_path); !abs.empty()) {
        referenced.insert(std::move(abs));
      }
    }
  }
  // Made absolute like the install paths, so that with plugins in /h/plugins the v_dir built below
  // reads /h/plugins/cache/m/p/1, the same text as a matching entry in `referenced`.
  const std::string cache = MaintenanceAbsPath(base::path::Join(std::string(plugins_dir), "cache"));
  struct stat cache_st{};
  // No cache folder means nothing to clean, which is success.
  if (cache.empty() || ::stat(cache.c_str(), &cache_st) != 0) return {};
  SweepStaleWorkFolders(plugins_dir);
  const auto now = clock.Now();
  for (const std::string& m : SubFolders(cache).value_or(std::vector<std::string>{})) {
    const std::string m_dir = cache + "/" + m;
    for (const std::string& p : SubFolders(m_dir).value_or(std::vector<std::string>{})) {
      const std::string p_dir = m_dir + "/" + p;
      for (const std::string& v : SubFolders(p_dir).value_or(std::vector<std::string>{})) {
        const std::string v_dir = p_dir + "/" + v;
        if (referenced.contains(v_dir)) continue;
        // Folders with these prefixes are never removed by this loop, whatever their age, and
        // their presence keeps the plugin folder from being taken as empty.
        if (v.starts_with(kFetchFolderPrefix) || v.starts_with(kRemoveFolderPrefix)) continue;
        struct stat st{};
        if (::lstat(v_dir.c_str(), &st) != 0) continue;
        const auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) +
                std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        // A version exactly 7 days (604800 seconds) old is removed, one second younger is kept. A
        // modification time in the future gives a negative age and also keeps the folder.
        if (now - mtime < kOrphanedVersionAge) continue;
        base::log::Debug("removing orphaned plugin cache", {{"path", v_dir}});
        (void)RemoveCopy(plugins_dir, v_dir);
      }
      // Works from the inside out: only once the plugin folders are gone can the marketplace
      // folder below be found empty. Folders that were already empty before this pass go too.
      RemoveIfEmpty(plugins_dir, p_dir);
    }
    RemoveIfEmpty(plugins_dir, m_dir);
  }
  return {};
}

base::Result<std::map<std::string, FlaggedPlugin>> LoadFlaggedPlugins(std::string_view plugins_dir,
                                                                      const base::Clock& clock) {
  auto read = ReadFlagged(plugins_dir);
  if (!read) return base::Fail(read.error());
  if (!*read) return FlaggedMap{};
  FlaggedMap map = std::move(**read);
  // The usual case ends here without taking the lock or writing.
  if (!DropExpired(map, clock)) return map;
  // Rewrite under the lock from what is there now, so an entry another
  // process added in between is kept.
  (void)EditFlagged(plugins_dir, [&](FlaggedMap& current) -> base::Result<bool> {
    return DropExpired(current, clock);
  });
  // This is the first read with expired entries dropped, whether or not the rewrite worked; an
  // entry added in between appears at the next load.
  return map;
}

base::Status AddFlaggedPlugin(std::string_view plugins_dir, std::string_view id,
                              const base::Clock& clock) {
  return EditFlagged(plugins_dir, [&](FlaggedMap& map) -> base::Result<bool> {
    // The answer is not needed, since the new entry forces a write anyway.
    DropExpired(map, clock);
    // Flagging an id again clears its seen mark, so its retention starts only when it is next
    // marked seen.
    map[std::string(id)] = FlaggedPlugin{.flagged_at = NowText(clock), .seen_at = {}};
    return true;
  });
}

base::Status MarkFlaggedPluginsSeen(std::string_view plugins_dir, const std::vector<std::string>& ids,
                                    const base::Clock& clock) {
  // This early look, without the lock, keeps a call from creating the file when nothing was ever
  // flagged. EditFlagged reads again, so nothing from this copy is written back.
  auto present = ReadFlagged(plugins_dir);
  if (!present) return base::Fail(present.error());
  if (!*present) return {};  // no file: nothing to mark
  return EditFlagged(plugins_dir, [&](FlaggedMap& map) -> base::Result<bool> {
    const bool dropped = DropExpired(map, clock);
    bool changed = false;
    const std::string now = NowText(clock);
    for (const std::string& id : ids) {
      auto it = map.find(id);
      // The first seen time stands: marking again on each viewing would push the expiry back every
      // time.
      if (it == map.end() || !it->second.seen_at.empty()) continue;
      it->second.seen_at = now;
      changed = true;
    }
    // Expired entries alone are reason enough to write, even when no id was marked.
    return changed || dropped;
  });
}

StartupMaintenance::StartupMaintenance(PluginStore store, const base::Clock& clock)
    : store_(std::move(store)),
      clock_(clock),
      ctx_(base::WithCancel(base::Context::Background())) {
  // Started in the body, once every member exists, because Run uses the mutex, condition variable
  // and flag straight away.
  thread_ = std::jthread([this] { Run(); });
}

// The explicit Stop matters: the jthread would join by itself, but its stop request is not what
// Run watches, so the work would not be cut short.
StartupMaintenance::~StartupMaintenance() { Stop(); }

void StartupMaintenance::Stop() {
  // A second caller arriving meanwhile blocks in call_once until the first has joined, so each
  // caller returns with the thread ended. Calling this from the maintenance thread itself would
  // make it join itself.
  std::call_once(stopped_, [this] {
    ctx_.second();
    if (thread_.joinable()) thread_.join();
  });
}

bool StartupMaintenance::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate covers a sequence that ended before the call, which returns true at once, and
  // wake-ups without a cause.
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

void StartupMaintenance::Run() {
  AutoUpdateResult updated = AutoUpdateMarketplacesAndPlugins(ctx_.first, store_);
  if (!updated.updated_plugins.empty()) {
    std::string list;
    for (const std::string& id : updated.updated_plugins) {
      if (!list.empty()) list += ' ';
      list += id;
    }
    base::log::Info("auto-updated plugins", {{"plugins", list}});
  }
  // The next two stages take no context: cancelling skips those not yet begun, but Stop waits for
  // one already running.
  if (!ctx_.first.Done()) {
    if (auto st = DetectAndUninstallDelistedPlugins(store_, clock_); !st) {
      base::log::Debug("delisted plugin detection failed", {{"error", st.error()}});
    }
  }
  if (!ctx_.first.Done()) {
    if (auto st = CleanupOrphanedVersions(store_.dir, clock_); !st) {
      base::log::Debug("orphan cleanup failed", {{"error", st.error()}});
    }
  }
  {
    std::lock_guard lock(mu_);
    // Set after a cancelled run as well, so WaitDone tells that the sequence ended, not that each
    // stage ran. Changing it under the mutex keeps a waiter from missing the notification between
    // its check and its sleep.
    done_ = true;
  }
  cv_.notify_all();
}

}  // namespace zedod::cli::pluginio
