// Advisory whole-file locks that serialise processes and threads. Each holder
// opens the lock file itself, so two threads of one process exclude each
// other as two processes do. Used by the task store and the cron lock.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/os/fsutil.h"

namespace zedod::platform::os {

// Takes an exclusive advisory lock on the whole open file, waiting while
// another holder has it.
base::Status LockFile(int fd);
// Takes that lock only when nobody holds it: false, without waiting, when
// another holder has it.
base::Result<bool> TryLockFile(int fd);
// Removes that lock.
base::Status UnlockFile(int fd);

// A held lock on a lock file; released (unlocked and closed) by Release() or
// when destroyed. The lock file itself is never removed. Move-only.
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { (void)Release(); }

  bool held() const { return static_cast<bool>(fd_); }
  // Unlocks and closes; a second call does nothing.
  base::Status Release();

 private:
  friend base::Result<FileLock> AcquireFileLock(std::string_view path, mode_t mode);
  FileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::string path_;
};

// Opens or creates `path` (with `mode`; its folder is not created) and holds
// an exclusive lock on it, waiting for other holders.
[[nodiscard]] base::Result<FileLock> AcquireFileLock(std::string_view path, mode_t mode = 0644);

}  // namespace zedod::platform::os
