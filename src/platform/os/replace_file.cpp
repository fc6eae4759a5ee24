#include "platform/os/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/path.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::platform::os {

// New content written whole into a temporary file beside the file it is to
// replace, not yet flushed.
struct StagedReplacement {
  UniqueFd fd;
  std::string temp_path;
  std::string target;   // what the rename replaces: a link's target
  std::string path;     // what errors name
  std::size_t seq = 0;  // its place among a batch's additions
};

namespace {

using StagedFile = StagedReplacement;

// How long a replacement waits for another holder of the file's lock.
constexpr auto kReplaceLockWait = std::chrono::seconds(10);
constexpr auto kReplaceLockPoll = std::chrono::milliseconds(5);
// Entries of a folder a sweep looks at, at most.
constexpr std::size_t kMaxSweepEntries = 4096;

// The folders this process's writers have swept. A temporary file goes stale
// only when its writer is killed, so one sweep of a folder per run finds what
// earlier runs left; sweeping after every replacement made writing many files
// into one folder (the backups of a snapshot, a restore) read the folder once
// per file.
class SweptFolders {
 public:
  // True the first time `dir` is named (until the set fills and starts over).
  bool FirstVisit(std::string_view dir) {
    std::lock_guard lock(mu_);
    if (swept_.size() >= kMaxRemembered) swept_.clear();
    return swept_.emplace(dir).second;
  }

 private:
  static constexpr std::size_t kMaxRemembered = 4096;
  std::mutex mu_;
  std::set<std::string, std::less<>> swept_;  // guarded by mu_
};

// Sweeps `dir` unless this process swept it already.
void SweepOnce(std::string_view dir) {
  static SweptFolders* const swept = new SweptFolders;  // never destroyed: used at exit
  if (swept->FirstVisit(dir)) RemoveStaleTempFiles(dir);
}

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

// Renames the flushed, closed `temp_path` to `target` once `check` passed,
// under the lock of the file it replaces; the temporary file is gone
// whatever fails. The folder is neither flushed nor swept here.
base::Status RenameInto(const std::string& temp_path, const std::string& target,
                        std::string_view path, const ReplaceCheck& check) {
  auto fail = [&](base::Error err) -> base::Status {
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(err));
  };
  auto lock = LockCurrentFile(target, path, check);
  if (!lock) return fail(lock.error());
  if (check) {
    if (auto st = check(); !st) return fail(st.error());
  }
  if (::rename(temp_path.c_str(), target.c_str()) != 0) {
    return fail(PathError("rename", path, errno));
  }
  return base::Ok();
}

// Flushes `fd`, closes it and renames `temp_path` to `target` (RenameInto),
// then flushes and sweeps the folder; the temporary file is gone whatever
// fails.
base::Status PublishTemp(UniqueFd& fd, const std::string& temp_path, const std::string& target,
                         std::string_view path, const ReplaceCheck& check) {
  auto fail = [&](base::Error err) -> base::Status {
    fd.Reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(std::move(err));
  };
  if (::fsync(fd.get()) != 0) return fail(PathError("sync", path, errno));
  if (auto c = fd.Close(path); !c) return fail(c.error());
  if (auto st = RenameInto(temp_path, target, path, check); !st) return st;
  const std::string dir = base::path::Dir(target);
  auto synced = SyncDir(dir);
  SweepOnce(dir);
  return synced;
}

// Writes the new content into the staged temporary file. In test builds,
// ZEDOD_TEST_STOP_MID_WRITE=<file name> makes the write of a file so named
// stop this process (SIGSTOP) with half of it written, so that a test can
// kill it there.
base::Status WriteStaged(const StagedFile& staged, std::string_view content) {
#ifdef ZEDOD_TEST_SEAMS
  const char* stop = std::getenv("ZEDOD_TEST_STOP_MID_WRITE");
  if (stop != nullptr && base::path::Base(staged.target) == stop) {
    const std::string_view half = content.substr(0, content.size() / 2);
    if (auto w = WriteAll(staged.fd.get(), half, staged.path); !w) return w;
    ::raise(SIGSTOP);
    content.remove_prefix(half.size());
  }
#endif
  return WriteAll(staged.fd.get(), content, staged.path);
}

