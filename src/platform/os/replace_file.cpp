#include "platform/os/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "base/path.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {
namespace {

// How long a replacement waits for another holder of the file's lock.
constexpr auto kReplaceLockWait = std::chrono::seconds(10);
constexpr auto kReplaceLockPoll = std::chrono::milliseconds(5);
// Entries of a folder a sweep looks at, at most.
constexpr int kMaxSweepEntries = 4096;

// ".<name>.tmp-<pid>-": the start of this process's temporary files for the
// file named `name`.
std::string TempPrefix(std::string_view name) {
  return fmt::format(".{}.tmp-{}-", name, ::getpid());
}

// Takes the exclusive advisory lock of the open file, polling so that a
// holder that never lets go costs a bounded wait.
base::Status LockWithin(int fd, std::string_view path) {
  const auto deadline = std::chrono::steady_clock::now() + kReplaceLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(PathError("lock", path, err));
    }
    std::this_thread::sleep_for(kReplaceLockPoll);
  }
  return base::Ok();
}

// Holds the lock of the regular file now at `target` while a caller's check
// and the replacement run: each holder re-opens the file after taking the
// lock until the path still names what it locked, so a writer that waited
// while another replaced the file locks the new one. Empty when there is no
// check to run or the file cannot be opened (the check then runs unlocked).
base::Result<UniqueFd> LockCurrentFile(const std::string& target, std::string_view path,
                                       const ReplaceCheck& check) {
  if (!check) return UniqueFd();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto fd = OpenFile(target, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) return UniqueFd();
    struct stat held;
    if (::fstat(fd->get(), &held) != 0 || !S_ISREG(held.st_mode)) return UniqueFd();
    if (auto st = LockWithin(fd->get(), path); !st) return std::unexpected(st.error());
    struct stat now;
    if (::stat(target.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      return std::move(*fd);
    }
  }
  return UniqueFd();
}

base::Status WriteInPlace(std::string_view path, std::string_view content,
                          const ReplaceCheck& check) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT, 0644);
  if (!fd) return std::unexpected(fd.error());
  if (check) {
    struct stat st;
    if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (auto locked = LockWithin(fd->get(), path); !locked) return locked;
    }
    if (auto st = check(); !st) return st;
  }
  if (::ftruncate(fd->get(), 0) != 0 && errno != EINVAL) {
    return std::unexpected(PathError("truncate", path, errno));
  }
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

// Flushes `fd`, closes it and renames `temp_path` to `target` once `check`
// passed, under the lock of the file it replaces; the temporary file is gone
// whatever fails.
base::Status PublishTemp(UniqueFd& fd, const std::string& temp_path, const std::string& target,
                         std::string_view path, const ReplaceCheck& check) {
  auto fail = [&](base::Error err) -> base::Status {
    fd.Reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(err));
  };
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", path, errno));
  if (auto c = fd.Close(path); !c) return fail(c.error());
  auto lock = LockCurrentFile(target, path, check);
  if (!lock) return fail(lock.error());
  if (check) {
    if (auto st = check(); !st) return fail(st.error());
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    return fail(PathError("rename", path, errno));
  }
  lock->Reset();
  const std::string dir = base::path::Dir(target);
  auto synced = SyncDir(dir);
  RemoveStaleTempFiles(dir);
  return synced;
}

// A file that does not exist yet: made whole beside its place, then renamed
// into it, so a failure or a kill never leaves a part of it there.
base::Status WriteNewFile(const std::string& target, std::string_view content,
                          const ReplaceCheck& check) {
  auto temp = CreateTempFile(base::path::Dir(target), TempPrefix(base::path::Base(target)), 0644);
  if (!temp) {
    const int err = Errno(temp.error());
    return std::unexpected(err != 0 ? PathError("open", target, err) : temp.error());
  }
  auto& [fd, temp_path] = *temp;
  if (auto w = WriteAll(fd.get(), content, target); !w) {
    fd.Reset();
    ::unlink(temp_path.c_str());
    return w;
  }
  return PublishTemp(fd, temp_path, target, target, check);
}

// The pid in a name ".<name>.tmp-<pid>-<digits>"; nullopt for other names.
std::optional<pid_t> TempOwner(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  for (char c : name.substr(dash + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::string_view head = name.substr(0, dash);
  const size_t mark = head.rfind(".tmp-");
  if (mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view digits = head.substr(mark + 5);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  long pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool ProcessRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

base::Status ReplaceFileContent(std::string_view path, std::string_view content,
                                const ReplaceCheck& check) {
  if (HasNul(path)) return std::unexpected(PathError("open", path, EINVAL));
  std::string target(path);
  if (auto resolved = LinkTarget(target)) target = std::move(*resolved);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) {
    struct stat link;
    if (errno == ENOENT && ::lstat(target.c_str(), &link) != 0 && errno == ENOENT) {
      return WriteNewFile(target, content, check);
    }
    return WriteInPlace(path, content, check);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || st.st_uid != ::geteuid()) {
    return WriteInPlace(path, content, check);
  }
  auto temp = CreateTempFile(base::path::Dir(target), TempPrefix(base::path::Base(target)), 0600);
  if (!temp) {
    const int err = Errno(temp.error());
    if (err == EACCES || err == EPERM) return WriteInPlace(path, content, check);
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
    return WriteInPlace(path, content, check);
  }
  if (::fchmod(fd.get(), st.st_mode & 07777) != 0) {
    return fail(PathError("chmod", path, errno));
  }
  if (auto w = WriteAll(fd.get(), content, path); !w) return fail(w.error());
  return PublishTemp(fd, temp_path, target, path, check);
}

base::Status WriteFileAtomically(std::string_view path, std::string_view content, mode_t mode) {
  const std::string target(path);
  if (HasNul(target)) return std::unexpected(PathError("open", path, EINVAL));
  const std::string dir = base::path::Dir(target);
  auto temp = CreateTempFile(dir, TempPrefix(base::path::Base(target)), mode);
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
  auto synced = SyncDir(dir);
  RemoveStaleTempFiles(dir);
  return synced;
}

void RemoveStaleTempFiles(std::string_view dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  int seen = 0;
  (void)ForEachDirEntry(std::move(*fd), dir, [&](int dir_fd, const struct dirent& entry) {
    if (++seen > kMaxSweepEntries) return;
    const std::optional<pid_t> owner = TempOwner(entry.d_name);
    if (!owner || *owner == self || ProcessRuns(*owner)) return;
    struct stat st;
    if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != me) {
      return;
    }
    ::unlinkat(dir_fd, entry.d_name, 0);
  });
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
