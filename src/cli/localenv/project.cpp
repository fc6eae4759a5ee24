/*
 * Walks up from a folder to the nearest ".git" entry and, when that entry is a file, follows it
 * through the worktree's record to the repository it shares. The redirect counts only when the
 * record lies directly in the common folder's "worktrees" and its back-link resolves to the same
 * ".git" file; otherwise the nearest root stands. Turning a path into a key is a separate step on
 * the text alone, without any look at the disk.
 */
#include "cli/localenv/project.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>

#include "base/path.h"
#include "base/text.h"
#include "platform/os/bounded_read.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::localenv {
namespace {

bool Lexists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> ReadTrimmed(const std::string& path) {
  auto text = platform::os::ReadRegularFile(path, platform::os::kMaxStateFileBytes);
  if (!text) return std::nullopt;
  return std::string(base::TrimSpace(*text));
}

// The path with every symbolic link resolved; nullopt when that fails.
std::optional<std::string> EvalSymlinks(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string AbsoluteFrom(std::string_view base, std::string_view p) {
  if (base::path::IsAbs(p)) return base::path::Clean(p);
  return base::path::Join(base, p);
}

}  // namespace

std::string FindGitRoot(std::string_view path) {
  if (platform::os::HasNul(path)) return "";
  std::string dir(path);
  for (;;) {
    // A ".git" link whose target is gone still ends the search here, because the entry itself is
    // examined and not what it points to.
    if (Lexists(base::path::Join(dir, ".git"))) return dir;
    std::string parent = base::path::Dir(dir);
    // The climb ends when a path is its own parent, as "/" is.
    if (parent == dir) return "";
    dir = std::move(parent);
  }
}

std::string FindCanonicalGitRoot(std::string_view path) {
  const std::string root = FindGitRoot(path);
  if (root.empty()) return std::string(path);

  const std::string dot_git = base::path::Join(root, ".git");
  struct stat st;
  // Unlike the search above, this follows links, so a link to a real git folder counts as an
  // ordinary repository.
  if (::stat(dot_git.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return root;

  auto content = ReadTrimmed(dot_git);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!content || !content->starts_with(kPrefix)) return root;
  const std::string gitdir =
      AbsoluteFrom(root, base::TrimSpace(std::string_view(*content).substr(kPrefix.size())));

  auto commondir = ReadTrimmed(base::path::Join(gitdir, "commondir"));
  if (!commondir) return root;  // a submodule has none
  const std::string common = AbsoluteFrom(gitdir, *commondir);

  // For gitdir "/r/.git/worktrees/feature" and commondir "../..", common is "/r/.git" and both
  // sides are "/r/.git/worktrees".
  if (base::path::Dir(gitdir) != base::path::Join(common, "worktrees")) return root;

  // The worktree record must point back at this very ".git" file.
  auto back_link = ReadTrimmed(base::path::Join(gitdir, "gitdir"));
  if (!back_link) return root;
  auto linked = EvalSymlinks(*back_link);
  auto here = EvalSymlinks(dot_git);
  if (!linked || !here || *linked != *here) return root;

  // A common folder "/r/.git" gives the working tree "/r"; a bare "/r.git" has no tree around it
  // and stands for itself.
  if (base::path::Base(common) == ".git") return base::path::Dir(common);
  return common;
}

std::string SanitizeProjectPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  // Runs after the trailing slashes are gone: "C:\work\x" is "C:/work/x" by now, then "C/work/x",
  // and ends as "C-work-x".
  std::erase(out, ':');
  for (char& c : out) {
    if (c == '/') c = '-';
  }
  return out;
}

}  // namespace zedod::cli::localenv
