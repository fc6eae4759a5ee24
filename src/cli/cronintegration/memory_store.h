// MemorySchedulerStore: a session's scheduled prompts, held in memory for as
// long as the session object lives. The cron task manager writes into it and
// the session's scheduler fires from it; it has no lock to contend for and no
// changes to report. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "aio/scheduler_store.h"

namespace zedod::cli::cronintegration {

class MemorySchedulerStore final : public aio::SchedulerStore {
 public:
  base::Status Add(const aio::CronTaskRecord& record, int max_count) override;
  base::Status MarkFired(const std::vector<std::string>& ids, int64_t fired_at_ms) override;
  // Every record, in no particular order; never fails.
  base::Result<std::vector<aio::CronTaskRecord>> Read() override;
  base::Status RefreshLock(const aio::LockHandle& handle) override;
  base::Status ReleaseLock(const aio::LockHandle& handle) override;
  base::Result<bool> Remove(const std::vector<std::string>& ids) override;
  // Always succeeds.
  base::Result<aio::LockHandle> TryAcquireLock(std::string_view identity) override;
  // A queue that never delivers.
  base::Result<aio::StoreWatch> Watch() override;
  base::Status Write(const std::vector<aio::CronTaskRecord>& records) override;

 private:
  std::mutex mu_;
  std::map<std::string, aio::CronTaskRecord> tasks_;
};

}  // namespace zedod::cli::cronintegration
