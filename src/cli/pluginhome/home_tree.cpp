/*
 * Opens, creates and removes entries by name relative to an already open folder, so a link counts
 * as an entry and not as a way elsewhere. OpenFolderAt retries until the name opens as a real
 * folder, clearing what stands there through RemoveTree when told to replace it. RemoveTree
 * reaches each subfolder from its parent's descriptor and empties it before removing it. A removal
 * that fails stops at once and leaves the remaining entries in place.
 */
#include "cli/pluginhome/home_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os/os_error.h"

namespace zedod::cli::pluginhome {
namespace {

// Folders nested deeper than this inside one entry are not removed: a hook
// could otherwise make the walk hold a descriptor per level.
constexpr int kMaxRemoveDepth = 128;

base::Status RemoveTree(int dir, const std::string& name, const std::string& path, int depth) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(platform::os::PathError("remove", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return base::Fail(platform::os::PathError("remove", path, errno));
    }
    return base::Ok();
  }
  // The entry itself is depth 0, so folders at depths 0 to 127 are opened and one at 128 is
  // refused. A file at 128 is still removed, because files are handled above.
  if (depth >= kMaxRemoveDepth) {
    return base::Fail(base::Errorf("remove {}: folders nested too deep", path));
  }
  // O_NOFOLLOW makes this fail if a link has replaced the folder since fstatat looked at it.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(platform::os::PathError("open", path, errno));
  platform::os::UniqueFd owned(fd);
  std::vector<std::string> children;
  {
    // The listing takes ownership of the descriptor it is given, while fd is still needed to
    // remove the children.
    const int list_fd = ::dup(fd);
    if (list_fd < 0) return base::Fail(platform::os::PathError("open", path, errno));
    auto st_list = platform::os::ForEachDirEntry(
        platform::os::UniqueFd(list_fd), path,
        [&](int, const struct dirent& entry) { children.emplace_back(entry.d_name); });
    if (!st_list) return st_list;
  }
  for (const std::string& child : children) {
    if (auto st_child = RemoveTree(fd, child, path + "/" + child, depth + 1); !st_child) {
      return st_child;
    }
  }
  owned.Reset();
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(platform::os::PathError("remove", path, errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<platform::os::UniqueFd> OpenFolderAt(int dir, std::string_view name,
                                                  std::string_view path, Missing missing,
                                                  Other other) {
  const std::string n(name);
  // Three attempts cover the longest normal path: the first removes a link, the second finds
  // nothing and creates the folder, the third opens it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return platform::os::UniqueFd(fd);
    const int err = errno;
    if (err == ENOENT) {
      if (missing == Missing::kFail) return base::Fail(platform::os::PathError("open", path, err));
      // EEXIST means someone else made the entry first; the next attempt checks what it is.
      if (::mkdirat(dir, n.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail(platform::os::PathError("mkdir", path, errno));
      }
      continue;
    }
    if (err != ENOTDIR && err != ELOOP) {
      return base::Fail(platform::os::PathError("open", path, err));
    }
    // A link or a file stands where a folder belongs.
    if (other == Other::kFail) {
      return base::Fail(
          base::Errorf("{}: not a real folder (a link or a file stands there)", path));
    }
    if (auto st = RemoveTree(dir, n, std::string(path), 0); !st) return base::Fail(st.error());
  }
  return base::Fail(base::Errorf("{}: changed while it was being prepared", path));
}

base::Status RemoveAt(int dir, std::string_view name, std::string_view path) {
  return RemoveTree(dir, std::string(name), std::string(path), 0);
}

bool ExistsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace zedod::cli::pluginhome
