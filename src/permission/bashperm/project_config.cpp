/*
 * Finds the nearest `.npmrc` for an npm command by walking from its folder up to `/`. The command
 * word is the one after the wrapper words that SafeWrapperWordCount counts; any other command
 * returns before the disk is touched.
 */
#include "permission/bashperm/project_config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/path.h"
#include "permission/bashperm/strip.h"

namespace zedod::permission::bashperm {
namespace {

bool PathExists(const std::string& p) {
  struct stat st {};
  // lstat also finds a link whose target is missing. A NUL would cut the path short at c_str, so
  // such a path counts as absent.
  return p.find('\0') == std::string::npos && ::lstat(p.c_str(), &st) == 0;
}

// `dir` and every folder above it, nearest first.
std::vector<std::string> FolderAndParents(std::string_view dir) {
  std::vector<std::string> out;
  std::string d = base::path::Clean(dir);
  // The loop below ends only at `/`, which a relative path might never reach.
  if (!base::path::IsAbs(d)) return out;
  for (;;) {
    out.push_back(d);
    if (d == "/") break;
    d = base::path::Dir(d);
  }
  return out;
}

}  // namespace

std::optional<std::string> ProjectSteeringFile(const SimpleCommand& command, std::string_view dir,
                                               std::string_view home) {
  const size_t first = SafeWrapperWordCount(command.argv);
  if (first >= command.argv.size() || command.argv[first] != "npm") return std::nullopt;
  // The home folder as written and with its links resolved.
  std::vector<std::string> own;
  if (!home.empty()) {
    own.push_back(base::path::Clean(home));
    if (char* real = ::realpath(own.front().c_str(), nullptr)) {
      own.emplace_back(real);
      ::free(real);
    }
  }
  for (const std::string& folder : FolderAndParents(dir)) {
    // Only the home folder itself is passed over; the walk goes on to the folders above it.
    if (std::find(own.begin(), own.end(), folder) != own.end()) continue;
    const std::string rc = base::path::Join(folder, ".npmrc");
    if (PathExists(rc)) return rc;
  }
  return std::nullopt;
}

}  // namespace zedod::permission::bashperm
