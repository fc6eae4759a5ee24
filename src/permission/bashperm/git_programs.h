// Whether a git command run in a folder may start a program that the
// repository's own files name, so that the read-only check can refuse to let
// `git status` or `git diff` run unasked there.
//
// git runs programs its configuration names even for commands that only read:
// the file-system monitor hook on every index read, textconv and external diff
// drivers, pagers, filters; `git status` also runs the post-index-change hook
// when it refreshes the index, and recurses into submodules, whose own
// configuration is another such file. This looks at the repository that git
// would find from the folder (a `.git` folder or file, a linked worktree's
// common folder, or a bare repository), its configuration files with every
// file they include (whatever the include's condition), its hooks folder and
// its submodules.
//
// Each configuration file's reading is cached by its identity and times, so a
// repeated check costs a few stat calls. Safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zedod::permission::bashperm {

// What in the repository around `dir` (absolute) names a program a git command
// would run: a configuration key ("core.fsmonitor"), "post-index-change hook",
// "submodules", or "unreadable configuration" for a file git would refuse or
// that cannot be read. Nothing when there is no repository or it names none.
// `home` expands `~/` in include paths; empty leaves such includes unread
// (they then count as unreadable).
std::optional<std::string> RepositoryProgram(std::string_view dir, std::string_view home);

}  // namespace zedod::permission::bashperm
