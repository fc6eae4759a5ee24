/*
 * Creates, deletes and lists cron tasks over two stores, one for durable tasks and one for the
 * session's. Creation reads both, refuses once they hold kMaxCronTasks together, then builds the
 * record and hands the chosen store the part of the limit that the other store leaves free.
 * Deletion and listing also go through both stores, the session's first. The first store error
 * ends a call and is passed on.
 */
#include "cli/localenv/cron_task_manager.h"

#include "base/time.h"

namespace zedod::cli::localenv {
namespace {

base::Error LimitReached() { return base::Error("cron task limit reached"); }

}  // namespace

// A given clock is held by reference, so it must outlive the manager.
LocalCronTaskManager::LocalCronTaskManager(std::shared_ptr<env::SchedulerStore> durable,
                                           std::shared_ptr<env::SchedulerStore> session,
                                           const base::Clock* clock)
    : durable_(std::move(durable)),
      session_(std::move(session)),
      clock_(clock != nullptr ? *clock : base::SystemClock()) {}

base::Result<env::CronTaskRecord> LocalCronTaskManager::CreateCronTask(
    const base::Context&, const env::CronCreateTaskRequest& request) {
  auto session = session_->Read();
  if (!session) return base::Fail(session.error());
  auto durable = durable_->Read();
  if (!durable) return base::Fail(durable.error());
  if (std::ssize(*session) + std::ssize(*durable) >= kMaxCronTasks) {
    return base::Fail(LimitReached());
  }
  auto id = env::NewCronTaskID();
  if (!id) return base::Fail(id.error());
  env::CronTaskRecord record{
      .id = std::move(*id),
      .cron = request.cron,
      .prompt = request.prompt,
      .created_at = base::UnixMilli(clock_.Now()),
      .recurring = request.recurring,
      .durable = request.durable,
      .execution_mode = request.execution_mode.empty() ? std::string(env::kDefaultCronExecutionMode)
                                                       : request.execution_mode,
  };
  // The store checks its own share of the limit while it holds its lock; a
  // share of 0 or less would mean "no cap", so it is refused here.
  env::SchedulerStore& target = request.durable ? *durable_ : *session_;
  // With 20 session tasks and 10 durable ones, a new durable task gets a share of 50 - 20 = 30, so
  // the durable store may grow to 30 and no further.
  const int other = static_cast<int>(request.durable ? session->size() : durable->size());
  const int share = kMaxCronTasks - other;
  if (share <= 0) return base::Fail(LimitReached());
  if (auto added = target.Add(record, share); !added) {
    // The store's own "full" error is turned into the message of the check above, so callers see
    // one refusal whichever check made it.
    if (base::Is(added.error(), env::kErrSchedulerStoreFull)) return base::Fail(LimitReached());
    return base::Fail(added.error());
  }
  return record;
}

base::Result<bool> LocalCronTaskManager::DeleteCronTask(const base::Context&, std::string_view id) {
  // The caller does not say which store holds the ID, so both are asked; a hit in either one gives
  // true.
  auto in_session = session_->Remove({std::string(id)});
  if (!in_session) return base::Fail(in_session.error());
  auto in_file = durable_->Remove({std::string(id)});
  if (!in_file) return base::Fail(in_file.error());
  return *in_session || *in_file;
}

base::Result<std::vector<env::CronTaskRecord>> LocalCronTaskManager::ListCronTasks(
    const base::Context&, const env::CronListTaskRequest&) {
  auto session = session_->Read();
  if (!session) return base::Fail(session.error());
  auto durable = durable_->Read();
  if (!durable) return base::Fail(durable.error());
  std::vector<env::CronTaskRecord> all = std::move(*session);
  all.insert(all.end(), std::make_move_iterator(durable->begin()),
             std::make_move_iterator(durable->end()));
  return all;
}

}  // namespace zedod::cli::localenv