// Writes `content` for `path` as ReplaceFileContent does up to the rename: a
// staged temporary file, or nullopt when the file was written in place
// (where it cannot be replaced), `check` run first. Nothing is left behind
// on failure.
base::Result<std::optional<StagedFile>> StageContent(std::string_view path,
                                                     std::string_view content,
                                                     const ReplaceCheck& check) {
  using Staged = std::optional<StagedFile>;
  auto in_place = [&]() -> base::Result<Staged> {
    if (auto st = WriteInPlace(path, content, check); !st) return base::Fail(st.error());
    return Staged();
  };
  if (HasNul(path)) return base::Fail(PathError("open", path, EINVAL));
  std::string target(path);
  if (auto resolved = LinkTarget(target)) target = std::move(*resolved);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists) {
    // A file that does not exist yet is made whole beside its place, then
    // renamed into it, so a failure or a kill never leaves a part of it there.
    struct stat link;
    if (errno != ENOENT || ::lstat(target.c_str(), &link) == 0 || errno != ENOENT) {
      return in_place();
    }
  } else if (!S_ISREG(st.st_mode) || st.st_nlink > 1 || st.st_uid != ::geteuid()) {
    return in_place();
  }
  auto temp = CreateTempFile(base::path::Dir(target), TempPrefix(base::path::Base(target)),
                             exists ? 0600 : 0644);
  if (!temp) {
    const int err = Errno(temp.error());
    if (!exists) return base::Fail(err != 0 ? PathError("open", target, err) : temp.error());
    if (err == EACCES || err == EPERM) return in_place();
    return base::Fail(temp.error());
  }
  // Errors name the path as given, or for a new file the place it goes.
  std::string shown = exists ? std::string(path) : target;
  StagedFile staged{.fd = std::move(temp->first),
                    .temp_path = std::move(temp->second),
                    .target = std::move(target),
                    .path = std::move(shown)};
  auto fail = [&](base::Error err) -> base::Result<Staged> {
    staged.fd.Reset();
    ::unlink(staged.temp_path.c_str());
    return base::Fail(std::move(err));
  };
  if (exists) {
    // The replacement keeps the file's mode and group; when the group cannot
    // be kept, the file is written in place so that it stays as it was.
    struct stat made;
    if (::fstat(staged.fd.get(), &made) != 0 ||
        (made.st_gid != st.st_gid &&
         ::fchown(staged.fd.get(), static_cast<uid_t>(-1), st.st_gid) != 0)) {
      staged.fd.Reset();
      ::unlink(staged.temp_path.c_str());
      return in_place();
    }
    if (::fchmod(staged.fd.get(), st.st_mode & 07777) != 0) {
      return fail(PathError("chmod", path, errno));
    }
  }
  if (auto w = WriteStaged(staged, content); !w) return fail(w.error());
  return Staged(std::move(staged));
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
  auto staged = StageContent(path, content, check);
  if (!staged) return std::unexpected(staged.error());
  if (!*staged) return base::Ok();
  StagedFile& file = **staged;
  return PublishTemp(file.fd, file.temp_path, file.target, file.path, check);
}

ReplaceBatch::ReplaceBatch() = default;

ReplaceBatch::~ReplaceBatch() {
  for (auto& f : pending_) {
    f.fd.Reset();
    ::unlink(f.temp_path.c_str());
  }
}

base::Status ReplaceBatch::Add(std::string_view path, std::string_view content) {
  const std::size_t seq = added_++;
  auto staged = StageContent(path, content, {});
  if (!staged) return std::unexpected(staged.error());
  if (!*staged) return base::Ok();
  // The content starts on its way to the disk now; Flush waits for it.
  (void)::sync_file_range((*staged)->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  (*staged)->seq = seq;
  pending_.push_back(std::move(**staged));
  if (pending_.size() >= kMaxPending) Flush();
  return base::Ok();
}

void ReplaceBatch::Flush() {
  // Every content is on the disk before any rename names it. All flushes come
  // first: the first one commits the journal for every file written so far,
  // so the others find little left to do, where a rename between them would
  // make each commit again.
  std::vector<bool> ok(pending_.size(), true);
  for (size_t i = 0; i < pending_.size(); ++i) {
    StagedFile& f = pending_[i];
    base::Status st = base::Ok();
    if (::fsync(f.fd.get()) != 0) {
      st = std::unexpected(PathError("sync", f.path, errno));
      f.fd.Reset();
    } else {
      st = f.fd.Close(f.path);
    }
    if (!st) {
      ::unlink(f.temp_path.c_str());
      failures_.emplace_back(f.seq, st.error());
      ok[i] = false;
    }
  }
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::size_t>> renamed;  // (folder, seq)
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (!ok[i]) continue;
    const StagedFile& f = pending_[i];
    if (auto st = RenameInto(f.temp_path, f.target, f.path, {}); !st) {
      failures_.emplace_back(f.seq, st.error());
      continue;
    }
    std::string dir = base::path::Dir(f.target);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    renamed.emplace_back(std::move(dir), f.seq);
  }
  pending_.clear();
  for (const std::string& dir : dirs) {
    if (auto synced = SyncDir(dir); !synced) {
      for (const auto& [in, seq] : renamed) {
        if (in == dir) failures_.emplace_back(seq, synced.error());
      }
    }
    SweepOnce(dir);
  }
}

std::vector<std::pair<std::size_t, base::Error>> ReplaceBatch::Commit() {
  Flush();
  return std::exchange(failures_, {});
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
  SweepOnce(dir);
  return synced;
}

void RemoveStaleTempFiles(std::string_view dir) {
  auto fd = OpenFile(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return;
  const uid_t me = ::geteuid();
  const pid_t self = ::getpid();
  (void)ForEachDirEntry(
      std::move(*fd), dir,
      [&](int dir_fd, const struct dirent& entry) {
        const std::optional<pid_t> owner = TempOwner(entry.d_name);
        if (!owner || *owner == self || ProcessRuns(*owner)) return;
        struct stat st;
        if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != me) {
          return;
        }
        ::unlinkat(dir_fd, entry.d_name, 0);
      },
      kMaxSweepEntries);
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
