// What the plugin manager panel reads and changes on disk: the rows of its
// Marketplaces and Discover tabs (the two registries and the marketplace
// manifests), the settings and registry writes it makes on the UI thread
// (enable, disable, auto-update), and the slow work its commands run on
// toolkit workers (install, update, uninstall, and adding, updating and
// removing marketplaces).
//
// Every slow operation runs under a context of its own, a child of the
// session's, with a wall-clock limit: git's own low-speed limit covers only
// HTTP transfers, so a server that accepts and never answers would otherwise
// keep the panel busy for good. Ending the context kills git's process group;
// the failure then reads "<what>: gave up after <n>s".
//
// Callers: PluginManagerPanel (plugin_mgr_panel.h). THREAD-SAFETY: the
// object holds only values fixed at construction; Load, SetPluginEnabled and
// SetAutoUpdate run on the UI thread, the rest on any thread, each call on
// copies of what it needs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/pluginio/marketplaces.h"
#include "cli/tui/core/service_msgs.h"

namespace zedod::cli::tui::core {

// One known marketplace as the Marketplaces tab lists it.
struct MarketplaceRow {
  std::string name;
  std::string source_display;
  int available = 0;     // entries in its manifest
  int installed = 0;     // installed plugins of it that apply here
  std::string last_updated;  // display form ("3/7/2025"), may be empty
  bool auto_update = false;
  friend bool operator==(const MarketplaceRow&, const MarketplaceRow&) = default;
};

// One plugin a known marketplace offers that is not installed here.
struct DiscoverEntry {
  std::string name;
  std::string description;
  std::string version;
  std::string marketplace;
  std::string ID() const { return name + "@" + marketplace; }
  friend bool operator==(const DiscoverEntry&, const DiscoverEntry&) = default;
};

struct PluginCatalog {
  std::vector<MarketplaceRow> marketplaces;
  std::vector<DiscoverEntry> discover;
};

// "3/7/2025" for an RFC 3339 time, in its own offset; "" stays ""; any
// other text unchanged.
std::string FormatMarketplaceDate(std::string_view text);

// How a marketplace's source reads in its row.
std::string MarketplaceSourceText(const plugin::MarketplaceSource& source);

class PluginManagerStore {
 public:
  // `store.work_dir` is the project whose installations apply; `parent`
  // ends every running command (the session's context).
  PluginManagerStore(pluginio::PluginStore store, base::Context parent,
                     std::chrono::milliseconds limit = std::chrono::minutes(5),
                     const base::Clock* clock = &base::SystemClock());

  // Both tabs' rows; unreadable registries and manifests give fewer rows.
  PluginCatalog Load() const;

  // The plugins removed because their marketplace dropped them (id and
  // when, by id), each stamped as seen now; none when unreadable.
  std::vector<std::pair<std::string, std::string>> ShowFlagged() const;

  // enabledPlugins[id] = on in the settings file that lists the plugin.
  base::Status SetPluginEnabled(std::string_view id, bool on) const;
  base::Status SetAutoUpdate(std::string_view name, bool on) const;

  // Installs at `scope` and enables the plugin and the dependencies it
  // brought in there.
  base::Result<PluginInstallOutcome> Install(std::string_view id, std::string_view scope) const;
  // Installs again at the scope and project of the installation that applies
  // here.
  base::Result<PluginUpdateOutcome> Update(std::string_view id) const;
  // Removes the installation that applies here, with its files and its
  // enabledPlugins key.
  base::Status Uninstall(std::string_view id) const;
  base::Result<std::string> AddMarketplace(std::string_view source) const;
  base::Status UpdateMarketplace(std::string_view name) const;
  base::Status RemoveMarketplace(std::string_view name) const;

  const std::string& WorkDir() const { return store_.work_dir; }
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  // Runs `fn` under a child context ending after the limit; a failure that
  // the limit caused says so.
  template <class Fn>
  auto Bounded(std::string_view what, Fn&& fn) const;

  pluginio::PluginStore store_;
  base::Context parent_;
  std::chrono::milliseconds limit_;
  const base::Clock* clock_;
};

}  // namespace zedod::cli::tui::core
