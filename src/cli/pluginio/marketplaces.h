// Marketplaces: classifying what the user typed, and adding, updating and
// removing the marketplaces recorded in known_marketplaces.json. Remote ones
// are cloned into <plugins>/marketplaces/<name>; a local folder is recorded
// where it is and never moved, changed or deleted.
//
// An add clones into a fresh temporary folder of its own, removed on every
// way out, so adds in several processes never meet. A name that is already
// known is taken over only by the same source (type and repository, url or
// folder); any other source fails naming the marketplace that holds it, so a
// repository cannot capture the name of another. Removals of plugin copies
// and clones stay inside the plugins folder's cache/ and marketplaces/.
//
// Called by the `plugin marketplace` subcommand, the plugin manager and the
// installer, on the caller's thread, which git commands block.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/pluginio/git.h"
#include "config/settings.h"
#include "plugin/manifest.h"

namespace zedod::cli::pluginio {

// What the marketplace and install operations work on.
struct PluginStore {
  std::string dir;       // the plugins folder (PluginsDir)
  config::Env env;       // files (manifests), the home folder, settings files
  std::string work_dir;  // the program's working folder: the project of settings clean-ups
  GitOptions git;
};

// Source lists of the marketplace policy. With `blocked` absent only the
// allow list applies.
struct MarketplacePolicy {
  std::vector<plugin::MarketplaceSource> allowed;
  std::optional<std::vector<plugin::MarketplaceSource>> blocked;
};

// An http(s) URL whose path ends in ".json": the marketplace file itself
// (source "url"); other "git@…", "https://…", "http://…": git url; "/…",
// ".…", "~…": directory; exactly one "/" and no blank: github "owner/repo";
// anything else: git url.
// The text is trimmed first; nothing is checked.
plugin::MarketplaceSource ParseMarketplaceInput(std::string_view text);

// Adds the marketplace and gives its name (its manifest's `name`). A "url"
// source's file is fetched (marketplace_fetch.h) into the marketplace's
// folder under marketplaces/ like a clone. Messages:
// "marketplace source blocked by policy", "clone marketplace: …", "fetch
// marketplace: …",
// "unsupported marketplace source type: …", "load marketplace manifest: …",
// "marketplace name \"x\" impersonates an official source", "move
// marketplace: …", and "marketplace \"x\" is already added from another
// source; remove it first". A directory path beginning with "~/" starts at
// the home folder. A failed add leaves the registry and marketplaces/ as
// they were.
base::Result<std::string> AddMarketplace(const base::Context& ctx, const PluginStore& store,
                                         const plugin::MarketplaceSource& source,
                                         const MarketplacePolicy* policy = nullptr);

// Pulls a remote marketplace (a "url" one's file is fetched again) and
// stamps `lastUpdated`; a directory one is left alone. "marketplace \"x\" not found", "update
// marketplace \"x\": …".
base::Status UpdateMarketplace(const base::Context& ctx, const PluginStore& store,
                               std::string_view name);

// Drops the marketplace, its plugins from the installation registry (with
// their stored options and data folders, and with `delete_files` their
// cached copies), its keys from the user, project and local settings, and
// with `delete_files` its clone. Only a failure to load or save
// known_marketplaces.json is reported.
base::Status RemoveMarketplace(const PluginStore& store, std::string_view name, bool delete_files);

}  // namespace zedod::cli::pluginio
