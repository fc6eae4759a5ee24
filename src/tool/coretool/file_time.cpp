/*
 * Refuses a guarded write when the file no longer holds the content last recorded for its path.
 * Such a write takes the path's lock, checks the file, runs the caller's write and records the
 * hash it returns, so the next write is checked against that. File times and sizes serve as a
 * quick test, and the content is read again only when they point to a change.
 */
#include "tool/coretool/file_time.h"

#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/time.h"

namespace zedod::tool::coretool {
namespace {

// A file touched this long after it was recorded counts as possibly changed.
constexpr auto kModifiedSlack = std::chrono::milliseconds(50);

}  // namespace

std::string ContentHash(std::string_view content) { return base::ContentDigest(content); }

base::Error StaleFileError(std::string_view path, std::chrono::system_clock::time_point read_at,
                           std::chrono::system_clock::time_point modified_at) {
  return base::Errorf("file has been modified since last read: {} (read at {}, modified at {})",
                      path, base::FormatRFC3339Nano(read_at, base::Zone::kLocal),
                      base::FormatRFC3339Nano(modified_at, base::Zone::kLocal));
}

FileTimeTracker::FileTimeTracker(std::shared_ptr<env::FileSystem> fs, const base::Clock& clock)
    : fs_(std::move(fs)), clock_(clock) {}

void FileTimeTracker::RecordReadContent(std::string_view path, std::string_view content) {
  RecordReadHash(path, ContentHash(content));
}

void FileTimeTracker::RecordReadHash(std::string_view path, std::string hash) {
  Record record{.hash = std::move(hash)};
  // A failed Stat leaves the state empty, and later checks then compare only the modification time
  // with the read time.
  if (auto info = fs_->Stat(path)) record.stat = std::move(*info);
  record.read_time = clock_.Now();
  std::lock_guard lock(mu_);
  records_.insert_or_assign(std::string(path), std::move(record));
}

void FileTimeTracker::Forget(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto it = records_.find(path); it != records_.end()) records_.erase(it);
  // A Forget made from inside a guarded write finds at least one user and leaves the lock entry in
  // place.
  if (auto it = locks_.find(path); it != locks_.end() && it->second->users == 0) locks_.erase(it);
}

base::Status FileTimeTracker::Assert(std::string_view path) {
  auto fresh = AssertFresh(path);
  if (!fresh) return base::Fail(fresh.error());
  return base::Ok();
}

base::Result<std::optional<env::FileInfo>> FileTimeTracker::AssertFresh(std::string_view path) {
  // A copy, so that the mutex is free again before the file system is asked.
  std::optional<Record> record;
  {
    std::lock_guard lock(mu_);
    if (auto it = records_.find(path); it != records_.end()) record = it->second;
  }
  if (!record) return std::nullopt;
  auto info = fs_->Stat(path);
  if (!info) return std::nullopt;
  // With a read at 10.000 s, a modification time of 10.040 s is within the slack and 10.060 s is
  // not. The state comparison below still catches a change inside the slack if it altered the size
  // or time.
  const bool touched = info->mod_time > record->read_time + kModifiedSlack;
  const bool replaced = record->stat && !env::SameFileState(*info, *record->stat);
  if (!touched && !replaced) return std::move(*info);
  // A file that was touched but holds the same content passes; one that cannot be read is refused
  // as stale.
  if (auto current = fs_->ReadFileBytes(path); current && ContentHash(*current) == record->hash) {
    return std::move(*info);
  }
  return base::Fail(StaleFileError(path, record->read_time, info->mod_time));
}

std::optional<std::chrono::system_clock::time_point> FileTimeTracker::ReadTime(
    std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto it = records_.find(path); it != records_.end()) return it->second.read_time;
  return std::nullopt;
}

base::Status FileTimeTracker::WithLock(std::string_view path,
                                       const std::function<base::Status()>& action) {
  std::shared_ptr<PathLock> path_lock;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[std::string(path)];
    if (!slot) slot = std::make_shared<PathLock>();
    path_lock = slot;
    // Counted before waiting for the path's mutex, so Forget also sees the callers still in the
    // queue.
    ++path_lock->users;
  }
  base::Status result;
  {
    // The tracker's mutex is released by now because the action may take it again, as
    // RecordReadHash does. An action must not lock its own path again, since this mutex is not
    // recursive.
    std::lock_guard hold(path_lock->mu);
    result = action();
  }
  std::lock_guard lock(mu_);
  --path_lock->users;
  return result;
}

base::Status FileTimeTracker::GuardedWrite(
    std::string_view path, const std::function<base::Result<std::string>()>& write) {
  return GuardedWriteHashed(path, [&]() -> base::Result<std::string> {
    auto written = write();
    if (!written) return base::Fail(written.error());
    return ContentHash(*written);
  });
}

base::Status FileTimeTracker::GuardedWriteHashed(
    std::string_view path, const std::function<base::Result<std::string>()>& write) {
  return WithLock(path, [&]() -> base::Status {
    if (auto st = Assert(path); !st) return st;
    auto hash = write();
    // A failed write leaves the earlier record as it was.
    if (!hash) return base::Fail(hash.error());
    RecordReadHash(path, std::move(*hash));
    return base::Ok();
  });
}

}  // namespace zedod::tool::coretool
