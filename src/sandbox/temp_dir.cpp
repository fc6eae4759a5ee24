// The sandbox's private temporary folder. It lives under a shared folder
// (often /tmp) with a fixed name, so a folder found there is trusted only
// when it is ours: a real folder, reached without following a link, owned by
// this user. Anything else (another user's folder, a link to one of ours) is
// refused, since sandboxed commands would write where its owner decides.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "sandbox/protected_paths.h"

namespace zedod::sandbox {

std::string GetSandboxTempDir(const HostPaths& host) {
  const std::string parent = host.tmpdir.empty() ? std::string("/tmp") : host.tmpdir;
  return NormalizeDarwinPath(
      base::path::Clean(base::path::Join(parent, fmt::format("zedod-sandbox-{}", host.uid))),
      host.platform);
}

namespace {

base::Error UnsafeTempDir(const std::string& dir, std::string_view why) {
  return base::Errorf("unsafe sandbox temp dir {}: {}", dir, why);
}

}  // namespace

base::Result<std::string> EnsureSandboxTempDir(const HostPaths& host) {
  const std::string dir = GetSandboxTempDir(host);
  // Opened without following a final link, then checked and re-moded through
  // the descriptor, so the folder cannot be swapped between check and change.
  // Only a folder not there yet is made first (commands in a row find it).
  const auto open_dir = [&dir] {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  };
  struct stat st {};
  int fd = open_dir();
  if (fd < 0 && errno == ENOENT) {
    // A link there, even a dangling one, fails the open with ELOOP instead.
    if (auto made = platform::os::MkdirAll(dir, 0700); !made) {
      return base::Fail(base::Wrap(made.error(), "create sandbox temp dir"));
    }
    fd = open_dir();
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      const bool link = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      return base::Fail(UnsafeTempDir(dir, link ? "is a symbolic link" : "is not a directory"));
    }
    return base::Fail(
        base::Wrap(platform::os::PathError("open", dir, err), "create sandbox temp dir"));
  }
  platform::os::UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0) {
    return base::Fail(
        base::Wrap(platform::os::PathError("stat", dir, errno), "create sandbox temp dir"));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(UnsafeTempDir(dir, "is not a directory"));
  if (st.st_uid != host.uid) {
    return base::Fail(UnsafeTempDir(
        dir, fmt::format("owned by uid {}, not {}", static_cast<uint64_t>(st.st_uid), host.uid)));
  }
  // Already private: nothing to reset.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return base::Fail(
        base::Wrap(platform::os::PathError("chmod", dir, errno), "chmod sandbox temp dir"));
  }
  return dir;
}

}  // namespace zedod::sandbox
