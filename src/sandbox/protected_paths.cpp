/*
 * Builds the lists of paths and glob patterns closed to writing, and the list open by default.
 * Deny paths start from normalised roots: MandatoryDenyWritePathsOfRoots looks at ".git" in each
 * root, joins the constant name tables to it, adds what WorktreeProtection and BareEntriesOf find,
 * and collects the result in a UniquePaths. Nothing is kept between calls, so an answer reflects
 * the file system at the moment of asking. The order of roots matters, because index 0 is treated
 * as the working folder.
 */
#include "sandbox/protected_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/path.h"
#include "base/text.h"
#include "platform/os/fsutil.h"

namespace zedod::sandbox {

namespace {

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// An ordered list that keeps the first occurrence of each cleaned,
// non-empty path.
class UniquePaths {
 public:
  // The cleaned form is the key, so "/a//b" and "/a/b" count as one path. The set takes its own
  // copy of `p`, which leaves `p` free to be moved into the list afterwards.
  void Add(std::string_view candidate) {
    if (candidate.empty()) return;
    std::string p = base::path::Clean(candidate);
    if (seen_.insert(p).second) out_.push_back(std::move(p));
  }
  // Moves the list out but leaves seen_ filled, so it belongs after the last Add.
  std::vector<std::string> Take() { return std::move(out_); }

