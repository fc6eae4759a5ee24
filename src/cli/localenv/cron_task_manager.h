// CronTaskManager: creates, deletes and lists scheduled prompts for the cron
// tools. A task goes into the project's durable store (it outlives the
// process and every process of the project shares it) or into the session's
// in-memory store; the two together hold at most 50 tasks. Both front ends
// build one; the interactive one hands the same two stores to its scheduler.
// Thread-safe as its stores are.
#pragma once

#include <memory>

#include "base/clock.h"
#include "env/env.h"
#include "env/scheduler_store.h"

namespace zedod::cli::localenv {

// The most tasks both stores hold together.
inline constexpr int kMaxCronTasks = 50;

class LocalCronTaskManager final : public env::CronTaskManager {
 public:
  LocalCronTaskManager(std::shared_ptr<env::SchedulerStore> durable,
                       std::shared_ptr<env::SchedulerStore> session,
                       const base::Clock* clock = nullptr);

  // "cron task limit reached" when the stores hold 50 tasks. For a durable
  // task the count is checked again under the project's lock, so processes
  // adding at once cannot pass the limit together.
  base::Result<env::CronTaskRecord> CreateCronTask(
      const base::Context& ctx, const env::CronCreateTaskRequest& request) override;
  base::Result<bool> DeleteCronTask(const base::Context& ctx, std::string_view id) override;
  // The session's tasks, then the durable ones in file order.
  base::Result<std::vector<env::CronTaskRecord>> ListCronTasks(
      const base::Context& ctx, const env::CronListTaskRequest& request) override;

 private:
  std::shared_ptr<env::SchedulerStore> durable_;
  std::shared_ptr<env::SchedulerStore> session_;
  const base::Clock& clock_;
};

}  // namespace zedod::cli::localenv
