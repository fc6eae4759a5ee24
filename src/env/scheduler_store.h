// SchedulerStore: where the cron scheduler finds scheduled prompts and, for
// durable ones, which process of a project may fire them. The project's task
// file and the session's in-memory list both implement it. Every operation
// may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "env/cron_task_record.h"

namespace zedod::env {

// "cron scheduler store full": Add found the store at its maximum.
extern const base::Error kErrSchedulerStoreFull;
// RefreshLock found the lock taken over by another holder; the handle is
// worthless from then on.
extern const base::Error kErrSchedulerLockLost;

// Proof of holding a store's lock. Opaque: each store accepts only handles of
// its own making and ignores others.
class SchedulerStoreLockHandle {
 public:
  virtual ~SchedulerStoreLockHandle() = default;
};
using LockHandle = std::shared_ptr<const SchedulerStoreLockHandle>;

// A queue of "the stored tasks changed" signals and the function that stops
// them (call it once).
struct StoreWatch {
  std::shared_ptr<base::Channel<bool>> changes;
  std::function<void()> stop;
};

class SchedulerStore {
 public:
  virtual ~SchedulerStore() = default;

  // Adds `record`, or replaces the record with its id in place. A `max_count`
  // above 0 caps the number of records (kErrSchedulerStoreFull); a
  // replacement is never capped.
  virtual base::Status Add(const CronTaskRecord& record, int max_count) = 0;
  // Sets the last firing time of the listed tasks.
  virtual base::Status MarkFired(const std::vector<std::string>& ids, int64_t fired_at_ms) = 0;
  // Every task, in the order they were added.
  virtual base::Result<std::vector<CronTaskRecord>> Read() = 0;
  // Keeps the lock fresh; kErrSchedulerLockLost when another holder has it.
  virtual base::Status RefreshLock(const LockHandle& handle) = 0;
  // Gives the lock up.
  virtual base::Status ReleaseLock(const LockHandle& handle) = 0;
  // Drops the listed tasks; whether any was dropped.
  virtual base::Result<bool> Remove(const std::vector<std::string>& ids) = 0;
  // Tries to become the firing process under `identity`: a handle, or null
  // when another live holder has the lock (no error).
  virtual base::Result<LockHandle> TryAcquireLock(std::string_view identity) = 0;
  // Notifications that the stored tasks changed.
  virtual base::Result<StoreWatch> Watch() = 0;
  // Replaces every task.
  virtual base::Status Write(const std::vector<CronTaskRecord>& records) = 0;
};

}  // namespace zedod::env
