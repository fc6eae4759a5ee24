// What bind mounts need beyond the profile's lists to protect as much as the
// profile's rules do. A mount protects only a path that exists and only
// itself: a folder around it can still be renamed away and rebuilt, and a
// protected name that does not exist yet can be created. So below each
// writable root this names the whole folders to keep read-only, the entries
// of a git folder that a later git run would execute or obey, the protected
// paths of git folders that do not exist (to be made impossible to create),
// and the folders that must stay where they are. Other protected names that
// do not exist are left to the look around each command (name_guard.h).
//
// Read by the Linux mount planning (linux_wrap.cpp) and by the manager, which
// pins missing git files (PinnedFile) before a command runs. Functions of their
// inputs and the file system; any thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::sandbox {

// Folders kept read-only as a whole below each writable root: a later start
// of this program obeys what they hold (settings, MCP servers, instructions,
// commands, agents, skills).
inline constexpr std::array<std::string_view, 2> kWholeProtectedFolders = {".zedod", ".ziruva"};

// The git "commondir" a pinned folder gets: the git folder itself, as if
// there were no such file.
inline constexpr std::string_view kPinnedCommondir = ".\n";

// A file of a git folder that the manager writes, with harmless content,
// before commands run, where it is missing: an empty placeholder would stop
// git (a "commondir" must name a folder; a config git cannot read is an
// error).
struct PinnedFile {
  std::string path;
  std::string_view content;  // kPinnedCommondir, or empty for a config
  friend bool operator==(const PinnedFile&, const PinnedFile&) = default;
};

// A protected path that does not exist.
struct AbsentPath {
  std::string path;
  bool folder = false;  // else a file
  friend bool operator==(const AbsentPath&, const AbsentPath&) = default;
};

// A placeholder a command left behind, as it was when that command ended:
// its identity and change time. Adding or removing an entry of a folder, or
// any change of a file, moves its change time, which no process can set
// back.
struct PlaceholderMark {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool folder = false;
  friend bool operator==(const PlaceholderMark&, const PlaceholderMark&) = default;
};
// The placeholders kept between commands, by path.
using LeftPlaceholders = std::map<std::string, PlaceholderMark>;

// The mark of what is at `path` now when it can be a placeholder (a folder,
// or an empty regular file); nullopt otherwise.
std::optional<PlaceholderMark> MarkOf(const std::string& path);
// The same of what a look without following (lstat) found.
std::optional<PlaceholderMark> MarkOf(const struct stat& st);

// Whether `path` is the placeholder `left` holds for it, untouched since:
// planned as absent, so that the next command mounts it as a placeholder
// again instead of as an entry of the project. Anything changed or replaced
// there counts as the project's own.
bool IsLeftPlaceholder(const LeftPlaceholders* left, const std::string& path);
// The same, given what a look at `path` without following found.
bool IsLeftPlaceholder(const LeftPlaceholders* left, const std::string& path,
                       const struct stat& st);

// A look at a path without following a final link: 0 with `st` filled, else
// the errno. A plan passes its own, so that each path is looked at once.
using LookAt = std::function<int(const std::string& path, struct stat& st)>;

// Git folders one plan guards at most, submodules' and worktrees' included,
// and folders it looks at in a git folder's "modules". More is no reason to
// guard fewer: the command is refused.
inline constexpr size_t kGitFolderLimit = 4096;
inline constexpr size_t kModuleFolderLimit = 100'000;
struct GuardLimits {
  size_t git_folders = kGitFolderLimit;
  size_t module_folders = kModuleFolderLimit;
};

// A folder kept read-only with everything below it except the `open`
// folders inside it, which keep the verdict they had (and get protections
// of their own).
struct ReadOnlyTree {
  std::string path;
  std::vector<std::string> open;
  friend bool operator==(const ReadOnlyTree&, const ReadOnlyTree&) = default;
};

// The protections of one writable root.
struct RootGuard {
  std::vector<std::string> read_only;  // existing paths no command may change
  std::vector<ReadOnlyTree> trees;     // existing folders read-only but for some inside
  std::vector<std::string> anchors;    // existing folders that must stay where they are
  std::vector<AbsentPath> absent;      // protected paths to keep from being created
  // Missing files of git folders git would open that the manager pins
  // (GitFilesToPin); a config among them is also absent, for a plan made
  // without the manager.
  std::vector<PinnedFile> pins;
  // Why no command may run, when the guard cannot cover everything.
  std::string refused;
};

// The protections below `root` (a cleaned, physical folder): the existing
// start-up files, whole protected folders and editor folders, and the git
// folder with
// everything in it that a later git run executes or follows (GuardGitFolder
// below). A missing or empty ".git" is absent as a whole; any other ".git"
// folder is an anchor. A ".git" file is read-only and the git folder it
// names, with its common folder, is guarded. A placeholder in `left`,
// untouched, counts as absent. Paths are looked at through `look` (lstat
// when empty).
// A git folder in `seen` (when given; shared across a plan) is not looked at
// again, and each one guarded is added to it.
RootGuard GuardRoot(const std::string& root, bool allow_git_config,
                    const LeftPlaceholders* left = nullptr, const LookAt& look = {},
                    std::set<std::string>* seen = nullptr, const GuardLimits& limits = {});

// The same for a checkout found below a root (a submodule's or a nested
// worktree's folder holding a ".git" file, or a nested repository), added to
// `out`: only its ".git" and the git folders it leads to. A git folder
// guarded already (`seen`, shared across a plan) is not looked at again.
void GuardCheckout(const std::string& folder, bool allow_git_config, const LeftPlaceholders* left,
                   const LookAt& look, std::set<std::string>& seen, RootGuard& out);

// The missing "commondir", "config" and "config.worktree" files of the git
// folders below `root` that git would open (HEAD is a file): a git run would
// follow or obey such a file once written, so the manager writes a harmless
// one there before a command runs.
std::vector<PinnedFile> GitFilesToPin(const std::string& root);

// The folders strictly between `outer` and `inner` (a path below it),
// shallow first.
std::vector<std::string> FoldersBetween(const std::string& outer, const std::string& inner);

}  // namespace zedod::sandbox
