// Git worktrees of a session: a session can run in a worktree of its own under
// the repository's `.zedod/worktrees`, so its edits stay apart from the
// user's checkout.
//
// The process entry calls Setup at start (with the name given to
// `--worktree`, empty for a generated one) and Remove at the end, when the
// user chose to drop the worktree. All repository work runs the `git`
// program, one command after another on the caller's thread, each ended when
// the context is cancelled. Both change the process's current folder, so call
// them only while nothing else depends on it (at start and at the end).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zedod::cli::worktree {

// Told of a finished Setup ("worktree_setup", {"name": <worktree name>}) or
// Remove ("worktree_cleanup", {}). Only the first callback given is called.
using EventCallback =
    std::function<void(std::string_view event, const std::map<std::string, std::string>& props)>;

// A worktree Setup made or reused.
struct Worktree {
  std::string path;  // the worktree folder, absolute
  // Setup created the worktree's branch in this run. Remove deletes the
  // branch only then: a branch that existed before (the user's own, maybe
  // with commits merged nowhere) is kept.
  bool created_branch = false;
};

struct SetupOptions {
  // Where generated names come from; empty: GenerateName.
  std::function<std::string()> generate_name;
};

// A name of the form adjective-TYPE-Noun, for example "brave-INTJ-Otter",
// each word drawn uniformly with the cryptographic random source.
std::string GenerateName();

// Refuses a worktree name that would leave the worktrees folder (an absolute
// path, an empty, "." or ".." component), that git could read as an option
// (a component beginning with "-"), or that holds a NUL byte.
base::Status CheckName(std::string_view name);

// Makes or reuses the worktree `name` (empty: a generated name, tried twice)
// in `.zedod/worktrees` of the repository's top folder and makes it the
// process's current folder. A directory already there is used as it is,
// without running git. A refused name fails before any git command runs.
base::Result<Worktree> Setup(const base::Context& ctx, std::string_view name,
                             const std::vector<EventCallback>& callbacks = {},
                             const SetupOptions& options = {});

// Goes back to `start_dir`, removes the worktree (uncommitted changes in it
// are discarded) and, when Setup created it, deletes its branch; a branch
// that cannot be deleted, or is kept, is named on standard error and the
// removal still succeeds.
base::Status Remove(const base::Context& ctx, std::string_view start_dir, const Worktree& worktree,
                    const std::vector<EventCallback>& callbacks = {});

}  // namespace zedod::cli::worktree
