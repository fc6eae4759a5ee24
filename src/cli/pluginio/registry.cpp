/*
 * Loads, edits and saves the two JSON registries of the plugins folder. File text is parsed and
 * decoded into typed records, and the WriteJSON overloads turn the records back into text that
 * WriteRegistry indents and saves. Edits go through EditRegistry, which holds the folder lock
 * while it loads the file, runs the caller's change and saves if told to. The public save and edit
 * functions take that lock themselves, so a change callback must not call them: it would wait for
 * a lock its own caller holds.
 */
#include "cli/pluginio/registry.h"

#include <algorithm>
#include <chrono>

#include "base/strconv.h"
#include "base/time.h"
#include "cli/pluginio/plugins_dir.h"

namespace zedod::cli::pluginio {
namespace {

namespace json = base::json;

constexpr mode_t kRegistryMode = 0644;

base::Error TypeError(std::string_view what, std::string_view want) {
  return base::Errorf("json: {} must be {}", what, want);
}

// A null item yields an entry with empty fields instead of an error. `where` is used to name the
// place in error messages.
base::Result<PluginInstallationEntry> ReadEntry(const json::Json& v, const std::string& where) {
  PluginInstallationEntry e;
  if (v.is_null()) return e;
  if (!v.is_object()) return base::Fail(TypeError(where, "an object"));
  auto st = json::RecordReader(v, where)
                .Str("scope", e.scope)
                .Str("projectPath", e.project_path)
                .Str("installPath", e.install_path)
                .Str("version", e.version)
                .Str("installedAt", e.installed_at)
                .Str("lastUpdated", e.last_updated)
                .Str("gitCommitSha", e.git_commit_sha)
                .Done();
  if (!st) return base::Fail(st.error());
  return e;
}

base::Result<InstalledPluginsFile> DecodeInstalled(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  InstalledPluginsFile file;
  // Starts at 0 instead of the struct's default of 2, so a null document, an absent version and a
  // stored 0 all meet the test at the end and become 2. Any other stored number is kept.
  file.version = 0;
  if (!doc->is_null()) {
    if (!doc->is_object()) return base::Fail(TypeError("installed plugins", "an object"));
    auto st = json::RecordReader(*doc)
                  .Int("version", file.version)
                  .Member("plugins",
                          [&](const json::Json& plugins, const std::string& path) -> base::Status {
                            if (!plugins.is_object()) {
                              return base::Fail(TypeError(path, "an object"));
                            }
                            for (const auto& [id, list] : plugins.items()) {
                              // The id is entered before the null test, so an id whose list is
                              // null stays in the map with no installations and is written back as
                              // an empty array.
                              auto& entries = file.plugins[id];
                              if (list.is_null()) continue;
                              const std::string where = path + "." + id;
                              if (!list.is_array()) return base::Fail(TypeError(where, "a list"));
                              for (const auto& item : list) {
                                // One bad item fails the whole decode. Skipping it would let the
                                // next edit write the file back without it.
                                auto entry = ReadEntry(item, where);
                                if (!entry) return base::Fail(entry.error());
                                entries.push_back(std::move(*entry));
                              }
                            }
                            return base::Ok();
                          })
                  .Done();
    if (!st) return base::Fail(st.error());
  }
  if (file.version == 0) file.version = 2;
  return file;
}

base::Result<KnownMarketplacesFile> DecodeKnown(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return base::Fail(doc.error());
  KnownMarketplacesFile file;
  if (doc->is_null()) return file;
  if (!doc->is_object()) return base::Fail(TypeError("known marketplaces", "an object"));
  for (const auto& [name, v] : doc->items()) {
    KnownMarketplace m;
    // A null record still reaches the assignment below, so the marketplace keeps its name with
    // default fields.
    if (!v.is_null()) {
      if (!v.is_object()) return base::Fail(TypeError(name, "an object"));
      auto st = json::RecordReader(v, name)
                    .Member("source",
                            [&](const json::Json& s, const std::string&) -> base::Status {
                              auto source = plugin::ReadMarketplaceSource(s);
                              if (!source) return base::Fail(source.error());
                              m.source = std::move(*source);
                              return base::Ok();
                            })
                    .Str("installLocation", m.install_location)
                    .Str("lastUpdated", m.last_updated)
                    .Bool("autoUpdate", m.auto_update)
                    .Done();
      if (!st) return base::Fail(st.error());
    }
    file[name] = std::move(m);
  }
  return file;
}

// Declared ahead of WriteRegistry because the template must see these overloads where it is
// defined: lookup by argument type does not search the unnamed namespace. The marketplaces
// registry is a bare std::map with no WriteJSON of its own, and this pair gives both registries
// one name to call.
void WriteRecordJSON(json::Writer& w, const InstalledPluginsFile& file);
void WriteRecordJSON(json::Writer& w, const KnownMarketplacesFile& file);

template <class T>
base::Status WriteRegistry(std::string_view plugins_dir, std::string_view name, const T& record) {
  json::Writer w;
  WriteRecordJSON(w, record);
  // Finish consumes the writer and can fail. The file is touched only after it succeeds, so a
  // record that cannot be serialised leaves the old registry in place.
  auto compact = std::move(w).Finish();
  if (!compact) return base::Fail(compact.error());
  return WritePluginsFile(plugins_dir, name, json::Indent(*compact), kRegistryMode);
}

void WriteRecordJSON(json::Writer& w, const InstalledPluginsFile& file) { WriteJSON(w, file); }

void WriteRecordJSON(json::Writer& w, const KnownMarketplacesFile& file) {
  w.BeginObject();
  for (const auto& [name, m] : file) {
    w.Key(name);
    WriteJSON(w, m);
  }
  w.EndObject();
}

// The lock is taken by the public functions; these run under it.
base::Status SaveInstalledLocked(std::string_view plugins_dir, const InstalledPluginsFile& file) {
  return WriteRegistry(plugins_dir, kInstalledPluginsFile, file);
}

base::Status SaveKnownLocked(std::string_view plugins_dir, const KnownMarketplacesFile& file) {
  return WriteRegistry(plugins_dir, kKnownMarketplacesFile, file);
}

// Loads a registry, changes it and saves it, all under the plugins folder's
// lock.
template <class File, class Load, class Save>
base::Status EditRegistry(std::string_view plugins_dir, Load load, Save save_locked,
                          const RegistryChange<File>& change) {
  // The descriptor lives until the function returns, which keeps the lock through the save.
  // Loading has to come after it, or another writer's save could land between the read and the
  // write and be overwritten.
  auto lock = LockPluginsDir(plugins_dir);
  if (!lock) return base::Fail(lock.error());
  auto file = load(plugins_dir);
  // A registry that cannot be read or parsed ends the edit here, so its contents are never
  // replaced by a fresh file.
  if (!file) return base::Fail(file.error());
  // The change works on the copy in memory. On an error or false that copy is dropped, and
  // whatever the callback altered in it is not saved.
  auto write = change(*file);
  if (!write) return base::Fail(write.error());
  if (!*write) return base::Ok();
  return save_locked(plugins_dir, *file);
}

}  // namespace

// scope and installPath are written even when empty, while the other fields are left out. A
// user-scope entry with only an install path "/x" becomes {"scope":"user","installPath":"/x"}. The
// order of the calls is the key order in the file.
void WriteJSON(json::Writer& w, const PluginInstallationEntry& entry) {
  w.BeginObject();
  w.Key("scope").String(entry.scope);
  w.StringIfNotEmpty("projectPath", entry.project_path);
  w.Key("installPath").String(entry.install_path);
  w.StringIfNotEmpty("version", entry.version);
  w.StringIfNotEmpty("installedAt", entry.installed_at);
  w.StringIfNotEmpty("lastUpdated", entry.last_updated);
  w.StringIfNotEmpty("gitCommitSha", entry.git_commit_sha);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const InstalledPluginsFile& file) {
  w.BeginObject();
  w.Key("version").Int(file.version);
  w.Key("plugins").BeginObject();
  // std::map iterates in key order, so the same records give the same text whatever order they
  // were added in.
  for (const auto& [id, entries] : file.plugins) {
    w.Key(id).BeginArray();
    for (const auto& e : entries) WriteJSON(w, e);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
}

void WriteJSON(json::Writer& w, const KnownMarketplace& m) {
  w.BeginObject();
  // The key must come directly before plugin::WriteJSON, which supplies its value.
  w.Key("source");
  plugin::WriteJSON(w, m.source);
  w.Key("installLocation").String(m.install_location);
  w.StringIfNotEmpty("lastUpdated", m.last_updated);
  w.BoolIfTrue("autoUpdate", m.auto_update);
  w.EndObject();
}

base::Result<InstalledPluginsFile> LoadInstalledPlugins(std::string_view plugins_dir) {
  auto bytes = ReadPluginsFile(plugins_dir, kInstalledPluginsFile);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read installed plugins"));
  // Two layers are unwrapped: the Result says whether the read worked, the optional inside it
  // whether the file exists. A missing file gives the struct's defaults.
  if (!*bytes) return InstalledPluginsFile{};
  auto file = DecodeInstalled(**bytes);
  if (!file) return base::Fail(base::Wrap(file.error(), "parse installed plugins"));
  return file;
}

base::Status SaveInstalledPlugins(std::string_view plugins_dir, const InstalledPluginsFile& file) {
  auto lock = LockPluginsDir(plugins_dir);
  if (!lock) return base::Fail(lock.error());
  return SaveInstalledLocked(plugins_dir, file);
}

base::Result<std::string> ResolveInstalledId(const InstalledPluginsFile& file,
                                             std::string_view name) {
  const std::string asked(name);
  // An exact match wins even when its list is empty. A name with "@" is already a full id, so it
  // is returned as it is, installed or not, and never matched by name part.
  if (file.plugins.contains(asked) || asked.find('@') != std::string::npos) return asked;
  std::vector<std::string> matches;
  for (const auto& [id, entries] : file.plugins) {
    // Ids left with an empty list do not count, so one of them cannot make a bare name ambiguous.
    if (!entries.empty() && plugin::ParseIdentifier(id).name == asked) matches.push_back(id);
  }
  if (matches.empty()) return asked;
  if (matches.size() == 1) return matches.front();
  std::string listed;
  for (const auto& id : matches) listed += (listed.empty() ? "" : ", ") + id;
  return base::Fail(base::Errorf("plugin {} is installed from several marketplaces: {}; name one",
                                 base::Quote(asked), listed));
}

base::Status EditInstalledPlugins(std::string_view plugins_dir,
                                  const RegistryChange<InstalledPluginsFile>& change) {
  return EditRegistry(plugins_dir, LoadInstalledPlugins, SaveInstalledLocked, change);
}

base::Status CheckInstallationEntry(std::string_view id, const PluginInstallationEntry& entry) {
  // Only "user" and "managed" may go without a project path. Any other text counts as tied to a
  // project, because scope and path together identify an entry within its id.
  if (entry.scope != "user" && entry.scope != "managed" && entry.project_path.empty()) {
    return base::Fail(base::Errorf("AddInstalledPlugin: scope {} requires a non-empty projectPath",
                                   base::Quote(entry.scope)));
  }
  auto valid = CheckPluginID(id);
  if (!valid) return base::Fail(base::Wrap(valid.error(), "AddInstalledPlugin"));
  return base::Ok();
}

// Goes through the list form so that checks, time stamp and replacement follow the same rules for
// one entry and for many.
base::Status AddInstalledPlugin(std::string_view plugins_dir, std::string_view id,
                                PluginInstallationEntry entry) {
  std::vector<std::pair<std::string, PluginInstallationEntry>> one;
  one.emplace_back(std::string(id), std::move(entry));
  return AddInstalledPlugins(plugins_dir, std::move(one));
}

base::Status AddInstalledPlugins(
    std::string_view plugins_dir,
    std::vector<std::pair<std::string, PluginInstallationEntry>> installations) {
  // The checks run before the lock is taken, so a refused entry does not even create the plugins
  // folder.
  for (const auto& [id, entry] : installations) {
    if (auto ok = CheckInstallationEntry(id, entry); !ok) return ok;
  }
  // The callback moves the entries out of `installations`, so it can run only once; EditRegistry
  // calls it a single time.
  return EditInstalledPlugins(plugins_dir, [&](InstalledPluginsFile& file) -> base::Result<bool> {
    for (auto& [id, entry] : installations) {
      if (entry.installed_at.empty()) {
        entry.installed_at =
            base::FormatRFC3339(std::chrono::system_clock::now(), base::Zone::kLocal);
      }
      auto& entries = file.plugins[id];
      // With ("user", "") and ("project", "/a") recorded, adding ("project", "/a") replaces the
      // second entry and adding ("project", "/b") appends a third. Fields the new entry leaves
      // empty are not carried over from the old one. Two entries in one call with the same id,
      // scope and path end as one, the later.
      auto same =
          std::find_if(entries.begin(), entries.end(), [&](const PluginInstallationEntry& e) {
            return e.scope == entry.scope && e.project_path == entry.project_path;
          });
      if (same != entries.end()) {
        *same = std::move(entry);
      } else {
        entries.push_back(std::move(entry));
      }
    }
    return true;
  });
}

base::Result<RemovedInstallation> RemoveInstalledPluginScope(std::string_view plugins_dir,
                                                             std::string_view id,
                                                             std::string_view scope,
                                                             std::string_view project_path) {
  // Without the folder there is no registry and nothing to remove; the
  // folder is not made for that.
  auto present = ReadPluginsFile(plugins_dir, kInstalledPluginsFile);
  // A failed read is not reported here. It falls through to the edit, which reads again and
  // returns the error with its usual prefix.
  if (present && !*present) return RemovedInstallation{};
  RemovedInstallation out;
  auto edited =
      EditInstalledPlugins(plugins_dir, [&](InstalledPluginsFile& file) -> base::Result<bool> {
        auto it = file.plugins.find(std::string(id));
        if (it == file.plugins.end()) return false;
        auto& entries = it->second;
        // The size before and after erasing tells whether anything matched. When nothing did, the
        // callback returns false and the file is not rewritten.
        const auto before = entries.size();
        std::erase_if(entries, [&](const PluginInstallationEntry& e) {
          return e.scope == scope && e.project_path == project_path;
        });
        if (entries.size() == before) return false;
        // `last` must be set before the erase below, which destroys the list that `entries` refers
        // to.
        out = {.removed = true, .last = entries.empty()};
        if (out.last) file.plugins.erase(it);
        return true;
      });
  // `out` may already say removed when the save fails, so the error is returned in its place.
  if (!edited) return base::Fail(edited.error());
  return out;
}

base::Result<KnownMarketplacesFile> LoadKnownMarketplaces(std::string_view plugins_dir) {
  auto bytes = ReadPluginsFile(plugins_dir, kKnownMarketplacesFile);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read known marketplaces"));
  if (!*bytes) return KnownMarketplacesFile{};
  auto file = DecodeKnown(**bytes);
  if (!file) return base::Fail(base::Wrap(file.error(), "parse known marketplaces"));
  return file;
}

base::Status SaveKnownMarketplaces(std::string_view plugins_dir,
                                   const KnownMarketplacesFile& file) {
  auto lock = LockPluginsDir(plugins_dir);
  if (!lock) return base::Fail(lock.error());
  return SaveKnownLocked(plugins_dir, file);
}

base::Status EditKnownMarketplaces(std::string_view plugins_dir,
                                   const RegistryChange<KnownMarketplacesFile>& change) {
  return EditRegistry(plugins_dir, LoadKnownMarketplaces, SaveKnownLocked, change);
}

base::Status SetMarketplaceAutoUpdate(std::string_view plugins_dir, std::string_view name,
                                      bool on) {
  // One lambda serves both the outer Status and the callback's Result<bool>, keeping the message
  // the same whether the file or only the name is missing.
  auto not_found = [&] {
    return base::Fail(base::Errorf("marketplace {} not found", base::Quote(name)));
  };
  auto present = ReadPluginsFile(plugins_dir, kKnownMarketplacesFile);
  // Answering here keeps the edit from creating the plugins folder just to report a missing
  // marketplace. A read error goes on to the edit, which reports it.
  if (present && !*present) return not_found();
  return EditKnownMarketplaces(plugins_dir, [&](KnownMarketplacesFile& file) -> base::Result<bool> {
    auto it = file.find(std::string(name));
    // Looked up again under the lock, since the check above ran without it. The error makes
    // EditRegistry stop before saving.
    if (it == file.end()) return not_found();
    it->second.auto_update = on;
    return true;
  });
}

}  // namespace zedod::cli::pluginio
