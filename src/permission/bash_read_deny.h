// Read deny rules over what a read-only shell command reads: a Read deny rule
// names one place for the Read tool and for every command the Bash check lets
// run on its own because it only reads (`cat`, `head`, `grep -r`, `rg`,
// `sort`, `diff`, `git diff --no-index`, ...). A file it names that such a
// rule closes (by any of its names, links resolved) refuses the command; a
// folder it reads through that holds one asks, since the command would read it.
//
// Called by the Bash check (bash_check.cpp) with no lock held; reads the file
// system (links, the folders walked). Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "permission/path_check.h"
#include "permission/types.h"

namespace zedod::permission {

// The decision for a read-only command that reads `paths` (absolute; the
// files and folders it names, and the folder it searches when it names
// none), or nothing when no Read deny rule reaches them.
std::optional<Decision> CheckReadDenyRules(const PathCheckScope& scope,
                                           std::span<const std::string> paths);

}  // namespace zedod::permission
