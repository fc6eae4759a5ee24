// MemorySchedulerStore: a session's scheduled prompts, held in memory for as
// long as the session object lives. The cron task manager writes into it and
// the session's scheduler fires from it; it has no lock to contend for and no
// changes to report. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "env/scheduler_store.h"

namespace zedod::cli::cronintegration {

class MemorySchedulerStore final : public env::SchedulerStore {
 public:
  base::Status Add(const env::CronTaskRecord& record, int max_count) override;
  base::Status MarkFired(const std::vector<std::string>& ids, int64_t fired_at_ms) override;
  // Every record, in no particular order; never fails.
  base::Result<std::vector<env::CronTaskRecord>> Read() override;
  base::Status RefreshLock(const env::LockHandle& handle) override;
  base::Status ReleaseLock(const env::LockHandle& handle) override;
  base::Result<bool> Remove(const std::vector<std::string>& ids) override;
  // Always succeeds.
  base::Result<env::LockHandle> TryAcquireLock(std::string_view identity) override;
  // A queue that never delivers.
  base::Result<env::StoreWatch> Watch() override;
  base::Status Write(const std::vector<env::CronTaskRecord>& records) override;

 private:
  std::mutex mu_;
  std::map<std::string, env::CronTaskRecord> tasks_;
};

}  // namespace zedod::cli::cronintegration
