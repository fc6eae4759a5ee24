#include "platform/os/replace_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/path.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {
namespace {

base::Status WriteInPlace(std::string_view path, std::string_view content) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return std::unexpected(fd.error());
  auto written = WriteAll(fd->get(), content, path);
  auto closed = fd->Close(path);
  if (!written) return written;
  return closed;
}

// The file a symbolic link finally names; nullopt when `path` is no link or
// the link dangles.
std::optional<std::string> LinkTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

}  // namespace

base::Status ReplaceFileContent(std::string_view path, std::string_view content) {
  if (HasNul(path)) return std::unexpected(PathError("open", path, EINVAL));
  std::string target(path);
  if (auto resolved = LinkTarget(target)) target = std::move(*resolved);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 ||
      st.st_uid != ::geteuid()) {
    return WriteInPlace(path, content);
  }
  std::string prefix = ".";
  prefix += base::path::Base(target);
  prefix += ".tmp-";
  auto temp = CreateTempFile(base::path::Dir(target), prefix, 0600);
  if (!temp) {
    const int err = Errno(temp.error());
    if (err == EACCES || err == EPERM) return WriteInPlace(path, content);
    return std::unexpected(temp.error());
  }
  auto& [fd, temp_path] = *temp;
  auto fail = [&](base::Error err) -> base::Status {
    fd.Reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(err));
  };
  // The replacement keeps the file's mode and group; when the group cannot
  // be kept, the file is written in place so that it stays as it was.
  struct stat made;
  if (::fstat(fd.get(), &made) != 0 ||
      (made.st_gid != st.st_gid && ::fchown(fd.get(), static_cast<uid_t>(-1), st.st_gid) != 0)) {
    fd.Reset();
    ::unlink(temp_path.c_str());
    return WriteInPlace(path, content);
  }
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    return fail(PathError("chmod", path, errno));
  }
  if (auto w = WriteAll(fd.get(), content, path); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", path, errno));
  if (auto c = fd.Close(path); !c) return fail(c.error());
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return std::unexpected(PathError("rename", path, err));
  }
  return SyncDir(base::path::Dir(target));
}

base::Status WriteFileAtomically(std::string_view path, std::string_view content, mode_t mode) {
  const std::string target(path);
  if (HasNul(target)) return std::unexpected(PathError("open", path, EINVAL));
  const std::string dir = base::path::Dir(target);
  std::string prefix = ".";
  prefix += base::path::Base(target);
  prefix += ".tmp-";
  auto temp = CreateTempFile(dir, prefix, mode);
  if (!temp) return std::unexpected(temp.error());
  auto& [fd, temp_path] = *temp;
  auto fail = [&](base::Error err) -> base::Status {
    fd.Reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(err));
  };
  // The process's umask narrowed the mode the file was created with.
  if (::fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", temp_path, errno));
  if (auto w = WriteAll(fd.get(), content, temp_path); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", temp_path, errno));
  if (auto c = fd.Close(temp_path); !c) return fail(c.error());
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_path.c_str());
    return std::unexpected(
        base::Error(fmt::format("rename {} {}: {}", temp_path, target, ErrnoText(err)))
            .WithPayload(OsError{"rename", target, err}));
  }
  return SyncDir(dir);
}

base::Status SyncDir(std::string_view dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  // Some file systems cannot flush a folder; the rename stands all the same.
  if (::fsync(fd->get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(PathError("sync", dir, errno));
  }
  return fd->Close(dir);
}

}  // namespace zedod::platform::os
