#include "cli/cronintegration/memory_store.h"

namespace zedod::cli::cronintegration {
namespace {

struct MemoryLockHandle final : aio::SchedulerStoreLockHandle {
  explicit MemoryLockHandle(std::string id) : identity(std::move(id)) {}
  std::string identity;
};

}  // namespace

base::Status MemorySchedulerStore::Add(const aio::CronTaskRecord& record, int max_count) {
  std::lock_guard lock(mu_);
  if (max_count > 0 && std::ssize(tasks_) >= max_count && !tasks_.contains(record.id)) {
    return base::Fail(aio::kErrSchedulerStoreFull);
  }
  tasks_[record.id] = record;
  return base::Ok();
}

base::Status MemorySchedulerStore::MarkFired(const std::vector<std::string>& ids,
                                             int64_t fired_at_ms) {
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    if (auto it = tasks_.find(id); it != tasks_.end()) it->second.last_fired_at = fired_at_ms;
  }
  return base::Ok();
}

base::Result<std::vector<aio::CronTaskRecord>> MemorySchedulerStore::Read() {
  std::lock_guard lock(mu_);
  std::vector<aio::CronTaskRecord> records;
  records.reserve(tasks_.size());
  for (const auto& [id, record] : tasks_) records.push_back(record);
  return records;
}

base::Status MemorySchedulerStore::RefreshLock(const aio::LockHandle&) { return base::Ok(); }

base::Status MemorySchedulerStore::ReleaseLock(const aio::LockHandle&) { return base::Ok(); }

base::Result<bool> MemorySchedulerStore::Remove(const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  std::lock_guard lock(mu_);
  bool removed = false;
  for (const std::string& id : ids) removed = tasks_.erase(id) > 0 || removed;
  return removed;
}

base::Result<aio::LockHandle> MemorySchedulerStore::TryAcquireLock(std::string_view identity) {
  return aio::LockHandle(std::make_shared<MemoryLockHandle>(std::string(identity)));
}

base::Result<aio::StoreWatch> MemorySchedulerStore::Watch() {
  return aio::StoreWatch{.changes = std::make_shared<base::Channel<bool>>(1), .stop = [] {}};
}

base::Status MemorySchedulerStore::Write(const std::vector<aio::CronTaskRecord>& records) {
  std::lock_guard lock(mu_);
  tasks_.clear();
  for (const aio::CronTaskRecord& record : records) tasks_[record.id] = record;
  return base::Ok();
}

}  // namespace zedod::cli::cronintegration
