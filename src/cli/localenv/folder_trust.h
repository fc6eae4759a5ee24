// Folder trust: whether the user has said that a folder's own settings may
// widen what the agent does there. A repository can carry settings files
// (.zedod/settings.json, .zedod/settings.local.json and their .ziruva twins)
// that allow tools, switch the mode to one that asks less, declare hooks or
// open the sandbox; run in an untrusted folder, those files may only narrow
// (see LoadMultiSource in load.h).
//
// The user's answers live in ~/.zedod/trusted-folders.json (mode 0600), one
// record per folder: the canonical git root, or the working folder outside a
// repository. The interactive start asks and records; a run can also be told
// with ZEDOD_TRUST_WORKSPACE=1. A store that another user could have written
// (not owned by this user, or writable by group or others) is not believed.
//
// Read by the front ends at start. Stateless functions; any thread. Writers
// replace the file atomically; two writers racing may lose one record, never
// corrupt the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "hook/run.h"

namespace zedod::cli::localenv {

inline constexpr std::string_view kTrustStoreName = "trusted-folders.json";
// Set to "1", the run trusts its working folder.
inline constexpr std::string_view kTrustWorkspaceEnv = "ZEDOD_TRUST_WORKSPACE";

// <home>/.zedod/trusted-folders.json.
std::string TrustStorePath(std::string_view home);

// The recorded folders, in the store's order; empty when the store is
// missing, unreadable, malformed or not private to this user.
std::vector<std::string> LoadTrustedFolders(std::string_view home);

// Whether `folder` (cleaned) has a record.
bool IsFolderTrusted(std::string_view home, std::string_view folder);

// Records `folder` (cleaned, absolute) as trusted at `now_ms`; ~/.zedod is
// created 0700 when missing and the store written 0600.
base::Status TrustFolder(std::string_view home, std::string_view folder, int64_t now_ms);

// The folder a trust record names for `cwd`: its canonical git root, or
// `cwd` itself outside a repository.
std::string TrustKeyFor(std::string_view cwd);

// Whether ZEDOD_TRUST_WORKSPACE is "1" in this process's environment.
bool TrustWorkspaceFromEnv();

// The run's decision for `cwd`: the environment says so, or the store holds
// a record for its trust key.
bool WorkspaceTrusted(std::string_view home, std::string_view cwd);

// The hook runner's trust seam over the same decision, for hooks that come
// with a folder's own files.
class FolderTrustGate final : public hook::TrustGate {
 public:
  explicit FolderTrustGate(std::string home) : home_(std::move(home)) {}
  bool Trusted(std::string_view folder) override { return WorkspaceTrusted(home_, folder); }

 private:
  const std::string home_;
};

}  // namespace zedod::cli::localenv
