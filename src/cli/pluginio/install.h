// Installing, updating and uninstalling plugins. A plugin is found in the
// added marketplaces, fetched with its dependency closure into the versioned
// cache <plugins>/cache/<marketplace>/<name>/<version>, and recorded per
// scope in installed_plugins.json; installing enables nothing (callers do,
// in the settings of the same scope).
//
// A fetch writes into a fresh temporary folder beside the version folder and
// is renamed into place only once it is whole, so a failed or cancelled
// fetch leaves nothing that a later install would reuse. Every folder name
// taken from a marketplace or manifest is one plain path component, checked
// before anything is created or removed, and removals of cached copies stay
// inside the plugins folder's cache/.
//
// Called by the `plugin` subcommand, the plugin manager and start-up
// maintenance on the caller's thread, which git commands block.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/pluginio/marketplaces.h"
#include "plugin/errors.h"
#include "plugin/manifest.h"

namespace zedod::cli::pluginio {

// A plugin as a marketplace lists it.
struct FoundPlugin {
  plugin::MarketplacePluginEntry entry;
  std::string marketplace;  // the marketplace's registry name
  std::string folder;       // the marketplace's folder
};

// Finds plugins in the added marketplaces, reading known_marketplaces.json
// and each marketplace.json at most once in its life (one per Install).
// Without a marketplace in the id, marketplaces are tried in sorted name
// order and the first that lists the name wins. Messages: "marketplace \"x\"
// not found", "plugin \"x\" not found in any marketplace", "plugin \"x\" not
// found in marketplace \"y\"" and the manifest reader's.
class MarketplaceCatalog {
 public:
  explicit MarketplaceCatalog(const PluginStore& store);
  ~MarketplaceCatalog();
  MarketplaceCatalog(const MarketplaceCatalog&) = delete;
  MarketplaceCatalog& operator=(const MarketplaceCatalog&) = delete;

  base::Result<FoundPlugin> Find(std::string_view id);

 private:
  struct State;
  const PluginStore& store_;
  std::unique_ptr<State> state_;
};

// One lookup with a catalogue of its own.
base::Result<FoundPlugin> FindPluginInMarketplaces(const PluginStore& store, std::string_view id);

// The dependencies a listed plugin declares, when they can be read before a
// fetch (a relative path inside the marketplace folder, or a directory
// source with a path); other sources give none.
base::Result<std::vector<std::string>> ReadEntryDependencies(
    const PluginStore& store, const plugin::MarketplacePluginEntry& entry,
    std::string_view marketplace_folder);

// Plugin id to allowed or not; only consulted for the id as passed.
using PluginPolicy = std::map<std::string, bool>;

// What an install put in place: the id the asked name resolved to
// (name@marketplace) and the ids of its dependency closure besides it,
// dependencies first.
struct InstallOutcome {
  std::string id;
  std::vector<std::string> dependencies;
};

// Installs the plugin (a bare name or name@marketplace) and its dependency
// closure, dependencies first, for the scope and project path. A failure
// stops at the failing plugin; those installed before it stay recorded.
base::Result<InstallOutcome> Install(const base::Context& ctx, const PluginStore& store,
                                     std::string_view id, std::string_view scope,
                                     std::string_view project,
                                     const PluginPolicy* policy = nullptr);

// An install failure of `id` as a plugin error for the Errors tab, with the
// failure's text as its message: "manifest-not-found" when a plugin's folder
// is missing from its marketplace, "manifest-invalid" when its plugin
// manifest does not read, the type of a plugin error in the chain (such as
// "dependency-cycle"), else "generic-error".
plugin::PluginError InstallFailure(std::string_view id, const base::Error& err);

struct UpdateResult {
  std::string old_version;
  std::string new_version;
  bool changed = false;
};

// Pulls the id's marketplace (its failure ignored) and installs again.
base::Result<UpdateResult> Update(const base::Context& ctx, const PluginStore& store,
                                  std::string_view id, std::string_view scope,
                                  std::string_view project);

// Removes the scope's installation. With `delete_files` its cache folder goes
// unless another installation uses it; with the last installation of the id
// its stored options, data folder and private home go too. "plugin x is not
// installed", "plugin x is not installed in project scope (installed in:
// [user])".
base::Status Uninstall(const PluginStore& store, std::string_view id, std::string_view scope,
                       std::string_view project, bool delete_files);

}  // namespace zedod::cli::pluginio
