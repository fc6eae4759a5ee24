// The two registry files of the plugins folder: installed_plugins.json (which
// plugin is installed where, in which scope) and known_marketplaces.json (the
// marketplaces the user added), their records and the operations that read
// and change them.
//
// Written as JSON indented by two spaces without a trailing line feed, record
// keys in declared order, map keys sorted, <, > and & escaped, mode 0644.
// Every change (save, add, remove, auto-update switch) holds the plugins
// folder's lock (plugins_dir.h) around its read, change and write, and the
// file is replaced atomically, so concurrent writers in several processes
// lose nothing and a failed or killed save leaves the old file whole. Loads
// read the file afresh without the lock; nothing is cached.
//
// Callers: the installer, marketplaces, start-up maintenance, the `plugin`
// subcommand and plugin loading (later work). Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plugin/manifest.h"

namespace zedod::cli::pluginio {

inline constexpr std::string_view kInstalledPluginsFile = "installed_plugins.json";
inline constexpr std::string_view kKnownMarketplacesFile = "known_marketplaces.json";

struct PluginInstallationEntry {
  std::string scope;           // "user", "project", "local" or "managed"
  std::string project_path;    // "projectPath", optional
  std::string install_path;    // "installPath"
  std::string version;         // optional
  std::string installed_at;    // "installedAt", RFC 3339, optional
  std::string last_updated;    // "lastUpdated", optional; installs leave it out
  std::string git_commit_sha;  // "gitCommitSha", optional
  friend bool operator==(const PluginInstallationEntry&, const PluginInstallationEntry&) = default;
};

struct InstalledPluginsFile {
  int64_t version = 2;
  // Plugin id to its installations; an id is present while it has one.
  std::map<std::string, std::vector<PluginInstallationEntry>> plugins;
};

struct KnownMarketplace {
  plugin::MarketplaceSource source;
  std::string install_location;  // "installLocation"
  std::string last_updated;      // "lastUpdated", optional
  bool auto_update = false;      // "autoUpdate", left out when false
  friend bool operator==(const KnownMarketplace&, const KnownMarketplace&) = default;
};

// Marketplace name to its record.
using KnownMarketplacesFile = std::map<std::string, KnownMarketplace>;

void WriteJSON(base::json::Writer& w, const PluginInstallationEntry& entry);
void WriteJSON(base::json::Writer& w, const InstalledPluginsFile& file);
void WriteJSON(base::json::Writer& w, const KnownMarketplace& marketplace);

// A missing file gives version 2 and no plugins (nothing is written);
// "read installed plugins: ..." and "parse installed plugins: ...". A
// missing, null or zero version reads as 2.
base::Result<InstalledPluginsFile> LoadInstalledPlugins(std::string_view plugins_dir);
// Writes the whole file, creating the folder (0755) when missing. A change
// to what is there goes through EditInstalledPlugins instead.
base::Status SaveInstalledPlugins(std::string_view plugins_dir, const InstalledPluginsFile& file);

// What an edit of a registry does to the file it was given: an error stops
// the edit and writes nothing; false leaves the file as it is; true writes.
template <class File>
using RegistryChange = std::function<base::Result<bool>(File&)>;

// Reads the installed-plugins file, changes it and writes it back, holding
// the plugins folder's lock from before the read to after the write: a
// change another process saves meanwhile waits and is never lost.
base::Status EditInstalledPlugins(std::string_view plugins_dir,
                                  const RegistryChange<InstalledPluginsFile>& change);

// Records one installation: replaces the id's first entry of the same scope
// and project path as a whole, or appends. An empty `installed_at` becomes
// the current local time. Scopes other than "user" and "managed" need a
// project path ("AddInstalledPlugin: scope \"project\" requires a non-empty
// projectPath"); an id whose name or marketplace is not a plain folder name
// is refused. Neither failure writes anything.
base::Status AddInstalledPlugin(std::string_view plugins_dir, std::string_view id,
                                PluginInstallationEntry entry);

// The checks AddInstalledPlugin makes before it writes anything.
base::Status CheckInstallationEntry(std::string_view id, const PluginInstallationEntry& entry);

// Records several installations, in order, with one save (one lock, one
// replace): every entry is checked first, and one that fails the checks
// writes nothing.
base::Status AddInstalledPlugins(
    std::string_view plugins_dir,
    std::vector<std::pair<std::string, PluginInstallationEntry>> installations);

struct RemovedInstallation {
  bool removed = false;  // an entry of the scope and project path was dropped
  bool last = false;     // and none remains for the id
};
// Drops every entry of the id with that scope and project path; removes the
// id when none remains. Writes only when something was dropped.
base::Result<RemovedInstallation> RemoveInstalledPluginScope(std::string_view plugins_dir,
                                                             std::string_view id,
                                                             std::string_view scope,
                                                             std::string_view project_path);

// The installed id a name given by the user stands for: an id recorded as
// it is written, else the one installed id whose name part it is (a bare
// "fmt" for "fmt@tools"). A name that several marketplaces installed fails
// ("plugin \"fmt\" is installed from several marketplaces: fmt@a, fmt@b;
// name one"); one that matches nothing is answered as it is, so the caller
// says it is not installed.
base::Result<std::string> ResolveInstalledId(const InstalledPluginsFile& file,
                                             std::string_view name);

// A missing file or a null document gives an empty map; "read known
// marketplaces: ..." and "parse known marketplaces: ...". A `source` given
// as bare text is a GitHub repository.
base::Result<KnownMarketplacesFile> LoadKnownMarketplaces(std::string_view plugins_dir);
base::Status SaveKnownMarketplaces(std::string_view plugins_dir, const KnownMarketplacesFile& file);
// EditInstalledPlugins for known_marketplaces.json.
base::Status EditKnownMarketplaces(std::string_view plugins_dir,
                                   const RegistryChange<KnownMarketplacesFile>& change);
// Sets `autoUpdate` of the named marketplace ("marketplace \"x\" not found").
base::Status SetMarketplaceAutoUpdate(std::string_view plugins_dir, std::string_view name, bool on);

}  // namespace zedod::cli::pluginio
