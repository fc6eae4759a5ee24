// Protected names at every depth of the folders sandboxed commands may
// write. A mount keeps an existing entry read-only, but a name that does not
// exist yet could only be kept free by something put in its place, which git
// and every listing would see. So the names are looked for instead: below
// the writable folders before a command starts and again after it ended.
// What the command made under a protected name (a shell start-up file, git
// or ripgrep configuration, an MCP file, a settings, editor or skills
// folder, or a folder on the way to one) is removed and the command is
// reported as failed. Git's own folders are guarded by mounts
// (linux_guard.h) and are left to them.
//
// Used by the sandbox manager around each sandboxed command. Functions of
// their inputs, the file system and the index (which serialises its
// refreshes); any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/tree_index.h"

namespace zedod::sandbox {

// Whether the clean absolute `path` ends in a protected name: the first
// part, or the first parts, of an entry of the protected lists (".mcp.json",
// ".zedod", ".agents/skills"), git's own folder aside.
bool IsProtectedName(std::string_view path);

// The entries under protected names below some roots at one moment.
struct NameSnapshot {
  std::vector<std::string> roots;               // existing folders, none below another
  std::map<std::string, IndexedMatch> entries;  // by path
};

// The outermost existing folders of `roots` (clean, absolute), each once.
std::vector<std::string> OutermostFolders(std::vector<std::string> roots);

// The entries under protected names below `roots` (OutermostFolders) as
// `index` finds them. Fails when a tree is too large or keeps changing.
base::Result<NameSnapshot> SnapshotProtectedNames(TreeIndex& index,
                                                  const std::vector<std::string>& roots);

// What appeared in `after` that `before` did not hold (another entry at a
// path counts as new), outermost only: removing a folder removes what it
// holds.
std::vector<IndexedMatch> AppearedEntries(const NameSnapshot& before, const NameSnapshot& after);

// Removes the entry `m` and everything below it without following a link
// and only while each folder on its way is still the one its path named
// when it was found (a link put there since stops the removal).
base::Status RemoveFoundEntry(const IndexedMatch& m);

// Looks below the roots of `before` again and removes what a command made
// there under a protected name since. Ok when nothing appeared; else an
// error that names what was removed (and what could not be).
base::Status UndoProtectedNames(TreeIndex& index, const NameSnapshot& before);

}  // namespace zedod::sandbox
