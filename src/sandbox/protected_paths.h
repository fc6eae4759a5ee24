// The write protections no path setting lifts: shell start-up files, git and
// editor configuration, the agent's own settings and command folders,
// environment files, the git metadata of worktrees and the top level of a
// bare repository; the default writable paths; and the sandbox's private
// temporary folder.
//
// Read by the profile and wrapper builders for every wrapped command and by
// the manager's clean-up (BareGitProtection). Functions of their inputs and
// the file system; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sandbox/paths.h"

namespace zedod::sandbox {

inline constexpr std::array<std::string_view, 9> kDangerousFiles = {
    ".bashrc",    ".zshrc",      ".bash_profile", ".zprofile", ".profile",
    ".gitconfig", ".gitmodules", ".ripgreprc",    ".mcp.json"};
inline constexpr std::array<std::string_view, 4> kProtectedSettingsFiles = {
    ".ziruva/settings.json", ".ziruva/settings.local.json", ".zedod/settings.json",
    ".zedod/settings.local.json"};
inline constexpr std::array<std::string_view, 11> kDangerousDirectories = {
    ".vscode",          ".idea",          ".git/hooks",     ".git/config",
    ".ziruva/commands", ".ziruva/agents", ".ziruva/skills", ".zedod/commands",
    ".zedod/agents",    ".zedod/skills",  ".agents/skills"};
inline constexpr std::array<std::string_view, 2> kEnvFilePatterns = {".env", ".env.*"};
// The top level of a bare repository.
inline constexpr std::array<std::string_view, 5> kBareRepoEntries = {"HEAD", "objects", "refs",
                                                                     "hooks", "config"};

// The private temporary folder of sandboxed commands:
// "<TMPDIR or /tmp>/zedod-sandbox-<uid>", cleaned, in its "/private" form.
std::string GetSandboxTempDir(const HostPaths& host);
// Creates the temporary folder (and missing parents) with mode 0700 and
// resets its mode. A folder found there is used only when it is a real
// folder, not a symbolic link, owned by this user; anything else fails with
// an error that names it.
base::Result<std::string> EnsureSandboxTempDir(const HostPaths& host);

// The paths every sandboxed command may write: the terminal devices, the
// temporary folder, the agent's scratch folders and log folders in the home.
std::vector<std::string> GetDefaultWritePaths(const HostPaths& host);

// The always-denied write patterns, relative to the working folder: 36, or
// 35 with `allow_git_config`.
std::vector<std::string> GetMandatoryDenyWritePatterns(bool allow_git_config);

// The always-denied write paths for the working folder and each further root
// (the writable entries): start-up files, settings files (working folder
// only), protected folders, the git folders of a worktree, the existing top
// level of a bare repository and environment files. First occurrence kept.
std::vector<std::string> GetMandatoryDenyWritePathsWithOptions(
    std::string_view cwd, const std::vector<std::string>& further_roots, bool allow_git_config,
    const HostPaths& host);

struct BareGitEntries;

// The same for roots already normalised (links resolved), the working
// folder first; a root named twice is looked at once. With `cwd_bare`, the
// working folder's bare-repository entries as BareGitProtection gives them,
// from the same looks.
std::vector<std::string> MandatoryDenyWritePathsOfRoots(const std::vector<std::string>& roots,
                                                        bool allow_git_config,
                                                        const HostPaths& host,
                                                        BareGitEntries* cwd_bare = nullptr);

// The git folder a ".git" file ("gitdir: …") in `folder` points at, when
// there is one.
std::optional<std::string> IsGitWorktree(std::string_view folder);
// The hooks and (unless allowed) config of a worktree's git folder and of its
// common folder; nothing when `root` is no worktree.
std::vector<std::string> GitProtectionPaths(std::string_view root, bool allow_git_config);
// "/repo/.git/worktrees/feat" → "/repo/.git"; any other folder unchanged.
std::string CommonGitDir(std::string_view git_dir);
// Whether "<root>/.git" exists (file or folder).
bool GitMetadataExists(std::string_view root);

// The bare-repository entries of `folder` split into those that exist
// (normalised) and those that do not.
struct BareGitEntries {
  std::vector<std::string> existing;
  std::vector<std::string> missing;
};
BareGitEntries BareGitProtection(std::string_view folder, const HostPaths& host);

}  // namespace zedod::sandbox
