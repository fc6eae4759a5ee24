/*
 * Decides from a path's text whether reading it could reveal credentials, and whether a folder
 * holds such places. Both entry points normalise and lower-case each form, compare it with the
 * home folder's forms, which are lower-cased too, and split it into components to test agent
 * folders and process entries. The folder check ends by running the single-path check on the same
 * form, so a finding there counts for the folder as well.
 */
#include "permission/secret_paths.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/path.h"
#include "base/text.h"
#include "permission/gitignore.h"

namespace zedod::permission {
namespace {

constexpr std::array<std::string_view, 2> kOwnFolders = {".zedod", ".ziruva"};
// Parts of a file name below the agent folders that mark a secret: login and
// account tokens, credentials, the MCP servers' tokens.
constexpr std::array<std::string_view, 4> kSecretNameParts = {"auth", "credential", "token",
                                                              "secret"};
// The entries of a process folder that say nothing but its state.
constexpr std::array<std::string_view, 16> kHarmlessProcEntries = {
    "stat",  "statm",     "status", "comm", "limits",  "cgroup",  "oom_score", "oom_score_adj",
    "sched", "schedstat", "wchan",  "io",   "uid_map", "gid_map", "mounts",    "mountinfo"};
// Folders of the home folder whose contents are credentials.
constexpr std::array<std::string_view, 7> kHomeCredentialFolders = {
    ".ssh", ".aws", ".config/gcloud", ".kube", ".gnupg", ".zedod", ".ziruva"};

// The non-empty components of a path.
std::vector<std::string_view> PathParts(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::string_view c : SplitComponents(p)) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// Whether p is the folder itself or lies below it. The character after the prefix must be a slash,
// so "/home/alice" is not under "/home/al"; "/" needs its own case because it already ends in one.
// When the prefix matches and the two differ, p is longer, so the index is in range.
bool SecretUnder(std::string_view p, std::string_view folder) {
  if (p.empty() || folder.empty()) return false;
  if (folder == "/") return p.starts_with('/');
  return p == folder || (p.starts_with(folder) && p[folder.size()] == '/');
}

bool IsProcessID(std::string_view c) {
  if (c == "self" || c == "thread-self") return true;
  return !c.empty() &&
         std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

bool IsHarmlessProcEntry(std::string_view name) {
  return std::find(kHarmlessProcEntries.begin(), kHarmlessProcEntries.end(), name) !=
         kHarmlessProcEntries.end();
}

// Matches the parts anywhere in the name, so "oauth.json" and "author.md" both count through
// "auth". The name must already be lower-case.
bool LooksLikeSecretName(std::string_view name) {
  return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(), [&](std::string_view part) {
    return name.find(part) != std::string_view::npos;
  });
}

// The home folder as written and resolved, lower-cased.
std::vector<std::string> HomeForms(std::string_view home_dir) {
  // An empty result means the home folder is unknown, which is what a blank, relative or root
  // home_dir gives. IsOwnCredential then accepts an agent folder anywhere.
  std::vector<std::string> out;
  if (base::TrimSpace(home_dir).empty()) return out;
  const std::string written = NormalizePath(home_dir);
  if (written == "/" || !base::path::IsAbs(written)) return out;
  out.push_back(base::ToLowerASCII(written));
  // When the home folder is reached through a link, this second form lets paths written with the
  // link's target match as well.
  if (auto resolved = ResolveExistingLinks(written); resolved && *resolved != "/") {
    std::string lower = base::ToLowerASCII(*resolved);
    if (lower != out.front()) out.push_back(std::move(lower));
  }
  return out;
}

// A file below an agent folder whose name (or a folder's on the way) marks a
// secret. With no home folder, any agent folder counts.
bool IsOwnCredential(std::string_view lower, const std::vector<std::string>& homes,
                     bool home_known) {
  const std::vector<std::string_view> comps = PathParts(lower);
  for (size_t i = 0; i < comps.size(); ++i) {
    if (std::find(kOwnFolders.begin(), kOwnFolders.end(), comps[i]) == kOwnFolders.end()) continue;
    if (home_known) {
      std::string parent;
      // For /home/al/.zedod/auth.json the agent folder is at i = 2 and the parent becomes
      // "/home/al", which must equal a home form. An agent folder inside a project elsewhere is
      // passed over.
      for (size_t j = 0; j < i; ++j) parent += "/" + std::string(comps[j]);
      if (std::find(homes.begin(), homes.end(), parent) == homes.end()) continue;
    }
    for (size_t j = i + 1; j < comps.size(); ++j) {
      if (LooksLikeSecretName(comps[j])) return true;
    }
  }
  return false;
}

enum class ProcFinding { kNone, kEnvironment, kProcess };

// Expects a lower-cased path. Below a process folder the default answer is kProcess, so an entry
// that the harmless table does not list still asks for confirmation.
ProcFinding ProcSecret(std::string_view lower) {
  const std::vector<std::string_view> comps = PathParts(lower);
  if (comps.size() >= 3 && comps[0] == "dev" && comps[1] == "fd") {
    return comps[2] == "0" || comps[2] == "1" || comps[2] == "2" ? ProcFinding::kNone
                                                                 : ProcFinding::kProcess;
  }
  if (comps.size() < 2 || comps[0] != "proc") return ProcFinding::kNone;
  if (comps[1] == "kcore") return ProcFinding::kProcess;
  if (!IsProcessID(comps[1]) || comps.size() < 3) return ProcFinding::kNone;
  size_t entry = 2;
  if (comps[2] == "task") {
    if (comps.size() < 5) return ProcFinding::kNone;  // the task folders themselves
    // In /proc/12/task/34/status the entry name is component 4, after the thread's id; in
    // /proc/12/status it is component 2.
    entry = 4;
  }
  if (comps[entry] == "environ") return ProcFinding::kEnvironment;
  // The size test requires the harmless name to be the last component, so a longer path through it
  // is not excused.
  if (comps.size() == entry + 1 && IsHarmlessProcEntry(comps[entry])) return ProcFinding::kNone;
  return ProcFinding::kProcess;
}

}  // namespace

std::optional<SafetyResult> CheckSecretPaths(std::span<const std::string> forms,
                                             std::string_view home_dir) {
  const std::vector<std::string> homes = HomeForms(home_dir);
  for (const std::string& form : forms) {
    const std::string lower = base::ToLowerASCII(NormalizePath(form));
    if (IsOwnCredential(lower, homes, !homes.empty())) {
      return SafetyResult{
          "This file holds the agent's own login or access tokens. Please confirm this read.",
          false};
    }
    switch (ProcSecret(lower)) {
      case ProcFinding::kEnvironment:
        return SafetyResult{
            "This file holds a process's environment, which may contain credentials. Please "
            "confirm this read.",
            false};
      case ProcFinding::kProcess:
        return SafetyResult{
            "This path exposes a process's memory, open files or environment, which may contain "
            "credentials. Please confirm this read.",
            false};
      case ProcFinding::kNone:
        break;
    }
  }
  return std::nullopt;
}

bool HoldsSensitivePaths(std::span<const std::string> forms, std::string_view home_dir) {
  const std::vector<std::string> homes = HomeForms(home_dir);
  for (const std::string& form : forms) {
    const std::string lower = base::ToLowerASCII(NormalizePath(form));
    if (!base::path::IsAbs(lower)) continue;
    // /dev matches only as itself, so a path such as /dev/null goes on to the later checks.
    if (lower == "/" || SecretUnder(lower, "/proc") || lower == "/dev" ||
        SecretUnder(lower, "/dev/fd")) {
      return true;
    }
    // Every user's home folder, whoever runs the command.
    const std::vector<std::string_view> comps = PathParts(lower);
    if (lower == "/root" || (!comps.empty() && comps[0] == "home" && comps.size() <= 2)) {
      return true;
    }
    for (const std::string& home : homes) {
      if (SecretUnder(home, lower)) return true;  // the home folder or a parent
      for (std::string_view folder : kHomeCredentialFolders) {
        const std::string spot = home + "/" + std::string(folder);
        // Both directions count: /home/al/.config is a parent of .config/gcloud, and
        // /home/al/.ssh/keys lies inside .ssh.
        if (SecretUnder(spot, lower) || SecretUnder(lower, spot)) return true;
      }
    }
    const std::string one[] = {lower};
    if (CheckReadSensitivityPaths(one) || CheckSecretPaths(one, home_dir)) return true;
  }
  return false;
}

}  // namespace zedod::permission
