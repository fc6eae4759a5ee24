/*
 * Remembers trusted folders in a JSON file under the home folder and answers whether a workspace
 * is among them. Lookups go through ReadRecords, which takes a store that is absent, unreadable,
 * malformed or writable by others as holding no records, so doubt means not trusted. TrustFolder
 * reads the records, adds one and rewrites the whole file. WorkspaceTrusted looks up the key from
 * TrustKeyFor, so trust has to be recorded under that same key to be found.
 */
#include "cli/localio/folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/path.h"
#include "cli/localio/filesystem.h"
#include "cli/localio/project.h"

namespace zedod::cli::localio {
namespace {

namespace json = base::json;

// `trusted_at` is the now_ms given to TrustFolder, or 0 if the store held no integer; it plays no
// part in deciding trust.
struct TrustRecord {
  std::string folder;
  int64_t trusted_at = 0;
};

// Whether the store at `path` can only have been written by this user.
bool StoreIsPrivate(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test whatever it points
  // to.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Mode 0644 passes, 0664 and 0646 do not.
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<TrustRecord> ReadRecords(std::string_view home) {
  const std::string path = TrustStorePath(home);
  if (home.empty() || !StoreIsPrivate(path)) return {};
  auto bytes = FS().ReadFileBytes(path);
  if (!bytes) return {};
  auto doc = json::Parse(*bytes);
  if (!doc || !doc->is_object()) return {};
  auto folders = doc->find("folders");
  if (folders == doc->end() || !folders->is_object()) return {};
  std::vector<TrustRecord> out;
  for (const auto& [folder, record] : folders->items()) {
    if (folder.empty() || !base::path::IsAbs(folder)) continue;
    TrustRecord r{folder, 0};
    // A record without a usable time still counts as trusted, with time 0.
    if (record.is_object()) {
      auto at = record.find("trusted_at");
      if (at != record.end() && at->is_number_integer()) r.trusted_at = at->get<int64_t>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::string TrustStorePath(std::string_view home) {
  return base::path::Join(home, ".zedod", kTrustStoreName);
}

std::vector<std::string> LoadTrustedFolders(std::string_view home) {
  std::vector<std::string> out;
  for (auto& r : ReadRecords(home)) out.push_back(std::move(r.folder));
  return out;
}

bool IsFolderTrusted(std::string_view home, std::string_view folder) {
  if (folder.empty() || !base::path::IsAbs(folder)) return false;
  // Both sides are cleaned, so "/a/b/" matches a stored "/a/b". The match is exact: trust in "/a"
  // does not reach "/a/b".
  const std::string want = base::path::Clean(folder);
  const auto records = ReadRecords(home);
  return std::any_of(records.begin(), records.end(),
                     [&](const TrustRecord& r) { return base::path::Clean(r.folder) == want; });
}

base::Status TrustFolder(std::string_view home, std::string_view folder, int64_t now_ms) {
  if (home.empty()) return base::Fail(base::Error("trust folder: no home folder"));
  if (!base::path::IsAbs(folder)) {
    return base::Fail(base::Errorf("trust folder: {} is not absolute", folder));
  }
  const std::string dir = base::path::Join(home, ".zedod");
  // mkdir makes one level only, so the home folder must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("trust folder: create {}: {}", dir, std::strerror(errno)));
  }
  std::vector<TrustRecord> records = ReadRecords(home);
  const std::string clean = base::path::Clean(folder);
  auto it = std::find_if(records.begin(), records.end(), [&](const TrustRecord& r) {
    return base::path::Clean(r.folder) == clean;
  });
  // A folder already listed keeps its first time, but the file is written again.
  if (it == records.end()) records.push_back({clean, now_ms});

  json::Writer w;
  w.BeginObject().Key("folders").BeginObject();
  std::sort(records.begin(), records.end(),
            [](const TrustRecord& a, const TrustRecord& b) { return a.folder < b.folder; });
  for (const auto& r : records) {
    w.Key(r.folder).BeginObject().Key("trusted_at").Int(r.trusted_at).EndObject();
  }
  w.EndObject().EndObject();
  auto text = std::move(w).Finish();
  if (!text) return base::Fail(base::Wrap(text.error(), "trust folder"));
  std::string indented = json::Indent(*text);
  indented.push_back('\n');
  if (auto st = FS().WriteFileAtomic(TrustStorePath(home), indented); !st) {
    return base::Fail(base::Wrap(st.error(), "trust folder"));
  }
  return base::Ok();
}

// An empty key is never found trusted, since IsFolderTrusted refuses it.
std::string TrustKeyFor(std::string_view cwd) { return FindCanonicalGitRoot(cwd); }

bool TrustWorkspaceFromEnv() {
  const char* v = std::getenv(std::string(kTrustWorkspaceEnv).c_str());
  // Only the exact value "1" counts; "true" or an empty value does not.
  return v != nullptr && std::string_view(v) == "1";
}

bool WorkspaceTrusted(std::string_view home, std::string_view cwd) {
  return TrustWorkspaceFromEnv() || IsFolderTrusted(home, TrustKeyFor(cwd));
}

}  // namespace zedod::cli::localio