 private:
  std::vector<std::string> out_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

// Entries are compared as trimmed text, not as resolved paths, so "/tmp/ziruva" and
// "/private/tmp/ziruva" both stay. Without a home the two log entries are left out rather than
// joined to an empty prefix.
std::vector<std::string> GetDefaultWritePaths(const HostPaths& host) {
  std::vector<std::string> raw = {
      "/dev/null",          "/dev/stderr",        "/dev/stdout",           "/dev/tty",
      "/dev/dtracehelper",  "/dev/autofs_nowait", GetSandboxTempDir(host), "/tmp/ziruva",
      "/private/tmp/ziruva"};
  if (!host.home.empty()) {
    raw.push_back(base::path::Join(host.home, ".npm/_logs"));
    raw.push_back(base::path::Join(host.home, ".ziruva/debug"));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& entry : raw) {
    std::string t(base::TrimSpace(entry));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> GetMandatoryDenyWritePatterns(bool allow_git_config) {
  std::vector<std::string> out;
  // 9 files + 4 settings files + 11 folders twice, less one for ".git/config", + 2 environment
  // patterns = 36.
  out.reserve(36);
  for (std::string_view f : kDangerousFiles) out.push_back("**/" + std::string(f));
  for (std::string_view f : kProtectedSettingsFiles) out.push_back("**/" + std::string(f));
  for (std::string_view f : kDangerousDirectories) {
    const bool is_config = f == ".git/config";
    if (!(is_config && allow_git_config)) out.push_back("**/" + std::string(f));
    if (!is_config) out.push_back("**/" + std::string(f) + "/**");
  }
  for (std::string_view f : kEnvFilePatterns) out.push_back("**/" + std::string(f));
  return out;
}

std::optional<std::string> IsGitWorktree(std::string_view folder) {
  const std::string dot_git = base::path::Join(folder, ".git");
  struct stat st {};
  // A ".git" folder marks an ordinary repository, whose hooks and config lie directly below it;
  // only a file can point elsewhere.
  if (::stat(dot_git.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  // A ".git" file is a few dozen bytes; anything far larger is not one.
  auto content = platform::os::ReadWholeFile(dot_git);
  if (!content || content->size() > 64 * 1024) return std::nullopt;
  // `text` and `rest` are views into `content`, which must outlive them; Clean's result is
  // returned as a string of its own.
  std::string_view text = base::TrimSpace(*content);
  if (!text.starts_with("gitdir:")) return std::nullopt;
  std::string_view rest = base::TrimSpace(text.substr(7));
  if (rest.empty()) return std::nullopt;
  // A relative target counts from the folder that holds the ".git" file, not from the process's
  // working directory.
  if (!rest.starts_with('/')) return base::path::Clean(base::path::Join(folder, rest));
  return base::path::Clean(rest);
}

std::string CommonGitDir(std::string_view git_dir) {
  const std::string cleaned = base::path::Clean(git_dir);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = cleaned.find('/', start);
    // For the last part `slash` is npos, and substr cuts the oversized length at the end of the
    // string. The parts are views into `cleaned`.
    parts.push_back(std::string_view(cleaned).substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Searches from the end, so the innermost ".git/worktrees" pair wins.
  // "/repo/.git/worktrees/feat" splits into "", "repo", ".git", "worktrees", "feat"; i runs from
  // 3, matches at 2, and parts 0 to 2 join to "/repo/.git".
  for (size_t i = parts.size() - 1; i-- > 0;) {
    if (parts[i] == ".git" && parts[i + 1] == "worktrees") {
      std::string joined;
      for (size_t k = 0; k <= i; ++k) {
        if (k > 0) joined += '/';
        joined += parts[k];
      }
      return joined.empty() ? "/" : joined;
    }
  }
  return std::string(git_dir);
}

namespace {

// The protections of a worktree whose git folder is `git_dir`.
std::vector<std::string> WorktreeProtection(const std::optional<std::string>& git_dir,
                                            bool allow_git_config) {
  std::vector<std::string> out;
  if (!git_dir) return out;
  if (!allow_git_config) out.push_back(base::path::Clean(base::path::Join(*git_dir, "config")));
  out.push_back(base::path::Clean(base::path::Join(*git_dir, "hooks")));
  const std::string common = CommonGitDir(*git_dir);
  // CommonGitDir hands back its input when there is no "worktrees" level, and then the git
  // folder's own entries are enough.
  if (common != *git_dir) {
    if (!allow_git_config) out.push_back(base::path::Clean(base::path::Join(common, "config")));
    out.push_back(base::path::Clean(base::path::Join(common, "hooks")));
  }
  return out;
}

// The bare-repository entries of a folder that is already normalised.
BareGitEntries BareEntriesOf(const std::string& dir, const HostPaths& host) {
  BareGitEntries out;
  for (std::string_view entry : kBareRepoEntries) {
    const std::string path = base::path::Join(dir, entry);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      out.existing.push_back(NormalizePath(path, dir, true, host));
    } else if (errno == ENOENT) {
      out.missing.push_back(path);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> GitProtectionPaths(std::string_view root, bool allow_git_config) {
  return WorktreeProtection(IsGitWorktree(root), allow_git_config);
}

bool GitMetadataExists(std::string_view root) { return PathExists(base::path::Join(root, ".git")); }

BareGitEntries BareGitProtection(std::string_view folder, const HostPaths& host) {
  return BareEntriesOf(NormalizePath(folder, folder, true, host), host);
}

std::vector<std::string> GetMandatoryDenyWritePathsWithOptions(
    std::string_view cwd, const std::vector<std::string>& further_roots, bool allow_git_config,
    const HostPaths& host) {
  std::vector<std::string> roots;
  roots.reserve(further_roots.size() + 1);
  // The working folder goes in first because index 0 alone gets the settings files; further roots
  // are resolved against it.
  roots.push_back(NormalizePath(cwd, cwd, true, host));
  for (const std::string& r : further_roots) roots.push_back(NormalizePath(r, cwd, true, host));
  return MandatoryDenyWritePathsOfRoots(roots, allow_git_config, host);
}

std::vector<std::string> MandatoryDenyWritePathsOfRoots(const std::vector<std::string>& roots,
                                                        bool allow_git_config,
                                                        const HostPaths& host,
                                                        BareGitEntries* cwd_bare) {
  UniquePaths out;
  // Holds views into `roots`, which stays unchanged for the whole call.
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < roots.size(); ++i) {
    const std::string& root = roots[i];
    // A root named again ("." beside the working folder) adds nothing new:
    // every path it gives was added the first time.
    if (root.empty() || !seen.insert(root).second) continue;
    // One look at ".git" answers both whether there is one and whether it
    // can be a worktree's file.
    struct stat git_st {};
    const bool has_git = ::stat(base::path::Join(root, ".git").c_str(), &git_st) == 0;
    const std::optional<std::string> git_dir =
        has_git && !S_ISDIR(git_st.st_mode) ? IsGitWorktree(root) : std::nullopt;
    const bool worktree = git_dir.has_value();
    for (std::string_view f : kDangerousFiles) out.Add(base::path::Join(root, f));
    if (i == 0) {
      for (std::string_view f : kProtectedSettingsFiles) out.Add(base::path::Join(root, f));
    }
    for (std::string_view f : kDangerousDirectories) {
      const bool git_entry = f == ".git/hooks" || f == ".git/config";
      if (f == ".git/config" && allow_git_config) continue;
      // In a worktree ".git" is a file, so nothing can lie below it; WorktreeProtection supplies
      // the real locations instead.
      if (git_entry && (worktree || !has_git)) continue;
      out.Add(base::path::Join(root, f));
    }
    for (const std::string& p : WorktreeProtection(git_dir, allow_git_config)) out.Add(p);
    // The root is normalised already (links resolved), as BareGitProtection
    // would make it.
    BareGitEntries bare = BareEntriesOf(root, host);
    for (const std::string& p : bare.existing) out.Add(p);
    // Moved only after the loop above has read `bare.existing`.
    if (i == 0 && cwd_bare != nullptr) *cwd_bare = std::move(bare);
    // ".env.*" is joined as it stands: the star stays in the path and is not expanded here.
    for (std::string_view f : kEnvFilePatterns) out.Add(base::path::Join(root, f));
  }
  return out.Take();
}

}  // namespace zedod::sandbox
