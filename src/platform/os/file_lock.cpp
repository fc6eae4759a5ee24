/*
 * Wraps flock(2) for exclusive whole-file locks. AcquireFileLock opens the file, waits for the
 * lock and moves the descriptor into a FileLock, whose Release unlocks and closes it.
 */
#include "platform/os/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os/os_error.h"

namespace zedod::platform::os {
namespace {

base::Status Flock(int fd, int op) {
  while (::flock(fd, op) != 0) {
    // A signal can interrupt the wait before the lock is granted, so EINTR means ask again.
    if (errno != EINTR) return std::unexpected(SyscallError("flock", errno));
  }
  return base::Ok();
}

}  // namespace

base::Status LockFile(int fd) { return Flock(fd, LOCK_EX); }

base::Result<bool> TryLockFile(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(SyscallError("flock", errno));
  }
  return true;
}

base::Status UnlockFile(int fd) { return Flock(fd, LOCK_UN); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

base::Status FileLock::Release() {
  if (!fd_) return base::Ok();
  // The close runs even when unlocking fails, so the descriptor is given up either way; the unlock
  // error is reported first.
  auto unlocked = UnlockFile(fd_.get());
  auto closed = fd_.Close(path_);
  if (!unlocked) return unlocked;
  return closed;
}

base::Result<FileLock> AcquireFileLock(std::string_view path, mode_t mode) {
  auto fd = OpenFile(path, O_RDWR | O_CREAT, mode);
  if (!fd) return base::Fail(fd.error());
  // On failure the destructor of `fd` closes the file.
  if (auto st = LockFile(fd->get()); !st) return base::Fail(st.error());
  return FileLock(std::move(*fd), std::string(path));
}

}  // namespace zedod::platform::os
