/*
 * Keeps cron records in a map keyed by task id, so a record added under a known id replaces the
 * older one. Methods that touch the map hold the one mutex while they do and hand out copies, so a
 * Read result stays valid while other threads write. The lock methods succeed without recording an
 * owner, and Watch returns a channel nothing here sends to.
 */
#include "cli/cronintegration/memory_store.h"

namespace zedod::cli::cronintegration {
namespace {

struct MemoryLockHandle final : env::SchedulerStoreLockHandle {
  explicit MemoryLockHandle(std::string id) : identity(std::move(id)) {}
  std::string identity;
};

}  // namespace

base::Status MemorySchedulerStore::Add(const env::CronTaskRecord& record, int max_count) {
  std::lock_guard lock(mu_);
  // The limit applies to new ids only: with max_count 2 and two tasks held, a known id is replaced
  // while a third one fails. Zero or less means no limit.
  if (max_count > 0 && std::ssize(tasks_) >= max_count && !tasks_.contains(record.id)) {
    return base::Fail(env::kErrSchedulerStoreFull);
  }
  tasks_[record.id] = record;
  return base::Ok();
}

base::Status MemorySchedulerStore::MarkFired(const std::vector<std::string>& ids,
                                             int64_t fired_at_ms) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    // Looked up with find, because operator[] would bring a removed task back as an empty record.
    if (auto it = tasks_.find(id); it != tasks_.end()) it->second.last_fired_at = fired_at_ms;
  }
  return base::Ok();
}

base::Result<std::vector<env::CronTaskRecord>> MemorySchedulerStore::Read() {
  std::lock_guard lock(mu_);
  std::vector<env::CronTaskRecord> records;
  records.reserve(tasks_.size());
  for (const auto& [id, record] : tasks_) records.push_back(record);
  return records;
}

base::Status MemorySchedulerStore::RefreshLock(const env::LockHandle&) { return base::Ok(); }

base::Status MemorySchedulerStore::ReleaseLock(const env::LockHandle&) { return base::Ok(); }

base::Result<bool> MemorySchedulerStore::Remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  std::lock_guard lock(mu_);
  bool removed = false;
  // The erase stands first: the other way round, short-circuiting would skip it after the first
  // hit.
  for (const std::string& id : ids) removed = tasks_.erase(id) > 0 || removed;
  return removed;
}

base::Result<env::LockHandle> MemorySchedulerStore::TryAcquireLock(std::string_view identity) {
  return env::LockHandle(std::make_shared<MemoryLockHandle>(std::string(identity)));
}

base::Result<env::StoreWatch> MemorySchedulerStore::Watch() {
  return env::StoreWatch{.changes = std::make_shared<base::Channel<bool>>(1), .stop = [] {}};
}

base::Status MemorySchedulerStore::Write(const std::vector<env::CronTaskRecord>& records) {
  std::lock_guard lock(mu_);
  tasks_.clear();
  for (const env::CronTaskRecord& record : records) tasks_[record.id] = record;
  return base::Ok();
}

}  // namespace zedod::cli::cronintegration
