/*
 * Turns a plugin id into files in the cache and an entry in the registry, and undoes that again.
 * Install looks the id up in a MarketplaceCatalog, resolves the dependency closure through the
 * same catalogue, then fetches or reuses one plugin after another and saves the gathered entries
 * in a single registry write. Update refreshes the marketplace and goes through Install again.
 * Uninstall works the other way round: the registry entry goes first, then the files, then what
 * belongs to the id as a whole.
 */
#include "cli/pluginio/install.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <unordered_map>

#include "base/path.h"
#include "base/strconv.h"
#include "cli/pluginio/cache_copies.h"
#include "cli/pluginio/local_tree.h"
#include "cli/pluginio/options.h"
#include "cli/pluginio/plugins_dir.h"
#include "cli/pluginio/private_home.h"
#include "cli/pluginio/registry.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "plugin/dependencies.h"

namespace zedod::cli::pluginio {
namespace {

// Names the version folder when the marketplace entry lists no version and the fetched manifest
// gives none either.
constexpr std::string_view kLatest = "latest";

// Marks a failure with the plugin error type it shows as.
struct InstallFailureType {
  // A view, not a copy: it must point at text that outlives the error, such as the kErr constants.
  // ReadEntryDependencies attaches it and InstallFailure reads it back.
  std::string_view type;
};

}  // namespace

// What the catalogue has read so far. Failures are kept like successes, so a broken file is
// neither read twice nor answered differently within one install.
struct MarketplaceCatalog::State {
  // One marketplace's manifest with its first entry per plugin name.
  struct ReadMarketplace {
    std::string folder;
    std::optional<base::Error> error;
    plugin::MarketplaceManifest manifest;
    // Index into manifest.plugins. The vector must not change once this is filled.
    std::unordered_map<std::string, size_t> first_by_name;
  };
  // Unset means not loaded yet; a set value may still hold the load's error.
  std::optional<base::Result<KnownMarketplacesFile>> known;
  // Map nodes don't move when others are added, so a reference to one marketplace's record stays
  // valid while more are read.
  std::map<std::string, ReadMarketplace, std::less<>> read;  // by marketplace name
};

// Keeps a reference to the store, which must outlive the catalogue.
MarketplaceCatalog::MarketplaceCatalog(const PluginStore& store)
    : store_(store), state_(std::make_unique<State>()) {}

// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
MarketplaceCatalog::~MarketplaceCatalog() = default;

// Loads the registry of marketplaces on the first call, then picks one marketplace by name or
// tries them in order. The result holds copies, so it stays usable after the catalogue is gone.
base::Result<FoundPlugin> MarketplaceCatalog::Find(std::string_view id) {
  if (!state_->known) state_->known = LoadKnownMarketplaces(store_.dir);
  if (!*state_->known) return base::Fail(state_->known->error());
  const KnownMarketplacesFile& known = **state_->known;

  // The marketplace's manifest, read on first use.
  auto marketplace = [&](const std::string& name,
                         const KnownMarketplace& record) -> const State::ReadMarketplace& {
    auto it = state_->read.find(name);
    if (it != state_->read.end()) return it->second;
    State::ReadMarketplace read{.folder = record.install_location};
    auto manifest = plugin::LoadMarketplaceManifest(*store_.env.fs, read.folder);
    if (!manifest) {
      read.error = manifest.error();
    } else {
      read.manifest = std::move(*manifest);
      for (size_t i = 0; i < read.manifest.plugins.size(); ++i) {
        // try_emplace leaves an existing key alone, so with two entries of the same name the
        // earlier one wins.
        read.first_by_name.try_emplace(read.manifest.plugins[i].name, i);
      }
    }
    return state_->read.emplace(name, std::move(read)).first->second;
  };
  auto lookup = [&](const std::string& name, const std::string& plugin_name,
                    const KnownMarketplace& record) -> base::Result<FoundPlugin> {
    const State::ReadMarketplace& read = marketplace(name, record);
    if (read.error) return base::Fail(*read.error);
    auto at = read.first_by_name.find(plugin_name);
    if (at == read.first_by_name.end()) {
      return base::Fail(base::Errorf("plugin {} not found in marketplace {}",
                                     base::Quote(plugin_name), base::Quote(read.manifest.name)));
    }
    // Carries the name from the registry of marketplaces, not the one the manifest gives itself,
    // since later lookups go by the registry name.
    return FoundPlugin{
        .entry = read.manifest.plugins[at->second], .marketplace = name, .folder = read.folder};
  };

  const plugin::Identifier parts = plugin::ParseIdentifier(id);
  if (!parts.marketplace.empty()) {
    auto it = known.find(parts.marketplace);
    if (it == known.end()) {
      return base::Fail(base::Errorf("marketplace {} not found", base::Quote(parts.marketplace)));
    }
    return lookup(it->first, parts.name, it->second);
  }
  for (const auto& [name, record] : known) {  // sorted by name
    // A marketplace whose manifest doesn't read is passed over like one that lacks the plugin, so
    // one broken marketplace doesn't hide a match in the next. Its own error isn't shown; the
    // message after the loop is.
    if (auto found = lookup(name, parts.name, record)) return found;
  }
  return base::Fail(base::Errorf("plugin {} not found in any marketplace", base::Quote(id)));
}

base::Result<FoundPlugin> FindPluginInMarketplaces(const PluginStore& store, std::string_view id) {
  MarketplaceCatalog catalog(store);
  return catalog.Find(id);
}

base::Result<std::vector<std::string>> ReadEntryDependencies(
    const PluginStore& store, const plugin::MarketplacePluginEntry& entry,
    std::string_view marketplace_folder) {
  auto source = plugin::ParsePluginSource(entry.source);
  if (!source) return base::Fail(source.error());
  std::string folder;
  // An untyped source is a path relative to the marketplace folder.
  if (!source->typed) {
    auto inside = ResolveWithin(marketplace_folder, source->relative_path);
    if (!inside) return base::Fail(inside.error());
    folder = *inside;
  } else if (source->typed->source == plugin::kSourceDirectory && !source->typed->path.empty()) {
    folder = source->typed->path;
  } else {
    // Nothing is on disk yet for these sources, so the plugin enters the closure as one without
    // dependencies.
    return std::vector<std::string>{};
  }
  auto manifest = plugin::LoadManifest(*store.env.fs, folder, entry.name);
  if (!manifest) {
    // The marker lets InstallFailure tell a bad plugin manifest from other read errors after
    // callers have wrapped the message.
    return base::Fail(
        manifest.error().WithPayload(InstallFailureType{plugin::kErrManifestInvalid}));
  }
  return manifest->dependencies;
}

plugin::PluginError InstallFailure(std::string_view id, const base::Error& err) {
  plugin::PluginError out{.type = std::string(plugin::kErrGenericError),
                          .plugin_id = std::string(id),
                          .message = err.What()};
  // The first match wins. The explicit marker comes before a plugin error in the chain, and the
  // missing path comes last; whatever fits none keeps the generic type set above.
  if (const auto* marked = base::As<InstallFailureType>(err)) {
    out.type = marked->type;
  } else if (const auto* typed = base::As<plugin::PluginError>(err)) {
    out.type = typed->type;
  } else if (base::Is(err, kErrPathMissing)) {
    out.type = plugin::kErrManifestNotFound;
  }
  return out;
}

namespace {

// Fetches the listed plugin into `dest` (which must not exist yet); gives the
// commit it was fetched at, or "".
base::Result<std::string> Fetch(const base::Context& ctx, const PluginStore& store,
                                const plugin::PluginSource& source,
                                std::string_view marketplace_folder, const std::string& dest) {
  if (!source.typed) {
    auto inside = ResolveWithin(marketplace_folder, source.relative_path);
    if (!inside) return base::Fail(inside.error());
    if (auto copied = CopyLocal(*inside, dest); !copied) return base::Fail(copied.error());
    return std::string();
  }
  const plugin::TypedSource& typed = *source.typed;
  if (typed.source.empty()) return base::Fail(base::Error("empty plugin source"));
  // The cached copy is kept without its repository data. The commit is already known by then, and
  // a failed removal fails the whole fetch.
  auto drop_git = [&](std::string commit) -> base::Result<std::string> {
    if (auto removed = RemoveTree(base::path::Join(dest, ".git")); !removed) {
      return base::Fail(removed.error());
    }
    return commit;
  };
  if (typed.source == plugin::kSourceGit) {
    auto commit = GitClone(ctx, store.git, typed.url, dest, typed.ref);
    if (!commit) return base::Fail(commit.error());
    return drop_git(*commit);
  }
  if (typed.source == plugin::kSourceGitHub) {
    // SSH is tried first, so private repositories work with the user's keys; HTTPS is the
    // fallback.
    auto commit = GitClone(ctx, store.git, GitHubSSHAddress(store.git.github_host, typed.repo),
                           dest, typed.ref);
    // A cancelled context isn't retried. Before the second try, whatever the first left in dest is
    // removed, as a clone needs the folder absent. If both fail, the HTTPS error is the one
    // reported.
    if (!commit && !ctx.Done()) {
      (void)RemoveTree(dest);
      commit = GitClone(ctx, store.git, GitHubHTTPSAddress(store.git.github_host, typed.repo), dest,
                        typed.ref);
    }
    if (!commit) return base::Fail(commit.error());
    return drop_git(*commit);
  }
  if (typed.source == plugin::kSourceDirectory) {
    if (auto copied = CopyLocal(typed.path, dest); !copied) return base::Fail(copied.error());
    return std::string();
  }
  if (typed.source == plugin::kSourceGitSubdir) {
    return GitSparseCheckout(ctx, store.git, typed.url, dest, typed.path, typed.ref);
  }
  return base::Fail(base::Errorf("unsupported plugin source type: {}", typed.source));
}

// Fetches one plugin into the cache (or reuses its cached copy) and gives
// its installation entry for the scope.
base::Result<PluginInstallationEntry> CacheAndRegister(
    const base::Context& ctx, const PluginStore& store, const std::string& id,
    const FoundPlugin& found, std::string_view scope, std::string_view project) {
  auto source = plugin::ParsePluginSource(found.entry.source);
  if (!source) return base::Fail(base::Wrap(source.error(), "parse source"));
  // Checked before any download, so an unusable scope or project path costs no fetch and leaves no
  // folder behind.
  if (auto ok = CheckInstallationEntry(
          id, {.scope = std::string(scope), .project_path = std::string(project)});
      !ok) {
    return base::Fail(ok.error());
  }
  const plugin::Identifier parts = plugin::ParseIdentifier(id);
  const std::string version =
      found.entry.version.empty() ? std::string(kLatest) : found.entry.version;
  // These three values become the folders below cache/, so each must be a single path component
  // before a path is built from them.
  for (const auto& [what, value] :
       {std::pair{"marketplace", parts.marketplace}, std::pair{"plugin name", parts.name},
        std::pair{"version", version}}) {
    if (auto ok = CheckPathComponent(what, value); !ok) return base::Fail(ok.error());
  }
  const std::string parent = base::path::Join(store.dir, "cache", parts.marketplace, parts.name);
  std::string install_path = base::path::Join(parent, version);
  std::string final_version = version;
  // Stays empty for local sources and when a cached copy is reused, so such entries carry no
  // commit.
  std::string commit;

  // A cached copy is reused only when it is whole: a copy torn by a killed
  // removal, or never completed, is fetched again.
  const bool reuse =
      IsWholeCopy(parent, version) && plugin::LoadManifest(*store.env.fs, install_path, parts.name);
  // The cache is looked up by the listed version. With 1.0 listed and a whole, readable copy in
  // 1.0, nothing is fetched. With no version listed and 1.2 in the manifest, the copy lands in
  // 1.2; the next install looks in latest, finds no copy there and fetches again.
  if (!reuse) {
    if (auto made = platform::os::MkdirAll(parent, 0755); !made) return base::Fail(made.error());
    // Fetched beside the version folder and swapped in only when whole.
    auto work = WorkFolder::Make(parent, kFetchFolderPrefix);
    if (!work) return base::Fail(work.error());
    // A subfolder that isn't created here, because Fetch needs a destination that doesn't exist
    // yet.
    const std::string fetched = base::path::Join(work->path(), "plugin");
    auto got = Fetch(ctx, store, *source, found.folder, fetched);
    if (!got) return base::Fail(got.error());
    commit = *got;

    // The manifest's version names the folder; an unreadable manifest counts
    // as one without a version and is reported when the plugin loads.
    if (auto manifest = plugin::LoadManifest(*store.env.fs, fetched, parts.name);
        manifest && !manifest->version.empty()) {
      // The manifest's version overrides the listed one and comes from the fetched files, so it
      // needs its own check before it becomes a folder name.
      final_version = manifest->version;
      if (auto ok = CheckPathComponent("version", final_version); !ok) {
        return base::Fail(ok.error());
      }
    }
    install_path = base::path::Join(parent, final_version);
    // Checked on the final path, right before the step that may replace an existing version
    // folder.
    if (!IsStrictlyInside(base::path::Join(store.dir, "cache"), install_path)) {
      return base::Fail(base::Errorf(
          "refusing to replace {}: not inside the plugins folder's cache/", install_path));
    }
    if (auto placed = PutCopyInPlace(*work, fetched, parent, final_version); !placed) {
      return base::Fail(base::Wrap(placed.error(), "move plugin"));
    }
  }

  // Only builds the entry; Install writes it to the registry later.
  return PluginInstallationEntry{.scope = std::string(scope),
                                 .project_path = std::string(project),
                                 .install_path = install_path,
                                 .version = final_version,
                                 .git_commit_sha = commit};
}

}  // namespace

base::Result<InstallOutcome> Install(const base::Context& ctx, const PluginStore& store,
                                     std::string_view id, std::string_view scope,
                                     std::string_view project, const PluginPolicy* policy) {
  // Without a policy, or with no entry for the id, the install is allowed; only an explicit false
  // stops it, before anything on disk is touched.
  if (policy != nullptr) {
    if (auto it = policy->find(std::string(id)); it != policy->end() && !it->second) {
      return base::Fail(base::Error("plugin is blocked by policy"));
    }
  }
  SweepStaleWorkFolders(store.dir);
  // One catalogue serves both the dependency pass and the fetch loop, so both see the same
  // manifests even if the files change in between.
  MarketplaceCatalog catalog(store);
  auto root = catalog.Find(id);
  if (!root) return base::Fail(root.error());
  // Asking for "a" when marketplace m lists it gives "a@m", the form under which it is recorded.
  const std::string root_id = root->entry.name + "@" + root->marketplace;

  // A bare dependency name is taken from the root's marketplace. With root a@m, "b" becomes "b@m"
  // and "c@n" stays as it is; a bare name listed by c@n is also looked up in m.
  auto complete = [&](const std::string& asked) {
    const plugin::Identifier parts = plugin::ParseIdentifier(asked);
    return parts.marketplace.empty() ? parts.name + "@" + root->marketplace : asked;
  };
  const plugin::DependencyLookup reader =
      [&](const std::string& asked) -> base::Result<std::vector<std::string>> {
    auto found = catalog.Find(complete(asked));
    if (!found) return base::Fail(found.error());
    return ReadEntryDependencies(store, found->entry, found->folder);
  };
  // The whole order is settled before the first fetch, so a cycle or an unknown dependency fails
  // with nothing installed.
  auto order = plugin::ResolveDependencyClosure(root_id, reader);
  if (!order) return base::Fail(base::Wrap(order.error(), "resolve dependencies"));

  // The plugins fetched are recorded together with one registry save, also
  // when a later one fails: those stay installed.
  std::vector<std::pair<std::string, PluginInstallationEntry>> fetched;
  // Moves the list away, so it may run only once and nothing may read fetched afterwards.
  auto record = [&]() -> base::Status {
    if (fetched.empty()) return base::Ok();
    if (auto saved = AddInstalledPlugins(store.dir, std::move(fetched)); !saved) {
      return base::Fail(base::Wrap(saved.error(), "install " + root_id));
    }
    return base::Ok();
  };
  for (const std::string& listed : *order) {
    const std::string full = complete(listed);
    auto found = catalog.Find(full);
    // Plugins fetched before this one are still recorded. The result of that save is dropped so
    // that the caller gets the error that stopped the install.
    if (!found) {
      (void)record();
      return base::Fail(base::Wrap(found.error(), "find dependency " + listed));
    }
    auto entry = CacheAndRegister(ctx, store, full, *found, scope, project);
    if (!entry) {
      (void)record();
      return base::Fail(base::Wrap(entry.error(), "install " + full));
    }
    fetched.emplace_back(full, std::move(*entry));
  }
  // Filled before record(), which empties the list. The fetch order is kept and the root is left
  // out.
  InstallOutcome outcome{.id = root_id};
  for (const auto& [full, _] : fetched) {
    if (full != root_id) outcome.dependencies.push_back(full);
  }
  if (auto saved = record(); !saved) return base::Fail(saved.error());
  return outcome;
}

base::Result<UpdateResult> Update(const base::Context& ctx, const PluginStore& store,
                                  std::string_view id, std::string_view scope,
                                  std::string_view project) {
  // Reads the registry afresh on each call and matches both scope and project path. An unreadable
  // registry or a missing installation gives an empty version.
  auto version_of = [&]() -> std::string {
    auto registry = LoadInstalledPlugins(store.dir);
    if (!registry) return "";
    auto it = registry->plugins.find(std::string(id));
    if (it == registry->plugins.end()) return "";
    for (const auto& entry : it->second) {
      if (entry.scope == scope && entry.project_path == project) return entry.version;
    }
    return "";
  };
  UpdateResult result{.old_version = version_of()};
  const plugin::Identifier parts = plugin::ParseIdentifier(id);
  // A failed refresh isn't fatal: the install then works from the marketplace as it is on disk. A
  // bare name refreshes nothing.
  if (!parts.marketplace.empty()) (void)UpdateMarketplace(ctx, store, parts.marketplace);
  if (auto installed = Install(ctx, store, id, scope, project); !installed) {
    return base::Fail(installed.error());
  }
  result.new_version = version_of();
  // Compares version names, not contents: 1.0 to 1.1 is a change, while latest to latest isn't,
  // even if files were fetched again.
  result.changed = result.old_version != result.new_version;
  return result;
}

base::Status Uninstall(const PluginStore& store, std::string_view id, std::string_view scope,
                       std::string_view project, bool delete_files) {
  auto registry = LoadInstalledPlugins(store.dir);
  if (!registry) return base::Fail(registry.error());
  auto it = registry->plugins.find(std::string(id));
  if (it == registry->plugins.end() || it->second.empty()) {
    return base::Fail(base::Errorf("plugin {} is not installed", id));
  }
  // Points into the local registry object, so that must stay alive and unmodified while the
  // pointer is in use.
  const PluginInstallationEntry* chosen = nullptr;
  std::string scopes;
  for (const auto& entry : it->second) {
    if (chosen == nullptr && entry.scope == scope && entry.project_path == project) chosen = &entry;
    // Collects the scopes of all installations of the id for the message below, for example "user
    // project".
    scopes += (scopes.empty() ? "" : " ") + entry.scope;
  }
  if (chosen == nullptr) {
    return base::Fail(base::Errorf("plugin {} is not installed in {} scope (installed in: [{}])",
                                   id, scope, scopes));
  }

  bool shared = false;
  for (const auto& [other_id, entries] : registry->plugins) {
    for (const auto& entry : entries) {
      // Comparing addresses leaves out only the chosen entry itself. The same plugin in user and
      // project scope at one version shares one cache folder, so removing either must leave the
      // files for the other.
      if (&entry != chosen && entry.install_path == chosen->install_path) shared = true;
    }
  }
  const std::string install_path = chosen->install_path;

  // The registry changes first: a process stopped after it leaves the plugin
  // not installed, never "installed" over a half-removed copy.
  auto removed = RemoveInstalledPluginScope(store.dir, id, scope, project);
  if (!removed) return base::Fail(removed.error());
  // Only copies inside cache/: the registry is outside data that plugin
  // hooks can reach.
  if (delete_files && !install_path.empty() && !shared) (void)RemoveCopy(store.dir, install_path);
  SweepStaleWorkFolders(store.dir);
  // Options, data and private home belong to the id, not to a scope, so they stay while another
  // installation remains. Failures here are ignored, because the registry already says the plugin
  // is gone.
  if (removed->last) {
    DeletePluginOptions(store.env, store.dir, id, store.work_dir);
    if (auto data = PluginDataDir(store.dir, id)) (void)RemoveTree(*data);
    (void)RemovePluginPrivateHome(store.dir, id);
  }
  return base::Ok();
}

}  // namespace zedod::cli::pluginio
