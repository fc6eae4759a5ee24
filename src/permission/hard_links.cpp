/*
 * Decides whether a write needs confirmation by comparing a file's link count with the number of
 * its names found below the project folder. Names are recognised by device and inode, and any
 * shortfall yields a finding.
 */
#include "permission/hard_links.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace zedod::permission {
namespace {

// How many entries of the project the search for a file's other names looks at.
constexpr size_t kHardLinkWalkLimit = 200000;

// How many names of the file (`dev`, `ino`) lie below `folder`, up to the bound.
nlink_t NamesBelow(const std::string& folder, dev_t dev, ino_t ino, nlink_t enough) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  nlink_t found = 0;
  size_t seen = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Zero rather than the partial count, so the caller sees a shortfall and asks.
    if (++seen > kHardLinkWalkLimit) return 0;
    std::error_code type_ec;
    // is_regular_file follows symbolic links, so they are excluded separately; a symbolic link
    // isn't one of the names st_nlink counts.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_dev == dev && st.st_ino == ino && ++found >= enough) return found;
  }
  return ec ? 0 : found;
}

}  // namespace

std::optional<SafetyResult> CheckSharedHardLink(std::string_view path,
                                                std::string_view project_dir) {
  const std::string file(path);
  if (file.empty() || file.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1) {
    return std::nullopt;
  }
  const std::string project(project_dir);
  if (!project.empty() && project != "/" &&
      NamesBelow(project, st.st_dev, st.st_ino, st.st_nlink) >= st.st_nlink) {
    return std::nullopt;
  }
  return SafetyResult{
      "This file has another hard link outside the project, so writing it would change that "
      "file too. Please confirm this edit.",
      false};
}

}  // namespace zedod::permission
