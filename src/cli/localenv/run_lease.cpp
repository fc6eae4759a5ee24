/*
 * Gives one run at a time the use of a session by holding an exclusive flock on "<session
 * id>.lock" in the coordinator's folder. Acquire locks the file, writes the holder's details into
 * it and files the open descriptor under a random token; Release and Renew find it again by that
 * token. The lock is what counts, while the file's text only serves the message to a refused
 * taker. Since files are removed on release, a lock is valid only if its file is still the one at
 * the path. The mutex guards the token map.
 */
#include "cli/localenv/run_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/crypto.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strconv.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {
namespace {

constexpr mode_t kLeaseDirMode = 0700;
constexpr mode_t kLeaseFileMode = 0600;
// A lock file may be removed and made again between our open and our lock
// as often as other runs come and go; each round means someone got through.
constexpr int kLockAttempts = 64;
constexpr size_t kMaxHolderText = 4096;

bool SameFile(const struct stat& a, const struct stat& b) {
  // An inode number is unique only within its device, so both must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `fd` is still the file at `path` (not removed or replaced).
bool StillAtPath(int fd, const std::string& path) {
  struct stat held, named;
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && SameFile(held, named);
}

std::string HolderText(std::string_view owner_id) {
  base::json::Writer w;
  // The pid is what HolderPID reads back when another run is refused.
  w.BeginObject().StringIfNotEmpty("owner_id", owner_id).Key("pid").Int(::getpid()).EndObject();
  auto text = std::move(w).Finish();
  return text ? *text + "\n" : std::string();
}

// What a refused taker can learn about the holder (best effort: the holder
// may not have written it yet).
std::string ReadHolder(int fd) {
  std::string text(kMaxHolderText, '\0');
  ssize_t n;
  do {
    // Reads from offset 0 whatever the descriptor's position. Nothing is locked here, so the text
    // may be empty or partial; HolderPID then yields nothing and the message goes without a pid.
    n = ::pread(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return text;
}

base::Error OwnedError(std::string_view session_id, std::string_view holder) {
  std::string text = fmt::format("session {} is in use by another zedod run", session_id);
  if (auto pid = FileRunCoordinator::HolderPID(holder)) text += fmt::format(" (pid {})", *pid);
  return base::Error(std::move(text)).WithCause(env::kErrSessionOwnedByAnotherRunner, false);
}

}  // namespace

// Leases not released by then end here, and their lock files are removed like those given back
// through Release.
FileRunCoordinator::~FileRunCoordinator() {
  std::lock_guard lock(mu_);
  for (auto& [token, held] : held_) Drop(held);
  held_.clear();
}

std::string FileRunCoordinator::LockPath(std::string_view session_id) const {
  return base::path::Join(dir_, std::string(session_id) + ".lock");
}

std::optional<pid_t> FileRunCoordinator::HolderPID(std::string_view lock_file_text) {
  auto parsed = base::json::Parse(lock_file_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* pid = base::json::Field(*parsed, "pid");
  if (pid == nullptr || !pid->is_number_integer()) return std::nullopt;
  const auto value = pid->get<int64_t>();
  // Checked before the narrowing cast, so a number too large for pid_t cannot turn into some other
  // process's id.
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

void FileRunCoordinator::Drop(Held& held) {
  if (!held.fd) return;
  // Removed while still locked, so no taker can lock the old file and
  // believe it holds the session; a file already replaced is not ours.
  if (StillAtPath(held.fd.get(), held.path)) ::unlink(held.path.c_str());
  held.fd.Reset();
}

// The context and the duration are unused: a lease does not expire by time but lasts until it is
// released, the coordinator is destroyed or the process ends.
base::Result<env::RunLease> FileRunCoordinator::Acquire(const base::Context&,
                                                        std::string_view session_id,
                                                        std::string_view owner_id,
                                                        std::chrono::nanoseconds) {
  // The id becomes part of a file name, so it must be a plain one before LockPath builds on it.
  if (!platform::os::IsPlainFileName(session_id)) {
    return base::Fail(base::Errorf("run lease: invalid session id {}", base::Quote(session_id)));
  }
  if (auto st = platform::os::MkdirAll(dir_, kLeaseDirMode); !st) return base::Fail(st.error());
  const std::string path = LockPath(session_id);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // Opened without truncation, because the file may belong to a current holder whose text a
    // refused taker still wants to read.
    auto fd = platform::os::OpenFile(path, O_RDWR | O_CREAT, kLeaseFileMode);
    if (!fd) return base::Fail(fd.error());
    int rc;
    do {
      // Does not wait for a holder. The lock belongs to this one opening of the file, so a second
      // Acquire of the same session is refused even within the same process.
      rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return base::Fail(OwnedError(session_id, ReadHolder(fd->get())));
      return base::Fail(platform::os::PathError("flock", path, errno));
    }
    // Say run A holds the lock while B opens the file; A then removes it and lets go, and B locks
    // a file without a name. A third run could create and lock a new one at the path, so B must
    // start over; its descriptor closes with the loop round.
    if (!StillAtPath(fd->get(), path)) continue;  // released and removed meanwhile
    const std::string holder = HolderText(owner_id);
    // Only the confirmed holder clears the file. Text left by a run that ended without releasing
    // may be longer than the new text and would otherwise leave a tail behind it.
    if (::ftruncate(fd->get(), 0) != 0)
      return base::Fail(platform::os::PathError("truncate", path, errno));
    if (auto st = platform::os::WriteAll(fd->get(), holder, path); !st)
      return base::Fail(st.error());
    auto token = base::RandomHex(16);
    if (!token) return base::Fail(token.error());
    env::RunLease lease{
        .session_id = std::string(session_id), .owner_id = std::string(owner_id), .token = *token};
    std::lock_guard lock(mu_);
    // The descriptor moves into the map and keeps the lock alive after this call; on the earlier
    // error returns it closes and the lock goes with it.
    held_.emplace(*token, Held{std::move(*fd), path});
    return lease;
  }
  return base::Fail(base::Errorf("run lease: lock file {} kept changing", path));
}

base::Status FileRunCoordinator::Release(const base::Context&, const env::RunLease& lease) {
  Held held;
  {
    std::lock_guard lock(mu_);
    auto it = held_.find(lease.token);
    // An unknown token is no error, so releasing the same lease twice is harmless.
    if (it == held_.end()) return base::Ok();
    // Taken out under the mutex but dropped after it, so the file calls do not hold up other
    // threads. Of two simultaneous releases only one finds the entry.
    held = std::move(it->second);
    held_.erase(it);
  }
  Drop(held);
  return base::Ok();
}

base::Status FileRunCoordinator::Renew(const base::Context&, const env::RunLease& lease,
                                       std::chrono::nanoseconds) {
  std::lock_guard lock(mu_);
  // Only asks whether this coordinator still has the token; the lock file is not looked at and
  // nothing is extended.
  if (held_.contains(lease.token)) return base::Ok();
  return base::Fail(env::kErrRunLeaseLost);
}

}  // namespace zedod::cli::localenv
