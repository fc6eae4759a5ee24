// Start-up maintenance of the plugins folder, once per interactive start on a
// thread of its own: marketplaces marked for automatic update are refreshed
// and their installed plugins installed again; plugins their marketplace no
// longer lists are uninstalled and remembered in flagged-plugins.json so the
// plugin manager can tell the user; cached versions no installation uses are
// deleted after a week. Nothing here stops the start: failures are collected
// or logged.
//
// flagged-plugins.json is read and written whole; every change holds the
// plugins folder's lock (plugins_dir.h) around its read, change and atomic
// replace, so the maintenance thread and the plugin manager marking entries
// seen never overwrite each other.
//
// Callers: the interactive session (StartupMaintenance) and the plugin
// manager (the flagged-plugins functions). Any thread; git commands block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/pluginio/marketplaces.h"

namespace zedod::cli::pluginio {

inline constexpr std::string_view kFlaggedPluginsFile = "flagged-plugins.json";
// Cached versions no installation references are kept this long.
inline constexpr std::chrono::seconds kOrphanedVersionAge{7 * 24 * 3600};
// Flagged entries the user has seen are kept this long after.
inline constexpr std::chrono::seconds kFlaggedSeenRetention{48 * 3600};

struct AutoUpdateResult {
  std::vector<std::string> updated_plugins;  // ids, whatever the outcome of their updates
  std::vector<base::Error> errors;
};

// Updates every marketplace marked `autoUpdate`, then every installation of
// the plugins of the marketplaces that updated. Never fails as a whole.
AutoUpdateResult AutoUpdateMarketplacesAndPlugins(const base::Context& ctx,
                                                  const PluginStore& store);

struct DelistedInstallation {
  std::string plugin_id;
  std::string scope;
  std::string project_path;
  friend bool operator==(const DelistedInstallation&, const DelistedInstallation&) = default;
};

// The user, project and local installations of plugins whose marketplace
// (read successfully) no longer lists them. Registry errors are returned.
base::Result<std::vector<DelistedInstallation>> DetectDelistedPlugins(const PluginStore& store);

// Uninstalls each delisted installation with its files, removes the id from
// that scope's enabledPlugins and flags it (once per id). Only detection
// errors are returned.
base::Status DetectAndUninstallDelistedPlugins(const PluginStore& store, const base::Clock& clock);

// Removes cache/<marketplace>/<plugin>/<version> folders that no
// installation's installPath names and that were last modified at least
// kOrphanedVersionAge ago, then plugin and marketplace folders left empty.
// Only a registry that cannot be read is an error.
base::Status CleanupOrphanedVersions(std::string_view plugins_dir, const base::Clock& clock);

struct FlaggedPlugin {
  std::string flagged_at;  // "flaggedAt", RFC 3339 UTC, whole seconds
  std::string seen_at;     // "seenAt", empty until the user was shown it
  friend bool operator==(const FlaggedPlugin&, const FlaggedPlugin&) = default;
};

// The flagged plugins, without those seen more than kFlaggedSeenRetention
// ago (the file is rewritten when any were dropped). A missing or corrupt
// file gives an empty map; other read errors are returned.
base::Result<std::map<std::string, FlaggedPlugin>> LoadFlaggedPlugins(std::string_view plugins_dir,
                                                                      const base::Clock& clock);
// Flags the id now, unseen (replacing an earlier entry).
base::Status AddFlaggedPlugin(std::string_view plugins_dir, std::string_view id,
                              const base::Clock& clock);
// Marks the given ids that are flagged and unseen as seen now; writes only
// when something changed.
base::Status MarkFlaggedPluginsSeen(std::string_view plugins_dir, const std::vector<std::string>& ids,
                                    const base::Clock& clock);

// The start-up sequence on a thread of its own: auto-update, delisting,
// cache clean-up, once, in that order. Nothing waits for it; Stop (or the
// destructor) cancels a running git command and joins the thread. `clock`
// must outlive it.
class StartupMaintenance {
 public:
  StartupMaintenance(PluginStore store, const base::Clock& clock = base::SystemClock());
  ~StartupMaintenance();
  StartupMaintenance(const StartupMaintenance&) = delete;
  StartupMaintenance& operator=(const StartupMaintenance&) = delete;

  // Asks the sequence to end and waits for its thread. Idempotent.
  void Stop();
  // Waits until the sequence has ended; false when `timeout` passes first.
  bool WaitDone(std::chrono::milliseconds timeout);

 private:
  void Run();

  const PluginStore store_;
  const base::Clock& clock_;
  std::pair<base::Context, base::CancelFunc> ctx_;  // cancelled by Stop
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::once_flag stopped_;
  std::jthread thread_;
};

}  // namespace zedod::cli::pluginio
