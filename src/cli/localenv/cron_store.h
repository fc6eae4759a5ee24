// CronStore: a project's durable scheduled prompts, kept in
// "scheduled_tasks.json" in the project folder, and the lock file
// "scheduled_tasks.lock" that decides which running process of the project
// fires them. Every process started in a project builds its own store on the
// same folder; the cron tools write through it and the scheduler reads and
// fires through it (as an env::SchedulerStore).
//
// Between processes, every read-modify-write of the tasks file and every
// change to the lock file happens under one advisory lock on
// "scheduled_tasks.guard", and files are replaced through uniquely named
// temporary files renamed (or, for a new lock, linked) into place, so no
// reader sees half a file and no two processes hold the lock at once.
// Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "env/scheduler_store.h"

namespace zedod::cli::localenv {

inline constexpr std::string_view kTasksFileName = "scheduled_tasks.json";
inline constexpr std::string_view kLockFileName = "scheduled_tasks.lock";
inline constexpr std::string_view kGuardFileName = "scheduled_tasks.guard";

// A lock whose holder has not refreshed it for this long may be taken over.
inline constexpr std::chrono::milliseconds kLockStaleAfter{30000};

struct CronStoreOptions {
  const base::Clock* clock = nullptr;  // the system clock when null
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds debounce{200};
  // How long an operation waits for another process's guard before failing.
  std::chrono::milliseconds guard_wait{5000};
};

class CronStore final : public env::SchedulerStore {
 public:
  // `dir` is the project folder (~/.zedod/projects/<project key>).
  explicit CronStore(std::string dir, CronStoreOptions options = {});

  const std::string& dir() const { return dir_; }

  base::Status Add(const env::CronTaskRecord& record, int max_count) override;
  base::Status MarkFired(const std::vector<std::string>& ids, int64_t fired_at_ms) override;
  // A missing or empty file holds no tasks; so does one that is not a valid
  // tasks file (no error). Tasks without id, cron or prompt are left out.
  base::Result<std::vector<env::CronTaskRecord>> Read() override;
  base::Status RefreshLock(const env::LockHandle& handle) override;
  base::Status ReleaseLock(const env::LockHandle& handle) override;
  base::Result<bool> Remove(const std::vector<std::string>& ids) override;
  base::Result<env::LockHandle> TryAcquireLock(std::string_view identity) override;
  // Polls the file's modification time; a burst of changes yields one signal
  // once it has been quiet for the debounce time. Sees this process's own
  // writes too.
  base::Result<env::StoreWatch> Watch() override;
  base::Status Write(const std::vector<env::CronTaskRecord>& records) override;

  // The identity this store last took the lock for; empty after release or
  // loss.
  std::string lock_owner() const;

 private:
  struct Loaded;
  base::Result<Loaded> ReadLocked() const;
  base::Status WriteLocked(const std::vector<env::CronTaskRecord>& records) const;
  void RecordLockHeld(std::string_view identity);
  void ForgetLock(std::string_view identity);
  int64_t NowMs() const;

  const std::string dir_;
  const CronStoreOptions options_;
  const base::Clock& clock_;

  std::mutex mu_;  // serialises this process's operations on the tasks file

  mutable std::mutex lock_mu_;  // guards the two fields below
  std::string lock_owner_;
  std::chrono::system_clock::time_point lock_open_at_;
};

}  // namespace zedod::cli::localenv
