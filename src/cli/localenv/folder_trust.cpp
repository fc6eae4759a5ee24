/*
 * Keeps the folders a user trusts in a JSON file under the home folder and answers whether a given
 * folder is among them. Lookups and recording both read through ReadStore but treat its failure
 * differently: a lookup takes a failed store as empty and answers no, while TrustFolder gives up
 * without writing. TrustFolder reads, changes and replaces the store under a lock file; lookups
 * take no lock. The run's decision tries the environment switch first, and the store is consulted
 * just when that is off.
 */
#include "cli/localenv/folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/project.h"
#include "platform/os/bounded_read.h"
#include "platform/os/file_lock.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {
namespace {

namespace json = base::json;

// trusted_at stays 0 when the store gives no integer for it. It is carried along to the next write
// and has no part in a trust decision.
struct TrustRecord {
  std::string folder;
  int64_t trusted_at = 0;
};

// The store's records; none when there is no store. A store that is there
// but is not a private regular file of this user, cannot be read or does not
// parse fails naming the file: it is neither believed nor rewritten.
base::Result<std::vector<TrustRecord>> ReadStore(std::string_view home) {
  const std::string path = TrustStorePath(home);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a part of the path above the store is not a folder, so there can be no store
    // either.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<TrustRecord>();
    return base::Fail(platform::os::PathError("stat", path, errno));
  }
  // A link is not followed: its target could be anyone's.
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{}: not a regular file", path));
  // Being readable by others is fine: 0644 passes, while 0664 and 0666 fail on their write bits.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(base::Errorf("{}: not private to this user", path));
  }
  auto bytes = platform::os::ReadRegularFile(path, platform::os::kMaxStateFileBytes);
  if (!bytes) return base::Fail(bytes.error());
  std::vector<TrustRecord> out;
  // Must come before the parse, since blank text is not valid JSON and would stop TrustFolder from
  // ever filling an empty store.
  if (base::TrimSpace(*bytes).empty()) return out;
  auto doc = json::Parse(*bytes);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "parse " + path));
  if (!doc->is_object()) return base::Fail(base::Errorf("parse {}: not a JSON object", path));
  auto folders = doc->find("folders");
  if (folders == doc->end()) return out;
  if (!folders->is_object()) {
    return base::Fail(base::Errorf("parse {}: \"folders\" is not an object", path));
  }
  for (const auto& [folder, record] : folders->items()) {
    // An entry that names no absolute folder is skipped without failing the store, so its
    // neighbours still count.
    if (folder.empty() || !base::path::IsAbs(folder)) continue;
    TrustRecord r{folder, 0};
    // The key alone makes the record: {"/a": 1} still yields /a, with time 0.
    if (record.is_object()) {
      auto at = record.find("trusted_at");
      if (at != record.end() && at->is_number_integer()) r.trusted_at = at->get<int64_t>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The records a trust decision believes: none from a store that failed.
std::vector<TrustRecord> ReadRecords(std::string_view home) {
  if (home.empty()) return {};
  auto records = ReadStore(home);
  if (!records) {
    // Lookups have no way to return an error, so this debug line is the sole trace of a rejected
    // store.
    base::log::Debug("folder trust store ignored", {{"err", records.error()}});
    return {};
  }
  return std::move(*records);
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
  const std::string want = base::path::Clean(folder);
  const auto records = ReadRecords(home);
  // Cleaning both sides lets a stored "/work/a/" match "/work/a". The match is exact: a record for
  // /work/a does not cover /work/a/sub; subfolders of a repository are covered through
  // TrustKeyFor.
  return std::any_of(records.begin(), records.end(),
                     [&](const TrustRecord& r) { return base::path::Clean(r.folder) == want; });
}

base::Status TrustFolder(std::string_view home, std::string_view folder, int64_t now_ms) {
  if (home.empty()) return base::Fail(base::Error("trust folder: no home folder"));
  if (!base::path::IsAbs(folder)) {
    return base::Fail(base::Errorf("trust folder: {} is not absolute", folder));
  }
  const std::string dir = base::path::Join(home, ".zedod");
  // Makes one level, so the home folder itself must exist. It has to precede the lock, whose file
  // lives in this folder; one that already exists keeps its mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Errorf("trust folder: create {}: {}", dir, std::strerror(errno)));
  }
  // The read and the write happen under the store's lock file, so a folder
  // another process trusts meanwhile is kept.
  auto lock = platform::os::AcquireFileLock(TrustStorePath(home) + ".lock", 0600);
  // The lock has a file of its own because the store is replaced by a rename, and a lock on the
  // old file would not guard the new one.
  if (!lock) return base::Fail(base::Wrap(lock.error(), "trust folder"));
  // Never rewrite a store that could not be read: its records would be lost.
  auto read = ReadStore(home);
  if (!read) return base::Fail(base::Wrap(read.error(), "trust folder"));
  std::vector<TrustRecord> records = std::move(*read);
  const std::string clean = base::path::Clean(folder);
  auto it = std::find_if(records.begin(), records.end(), [&](const TrustRecord& r) {
    return base::path::Clean(r.folder) == clean;
  });
  // A folder already recorded keeps its first time: trusted at 1700000000000 and again at
  // 1800000000000, it stays at 1700000000000.
  if (it == records.end()) records.push_back({clean, now_ms});

  json::Writer w;
  w.BeginObject().Key("folders").BeginObject();
  // A new record was added at the end; sorting makes the file's order independent of the order in
  // which folders were trusted.
  std::sort(records.begin(), records.end(),
            [](const TrustRecord& a, const TrustRecord& b) { return a.folder < b.folder; });
  for (const auto& r : records) {
    w.Key(r.folder).BeginObject().Key("trusted_at").Int(r.trusted_at).EndObject();
  }
  w.EndObject().EndObject();
  auto text = std::move(w).Finish();
  // Failing here leaves the store untouched, as nothing has been written yet.
  if (!text) return base::Fail(base::Wrap(text.error(), "trust folder"));
  std::string indented = json::Indent(*text);
  indented.push_back('\n');
  if (auto st = FS().WriteFileAtomic(TrustStorePath(home), indented); !st) {
    return base::Fail(base::Wrap(st.error(), "trust folder"));
  }
  return base::Ok();
}

std::string TrustKeyFor(std::string_view cwd) { return FindCanonicalGitRoot(cwd); }

bool TrustWorkspaceFromEnv() {
  // getenv needs a terminated string, which a string_view does not promise; the temporary copy
  // lives until the call is done.
  const char* v = std::getenv(std::string(kTrustWorkspaceEnv).c_str());
  return v != nullptr && std::string_view(v) == "1";
}

bool WorkspaceTrusted(std::string_view home, std::string_view cwd) {
  return TrustWorkspaceFromEnv() || IsFolderTrusted(home, TrustKeyFor(cwd));
}

}  // namespace zedod::cli::localenv
