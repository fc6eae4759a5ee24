// The user's own files outside the project that no sandboxed command may
// change, whatever is writable: every start-up file a login or interactive
// bash or zsh reads, git's configuration outside the repository (the global
// files and every file they include), and the hooks folders git's
// configuration names (core.hooksPath, in the repository's configuration or
// the user's); and the program's own data folders, which hold copies of what
// commands must not read (conversations, file history, memory, the output of
// other sessions' tasks).
//
// Read by the Linux mount planning (linux_wrap.cpp) for each command.
// Functions of their inputs and the file system; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/linux_guard.h"
#include "sandbox/paths.h"

namespace zedod::sandbox {

// The start-up files of bash and zsh in the home (zsh's also in $ZDOTDIR),
// with the compiled forms zsh prefers when they are newer.
inline constexpr std::array<std::string_view, 6> kBashStartupFiles = {
    ".bashrc", ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".inputrc"};
inline constexpr std::array<std::string_view, 10> kZshStartupFiles = {
    ".zshenv",     ".zprofile",     ".zshrc",     ".zlogin",     ".zlogout",
    ".zshenv.zwc", ".zprofile.zwc", ".zshrc.zwc", ".zlogin.zwc", ".zlogout.zwc"};

// The program's data folders in the home, the current one and the legacy one.
inline constexpr std::array<std::string_view, 2> kDataFolders = {".zedod", ".ziruva"};

// What a git configuration file names that the sandbox must follow, each
// value as written.
struct GitConfigRefs {
  std::vector<std::string> hooks_paths;  // core.hooksPath
  std::vector<std::string> includes;     // include.path and includeIf.<condition>.path
  friend bool operator==(const GitConfigRefs&, const GitConfigRefs&) = default;
};
// Reads git's configuration syntax: sections (names without case, a
// subsection quoted or after a dot), keys without case, values with quotes,
// escapes, comments and continued lines.
GitConfigRefs ParseGitConfig(std::string_view text);

// What to keep from being changed or made.
struct UserFileGuard {
  std::vector<std::string> read_only;  // existing paths
  // Missing paths, each as the first missing folder on its way (in its
  // physical form) or the path itself when only it is missing.
  std::vector<AbsentPath> absent;
  // Why no command may run, when a configuration file cannot be read whole.
  std::string refused;
};

// The shell start-up files, git's files outside the repository (what they
// include too) and the hooks folders named by them or by the repository
// configuration of each of `checkouts` (working folders, cleaned and
// physical; relative hooks paths are taken from each).
UserFileGuard GuardUserFiles(const HostPaths& host, const std::vector<std::string>& checkouts);

}  // namespace zedod::sandbox
