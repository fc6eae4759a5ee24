#include "cli/pluginio/marketplaces.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/path.h"
#include "base/strconv.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/pluginio/cache_copies.h"
#include "cli/pluginio/local_tree.h"
#include "cli/pluginio/marketplace_fetch.h"
#include "cli/pluginio/options.h"
#include "cli/pluginio/plugins_dir.h"
#include "cli/pluginio/registry.h"
#include "cli/pluginio/settings_edit.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "plugin/policy.h"

namespace zedod::cli::pluginio {
namespace {

constexpr std::string_view kMarketplacesFolder = "marketplaces";

std::string Now() {
  return base::FormatRFC3339(std::chrono::system_clock::now(), base::Zone::kLocal);
}

base::Error NotFound(std::string_view name) {
  return base::Errorf("marketplace {} not found", base::Quote(name));
}

// A directory path as the user typed it, with "~/" (or "~" alone) starting
// at the home folder.
std::string ExpandHome(const PluginStore& store, const std::string& path) {
  if (store.env.home_dir.empty()) return path;
  if (path == "~") return store.env.home_dir;
  if (path.starts_with("~/")) return base::path::Join(store.env.home_dir, path.substr(2));
  return path;
}

// Whether two sources name the same place: the type and the repository, url
// or folder (a different ref of the same place is the same marketplace).
bool SamePlace(const plugin::MarketplaceSource& a, const plugin::MarketplaceSource& b) {
  return a.source == b.source && a.repo == b.repo && a.url == b.url && a.path == b.path;
}

// Removes the folder at `path`, when one is named by then, at the end of
// the scope.
struct RemoveTreeOnExit {
  const std::string& path;
  ~RemoveTreeOnExit() {
    if (!path.empty()) (void)RemoveTree(path);
  }
};

// The clone of a remote source in `dest`: the GitHub SSH address first, then
// HTTPS; a plain git url once; a "url" source's file fetched into it.
base::Status CloneMarketplace(const base::Context& ctx, const PluginStore& store,
                              const plugin::MarketplaceSource& source, const std::string& dest) {
  if (source.source == plugin::kSourceURL) {
    if (auto fetched = FetchMarketplaceFile(ctx, source.url, dest); !fetched) {
      return base::Fail(base::Wrap(fetched.error(), "fetch marketplace"));
    }
    return base::Ok();
  }
  if (source.source == plugin::kSourceGit) {
    if (auto cloned = GitClone(ctx, store.git, source.url, dest, source.ref); !cloned) {
      return base::Fail(base::Wrap(cloned.error(), "clone marketplace"));
    }
    return base::Ok();
  }
  auto ssh = GitClone(ctx, store.git, GitHubSSHAddress(store.git.github_host, source.repo), dest,
                      source.ref);
  if (ssh) return base::Ok();
  if (ctx.Done()) return base::Fail(base::Wrap(ssh.error(), "clone marketplace"));
  (void)RemoveTree(dest);
  auto https = GitClone(ctx, store.git, GitHubHTTPSAddress(store.git.github_host, source.repo),
                        dest, source.ref);
  if (!https) return base::Fail(base::Wrap(https.error(), "clone marketplace"));
  return base::Ok();
}

// A marketplace added by the URL of its file, fetched again: the new file
// replaces the old only once it reads as a marketplace manifest.
base::Status RefetchMarketplaceFile(const base::Context& ctx, const PluginStore& store,
                                    const KnownMarketplace& marketplace) {
  auto made = MakeTempDir(base::path::Join(store.dir, kMarketplacesFolder), ".tmp-update-");
  if (!made) return base::Fail(made.error());
  const std::string temp = *made;
  const RemoveTreeOnExit remove_temp{temp};
  if (auto fetched = FetchMarketplaceFile(ctx, marketplace.source.url, temp); !fetched) {
    return fetched;
  }
  if (auto manifest = plugin::LoadMarketplaceManifest(*store.env.fs, temp); !manifest) {
    return base::Fail(base::Wrap(manifest.error(), "load marketplace manifest"));
  }
  const std::string file = base::path::Join(".zedod-plugin", "marketplace.json");
  const std::string into = base::path::Join(marketplace.install_location, file);
  if (auto made_dir = platform::os::MkdirAll(base::path::Dir(into), 0755); !made_dir) {
    return made_dir;
  }
  const std::string from = base::path::Join(temp, file);
  if (::rename(from.c_str(), into.c_str()) != 0) {
    return base::Fail(platform::os::PathError("rename", from, errno));
  }
  return base::Ok();
}

}  // namespace

plugin::MarketplaceSource ParseMarketplaceInput(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  plugin::MarketplaceSource source;
  if (IsMarketplaceFileURL(t)) {
    source.source = plugin::kSourceURL;
    source.url = t;
  } else if (t.starts_with("git@") || t.starts_with("https://") || t.starts_with("http://")) {
    source.source = plugin::kSourceGit;
    source.url = t;
  } else if (t.starts_with("/") || t.starts_with(".") || t.starts_with("~")) {
    source.source = plugin::kSourceDirectory;
    source.path = t;
  } else if (std::count(t.begin(), t.end(), '/') == 1 &&
             t.find_first_of(" \t\n\r\v\f") == std::string_view::npos) {
    source.source = plugin::kSourceGitHub;
    source.repo = t;
  } else {
    source.source = plugin::kSourceGit;
    source.url = t;
  }
  return source;
}

base::Result<std::string> AddMarketplace(const base::Context& ctx, const PluginStore& store,
                                         const plugin::MarketplaceSource& source,
                                         const MarketplacePolicy* policy) {
  if (policy != nullptr) {
    const std::span<const plugin::MarketplaceSource> none;
    const auto blocked =
        policy->blocked ? std::span<const plugin::MarketplaceSource>(*policy->blocked) : none;
    if (!plugin::IsSourceAllowedByPolicy(policy->allowed, blocked, source)) {
      return base::Fail(base::Error("marketplace source blocked by policy"));
    }
  }
  const bool remote = source.source == plugin::kSourceGit ||
                      source.source == plugin::kSourceGitHub || source.source == plugin::kSourceURL;
  const std::string marketplaces = base::path::Join(store.dir, kMarketplacesFolder);

  // A remote source is cloned into a temporary folder of this add alone,
  // which goes however the add ends (after a successful move it is empty).
  std::string temp;
  const RemoveTreeOnExit remove_temp{temp};

  std::string location;
  if (remote) {
    auto made = MakeTempDir(marketplaces, ".tmp-add-");
    if (!made) return base::Fail(base::Wrap(made.error(), "clone marketplace"));
    temp = *made;
    location = base::path::Join(temp, "clone");
    if (auto cloned = CloneMarketplace(ctx, store, source, location); !cloned) {
      return base::Fail(cloned.error());
    }
  } else if (source.source == plugin::kSourceDirectory) {
    location = ExpandHome(store, source.path);
  } else {
    return base::Fail(base::Errorf("unsupported marketplace source type: {}", source.source));
  }

  auto manifest = plugin::LoadMarketplaceManifest(*store.env.fs, location);
  if (!manifest) return base::Fail(base::Wrap(manifest.error(), "load marketplace manifest"));
  const std::string name = manifest->name;
  if (auto ok = CheckPathComponent("marketplace name", name); !ok) return base::Fail(ok.error());
  if (plugin::IsBlockedOfficialNameForSource(name, &source)) {
    return base::Fail(
        base::Errorf("marketplace name {} impersonates an official source", base::Quote(name)));
  }

  // The check, the move into place and the record happen under the plugins
  // folder's lock: a marketplace another command adds meanwhile stays.
  auto added =
      EditKnownMarketplaces(store.dir, [&](KnownMarketplacesFile& known) -> base::Result<bool> {
        if (auto it = known.find(name);
            it != known.end() && !SamePlace(it->second.source, source)) {
          return base::Fail(
              base::Errorf("marketplace {} is already added from another source; remove it first",
                           base::Quote(name)));
        }
        if (remote) {
          const std::string final_location = base::path::Join(marketplaces, name);
          if (auto removed = RemoveTree(final_location); !removed) {
            return base::Fail(base::Wrap(removed.error(), "move marketplace"));
          }
          if (::rename(location.c_str(), final_location.c_str()) != 0) {
            return base::Fail(
                base::Wrap(platform::os::PathError("rename", location, errno), "move marketplace"));
          }
          location = final_location;
        }
        known[name] = KnownMarketplace{.source = source,
                                       .install_location = location,
                                       .last_updated = Now(),
                                       .auto_update = false};
        return true;
      });
  if (!added) return base::Fail(added.error());
  return name;
}

base::Status UpdateMarketplace(const base::Context& ctx, const PluginStore& store,
                               std::string_view name) {
  auto known = LoadKnownMarketplaces(store.dir);
  if (!known) return base::Fail(known.error());
  auto it = known->find(std::string(name));
  if (it == known->end()) return base::Fail(NotFound(name));
  if (it->second.source.source == plugin::kSourceDirectory) return base::Ok();
  if (auto pulled = it->second.source.source == plugin::kSourceURL
                        ? RefetchMarketplaceFile(ctx, store, it->second)
                        : GitPull(ctx, store.git, it->second.install_location);
      !pulled) {
    return base::Fail(
        base::Wrap(pulled.error(), fmt::format("update marketplace {}", base::Quote(name))));
  }
  // Read again under the lock: the pull may have taken long, and other
  // changes may have been saved meanwhile.
  return EditKnownMarketplaces(store.dir, [&](KnownMarketplacesFile& fresh) -> base::Result<bool> {
    auto entry = fresh.find(std::string(name));
    if (entry == fresh.end()) return base::Fail(NotFound(name));
    entry->second.last_updated = Now();
    return true;
  });
}

base::Status RemoveMarketplace(const PluginStore& store, std::string_view name, bool delete_files) {
  auto known = LoadKnownMarketplaces(store.dir);
  if (!known) return base::Fail(known.error());
  auto it = known->find(std::string(name));
  if (it == known->end()) return base::Fail(NotFound(name));
  const KnownMarketplace marketplace = it->second;

  // The marketplace's plugins leave the registry under its lock; their files,
  // options and data go after it, since dropping options takes that lock too.
  const std::string suffix = "@" + std::string(name);
  std::vector<std::pair<std::string, std::vector<PluginInstallationEntry>>> dropped;
  (void)EditInstalledPlugins(store.dir, [&](InstalledPluginsFile& installed) -> base::Result<bool> {
    for (auto entry = installed.plugins.begin(); entry != installed.plugins.end();) {
      if (!entry->first.ends_with(suffix)) {
        ++entry;
        continue;
      }
      dropped.emplace_back(entry->first, std::move(entry->second));
      entry = installed.plugins.erase(entry);
    }
    return !dropped.empty();
  });
  for (const auto& [id, installs] : dropped) {
    if (delete_files) {
      for (const auto& install : installs) {
        // Only copies inside cache/ go: the registry is outside data.
        if (!install.install_path.empty()) (void)RemoveCopy(store.dir, install.install_path);
      }
    }
    DeletePluginOptions(store.env, store.dir, id, store.work_dir);
    if (auto data = PluginDataDir(store.dir, id)) (void)RemoveTree(*data);
  }

  for (const std::string_view scope : {"user", "project", "local"}) {
    CleanMarketplaceFromSettings(store.env, name, scope, store.work_dir);
  }

  if (delete_files && marketplace.source.source != plugin::kSourceDirectory &&
      !marketplace.install_location.empty()) {
    (void)RemoveInsidePluginsArea(store.dir, kMarketplacesFolder, marketplace.install_location);
  }

  return EditKnownMarketplaces(store.dir, [&](KnownMarketplacesFile& now) -> base::Result<bool> {
    return now.erase(std::string(name)) > 0;
  });
}

}  // namespace zedod::cli::pluginio
