// git as this program runs it on its own account: the start-up snapshot, the
// branch poll, worktrees, ignore checks of settings files, presence's remote
// address, plugin and marketplace fetches. Every such call builds its
// command here.
//
// git obeys the repository's own configuration, and many keys there name a
// program (the file-system monitor, pagers, editors, signature programs,
// hooks, credential helpers, filters, transports). A cloned repository would
// otherwise run a program of its choosing the moment zedod starts, before
// the user agreed to anything. So the command:
//   - sets every program-naming key that the commands we run can reach to a
//     harmless value at command scope, which outranks every file: the
//     file-system monitor off, hooks read from /dev/null, pager and editors
//     that do nothing, signatures neither shown nor made, no external
//     transports (and, for local work, no transport at all and no credential
//     helper); filter drivers the repository's own files define are switched
//     off by name (FilterDriverOverrides);
//   - runs with this process's environment scrubbed of secrets and of every
//     GIT_* variable that steers where git reads or what it runs;
//   - runs the git found on an absolute search-path entry, so a folder never
//     supplies the program itself.
// Stateless apart from the program's path, found once; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::platform::os {

enum class GitUse {
  kLocal,  // reads or changes the repository on disk only: no transport at all
  kFetch,  // clones and fetches plugin sources: network transports, the
           // user's credential helpers and ssh settings, never ext::
};

struct GitCommand {
  std::string program;            // git, as an absolute path when found
  std::vector<std::string> args;  // "--no-pager", then the caller's arguments
  std::vector<std::string> env;   // "NAME=value" entries, the overrides included
};

// The command for `args` (the subcommand and its arguments). `extra_config`
// holds further "key=value" overrides (FilterDriverOverrides).
GitCommand SafeGit(std::vector<std::string> args, GitUse use = GitUse::kLocal,
                   const std::vector<std::string>& extra_config = {});

// The same for a caller that can only hand a command line to a shell: the
// overrides as variable assignments before the program, every word quoted.
// The shell's own environment is otherwise kept.
std::string SafeGitShellCommand(const std::vector<std::string>& args);

// The arguments (for SafeGit) that list the filter-driver keys git sees in a
// repository, and the overrides that switch off those the repository's own
// files define (clean, smudge and process commands a checkout or a status
// would run), given that listing's output. Drivers of the user's own files
// stay.
std::vector<std::string> FilterDriverListArgs();
std::vector<std::string> FilterDriverOverrides(std::string_view listing);

// The git program SafeGit runs: the first "git" on an absolute entry of
// this process's search path, or "git" when there is none.
const std::string& GitProgram();

// What lies on the way up from `cwd` (this process's folder when empty) that
// git could take for a repository: a `.git` entry, or a folder that is itself
// a git directory (a bare repository, or a `.git` folder one works in). Only
// a guess at what git will find (git may stop earlier, or refuse what it
// finds): callers use it to decide whether starting git is worth it, never
// what its answer is. Git runs with none of the user's GIT_* variables, so
// the folders are all it can go by.
struct RepositoryHints {
  bool git_entry = false;
  bool git_directory = false;
  bool Any() const { return git_entry || git_directory; }
};
RepositoryHints RepositoryHintsOnTheWayUp(std::string_view cwd);

}  // namespace zedod::platform::os
