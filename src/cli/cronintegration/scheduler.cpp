/*
 * Runs a timed loop that loads durable tasks, works out when each is due, and fires the due ones
 * through callbacks. Start wires the callbacks to the agent and launches the loop thread, which
 * takes the store's lock, loads, then ticks and refreshes the lock. Each tick works on copies of
 * the shared state, so callbacks and store calls run without the mutex held. Durable writes that
 * follow a firing go through a channel to one writer thread, and the in-flight set keeps a task
 * from firing again until its write has run. Stop ends the loop before it closes that channel.
 */
#include "cli/cronintegration/scheduler.h"

#include <cstdlib>
#include <future>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/cronintegration/missed_notice.h"
#include "cron/expression.h"

namespace zedod::cli::cronintegration {
namespace {

namespace log = base::log;

std::string JoinIds(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ',';
    out += id;
  }
  return out;
}

cron::Task TaskOf(const env::CronTaskRecord& record) {
  return cron::Task{.id = record.id,
                    .cron = record.cron,
                    .prompt = record.prompt,
                    .created_at = record.created_at,
                    .last_fired_at = record.last_fired_at,
                    .recurring = record.recurring};
}

// The durable records as tasks; a record whose expression does not parse is
// left out, so it never fires and is never removed.
std::vector<cron::Task> TasksFromRecords(const std::vector<env::CronTaskRecord>& records) {
  std::vector<cron::Task> tasks;
  for (const env::CronTaskRecord& record : records) {
    if (cron::ParseExpression(record.cron)) tasks.push_back(TaskOf(record));
  }
  return tasks;
}

}  // namespace

// What one tick collects while it processes the tasks.
struct LocalScheduler::TickState {
  // Ids that passed the filter in this tick. Tick drops the computed firing time of every id that
  // is not in here.
  std::set<std::string> seen;
  std::vector<std::string> durable_fired;  // recurring durable tasks to mark as fired
};

LocalScheduler::LocalScheduler(LocalSchedulerOptions options)
    : opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()),
      writes_(std::make_shared<base::Channel<std::function<void()>>>(1024)) {
  // The thread shares ownership of the channel and receives with a background context, so
  // cancelling the loop does not end it; closing the channel does.
  writer_ = std::jthread([writes = writes_] {
    const base::Context ctx = base::Context::Background();
    while (auto write = writes->Receive(ctx)) (*write)();
  });
}

LocalScheduler::~LocalScheduler() { Stop(); }

int64_t LocalScheduler::NowMs() const { return base::UnixMilli(clock_.Now()); }

void LocalScheduler::Start(const base::Context& ctx) {
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  cancel_loop_ = cancel;
  loop_ = std::jthread([this, loop_ctx] { Run(loop_ctx); });
}

// The order matters: the loop queues writes, so it is joined before the channel closes, or its
// last ones would be dropped. The writer is joined last because the queued writes use this object.
// Do not call it from a firing callback, which runs on the loop thread and would have that thread
// join itself.
void LocalScheduler::Stop() {
  std::call_once(stop_once_, [this] {
    if (cancel_loop_) cancel_loop_();
    if (loop_.joinable()) loop_.join();
    writes_->Close();
    if (writer_.joinable()) writer_.join();
  });
}

void LocalScheduler::QueueWrite(std::function<void()> write) {
  if (!writes_->Send(base::Context::Background(), std::move(write))) {
    log::Warn("cron: store write dropped after stop");
  }
}

// Queues a marker behind the earlier writes. With a single writer taking them in turn, the marker
// runs only once those have finished.
void LocalScheduler::WaitForWrites() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  QueueWrite([done] { done->set_value(); });
  finished.wait();
}

void LocalScheduler::Run(const base::Context& ctx) {
  TryLock();
  // Watch before the first load: a change made while the load runs then
  // still arrives as a notification.
  auto watch = opts_.store->Watch();
  // Stays null when Watch fails. The loop then runs without change notifications and reloads only
  // after taking the lock.
  std::shared_ptr<base::Channel<bool>> changes;
  if (watch) changes = watch->changes;
  Load(true);

  using Clock = std::chrono::steady_clock;
  auto next_tick = Clock::now() + opts_.tick_interval;
  auto next_refresh = Clock::now() + opts_.refresh_interval;
  while (true) {
    const auto wake = std::min(next_tick, next_refresh);
    // A deadline already passed gives a wait of zero rather than a negative one. A true result
    // means the context has ended.
    if (ctx.WaitFor(std::max(wake - Clock::now(), Clock::duration::zero()))) break;
    // A change is loaded before the tick that follows it.
    if (changes && changes->TryReceive()) Load(false);
    const auto now = Clock::now();
    if (now >= next_refresh) {
      // Counted from now, not from the old deadline, so a long stall is followed by one refresh
      // instead of a burst. The tick below does the same.
      next_refresh = now + opts_.refresh_interval;
      if (holds_lock()) {
        RefreshLock();
      } else if (TryLock()) {
        // The list may be older than the last change notification; the
        // previous holder may have fired and removed tasks since.
        Load(false);
      }
    }
    if (now >= next_tick) {
      next_tick = now + opts_.tick_interval;
      Tick(NowMs());
    }
  }
  // Done on the loop thread after its last tick, so this loop fires no durable task once the lock
  // is given up.
  ReleaseLock();
  if (watch && watch->stop) watch->stop();
}

bool LocalScheduler::TryLock() {
  auto handle = opts_.store->TryAcquireLock(opts_.lock_identity);
  if (!handle || !*handle) return false;  // busy or failing: the next refresh tries again
  std::lock_guard lock(mu_);
  lock_handle_ = *handle;
  return true;
}

void LocalScheduler::RefreshLock() {
  env::LockHandle handle;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the store call runs without the mutex.
    handle = lock_handle_;
  }
  if (!handle) return;
  auto refreshed = opts_.store->RefreshLock(handle);
  if (refreshed) return;
  if (base::Is(refreshed.error(), env::kErrSchedulerLockLost)) {
    // Another process has taken the lock over: it fires the durable tasks
    // now. Try again later.
    log::Warn("cron: lock lost to another process", {{"err", refreshed.error()}});
    std::lock_guard lock(mu_);
    // Cleared only if it is still the handle that failed; one acquired during the store call is
    // kept.
    if (lock_handle_ == handle) lock_handle_.reset();
    return;
  }
  // Other errors keep the handle, so this process still counts as the holder and tries again at
  // the next refresh.
  log::Warn("cron: lock refresh failed", {{"err", refreshed.error()}});
}

void LocalScheduler::ReleaseLock() {
  env::LockHandle handle;
  {
    std::lock_guard lock(mu_);
    // Taking the handle and clearing it in one locked step means two callers cannot both release
    // it.
    handle = std::exchange(lock_handle_, nullptr);
  }
  if (handle) (void)opts_.store->ReleaseLock(handle);
}

bool LocalScheduler::holds_lock() const {
  std::lock_guard lock(mu_);
  return lock_handle_ != nullptr;
}

// Replaces the durable task list; a failed read keeps the previous one. Only the initial load goes
// on to look for missed one-shots, so TryLock has to come before it for this process to count as
// the holder.
void LocalScheduler::Load(bool initial) {
  auto records = opts_.store->Read();
  if (!records) {
    log::Warn("cron: store read failed", {{"err", records.error()}});
  }
  std::set<std::string> asked;
  bool holder = false;
  {
    std::lock_guard lock(mu_);
    if (records) tasks_ = TasksFromRecords(*records);
    if (!initial) return;
    asked = missed_asked_;
    holder = lock_handle_ != nullptr;
    if (!records) return;
  }
  // Only the lock holder handles missed tasks: the others would remove tasks
  // the holder is about to fire, and two processes starting together would
  // both announce them.
  if (!holder) return;
  std::vector<cron::Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = tasks_;
  }
  std::vector<cron::Task> missed;
  for (cron::Task& task : cron::FindMissedOneShotTasks(tasks, NowMs())) {
    if (asked.contains(task.id)) continue;
    if (opts_.filter && !opts_.filter(task)) continue;
    missed.push_back(std::move(task));
  }
  if (missed.empty()) return;

  // One removal per task: only what this process took out is announced.
  std::vector<cron::Task> removed;
  std::vector<std::string> failed;
  std::optional<base::Error> failure;
  for (cron::Task& task : missed) {
    auto gone = opts_.store->Remove({task.id});
    if (!gone) {
      failed.push_back(task.id);
      failure = gone.error();
    } else if (*gone) {
      removed.push_back(std::move(task));
    }
    // A task another process removed first is that process's to announce.
  }
  if (failure) {
    log::Error(
        "cron: failed to clear missed tasks before surfacing; skipping fire to avoid duplicates",
        {{"err", *failure}, {"ids", JoinIds(failed)}});
  }
  {
    std::lock_guard lock(mu_);
    for (const cron::Task& task : removed) {
      missed_asked_.insert(task.id);
      // The removed task is still in tasks_ until the next load. The -1 makes ProcessTask pass
      // over it instead of firing a prompt the user has yet to confirm.
      next_fire_at_[task.id] = -1;
    }
    for (const std::string& id : failed) missed_asked_.insert(id);
  }
  if (removed.empty()) return;
  if (opts_.on_missed) {
    opts_.on_missed(removed);
  } else if (opts_.on_fire) {
    opts_.on_fire(BuildMissedTaskNotification(removed));
  }
}

void LocalScheduler::Tick(int64_t now_ms) {
  if (opts_.is_killed && opts_.is_killed()) return;
  // While the agent is busy, durable tasks are still processed so that their times are known, but
  // the session store is not read. The sweep at the end then drops the session tasks' times, and a
  // later tick works them out again from the stored records.
  const bool busy = opts_.is_agent_busy ? opts_.is_agent_busy() : false;
  const cron::JitterConfig jitter =
      opts_.get_jitter_config ? opts_.get_jitter_config() : cron::kDefaultJitterConfig;
  std::vector<cron::Task> tasks;
  bool holder = false;
  {
    std::lock_guard lock(mu_);
    tasks = tasks_;
    holder = lock_handle_ != nullptr;
  }
  TickState state;
  if (holder) {
    for (const cron::Task& task : tasks) ProcessTask(task, true, now_ms, jitter, busy, state);
  }
  if (opts_.session_store && !busy) {
    auto records = opts_.session_store->Read();
    if (!records) {
      log::Warn("cron: session store read failed", {{"err", records.error()}});
    } else {
      for (const env::CronTaskRecord& record : *records) {
        ProcessTask(TaskOf(record), false, now_ms, jitter, false, state);
      }
    }
  }
  if (!state.durable_fired.empty()) {
    {
      std::lock_guard lock(mu_);
      // Entered before the write is queued; otherwise the writer could erase the ids first and
      // leave them blocked for good.
      in_flight_.insert(state.durable_fired.begin(), state.durable_fired.end());
    }
    // One store write covers all the recurring tasks fired in this tick. The ids leave the
    // in-flight set even when the write fails, so an error does not block them.
    QueueWrite([this, ids = state.durable_fired, now_ms] {
      if (auto marked = opts_.store->MarkFired(ids, now_ms); !marked) {
        log::Error("cron: MarkFired failed", {{"err", marked.error()}, {"ids", JoinIds(ids)}});
      }
      std::lock_guard lock(mu_);
      for (const std::string& id : ids) in_flight_.erase(id);
    });
  }
  std::lock_guard lock(mu_);
  std::erase_if(next_fire_at_,
                [&](const auto& entry) { return !state.seen.contains(entry.first); });
}

void LocalScheduler::ProcessTask(const cron::Task& task, bool durable, int64_t now_ms,
                                 const cron::JitterConfig& jitter, bool busy, TickState& state) {
  if (opts_.filter && !opts_.filter(task)) return;
  // Noted before the in-flight check, so a task waiting for its write keeps its computed time
  // through the sweep.
  state.seen.insert(task.id);
  int64_t next = 0;
  {
    std::lock_guard lock(mu_);
    if (in_flight_.contains(task.id)) return;
    // A fired one-shot stays in the loaded list until the reload after its
    // removal; it must not fire a second time meanwhile.
    if (durable && !task.recurring && fired_one_shots_.contains(task.id)) return;
    auto it = next_fire_at_.find(task.id);
    if (it != next_fire_at_.end()) {
      next = it->second;
    } else {
      // Computed once and then kept until the task fires or leaves the list, so a changed jitter
      // configuration does not move a time already set.
      next = task.recurring
                 ? cron::JitteredNextCronRunMs(
                       task.cron, task.last_fired_at.value_or(task.created_at), task.id, jitter)
                 : cron::OneShotJitteredNextCronRunMs(task.cron, task.created_at, task.id, jitter);
      next_fire_at_[task.id] = next;
    }
  }
  // A due task held back by a busy agent keeps its time and fires at the first free tick. An
  // hourly task due at 10:00 with the agent busy until 12:30 fires once, not three times, since
  // the following time is counted from the firing.
  if (next <= 0 || now_ms < next || busy) return;

  if (opts_.on_fire_task) {
    opts_.on_fire_task(task);
  } else if (opts_.on_fire) {
    opts_.on_fire(task.prompt);
  }

  // Checked after the firing, so a recurring task that has reached its maximum age fires one last
  // time and is then removed. With a maximum of 1000 ms and creation at 5000, a firing at 6000 is
  // the last, while one at 5999 is not. A maximum of 0 switches expiry off.
  const bool expired = task.recurring && jitter.recurring_max_age_ms != 0 &&
                       now_ms - task.created_at >= jitter.recurring_max_age_ms;
  if (!task.recurring || expired) {
    {
      std::lock_guard lock(mu_);
      in_flight_.insert(task.id);
      next_fire_at_.erase(task.id);
      if (durable) fired_one_shots_.insert(task.id);
    }
    // Session tasks are removed right here rather than by the writer, so the next tick's Read no
    // longer returns them.
    if (!durable) {
      if (auto gone = opts_.session_store->Remove({task.id}); !gone) {
        log::Error("cron: session Remove failed", {{"err", gone.error()}, {"id", task.id}});
      }
      std::lock_guard lock(mu_);
      in_flight_.erase(task.id);
      return;
    }
    QueueWrite([this, id = task.id] {
      if (auto gone = opts_.store->Remove({id}); !gone) {
        log::Error("cron: file Remove failed", {{"err", gone.error()}, {"id", id}});
      }
      std::lock_guard lock(mu_);
      in_flight_.erase(id);
    });
    return;
  }

  {
    std::lock_guard lock(mu_);
    // Set at once because the loaded copy still carries the old last_fired_at; recomputing from
    // that could give the same time again.
    next_fire_at_[task.id] = cron::JitteredNextCronRunMs(task.cron, now_ms, task.id, jitter);
  }
  if (durable) {
    state.durable_fired.push_back(task.id);
  } else if (auto marked = opts_.session_store->MarkFired({task.id}, now_ms); !marked) {
    log::Error("cron: session MarkFired failed", {{"err", marked.error()}, {"id", task.id}});
  }
}

int64_t LocalScheduler::GetNextFireTime() const {
  std::lock_guard lock(mu_);
  // Zero doubles as "none found yet", and the -1 of missed tasks is skipped. Times of 0, -1, 900
  // and 700 give 700.
  int64_t best = 0;
  for (const auto& [id, at] : next_fire_at_) {
    if (at > 0 && (best == 0 || at < best)) best = at;
  }
  return best;
}

base::Result<Scheduler> Start(const base::Context& ctx, Options options) {
  if (options.agent == nullptr)
    return base::Fail(base::Error("cronintegration: Agent is required"));
  if (options.identity.empty()) {
    return base::Fail(base::Error("cronintegration: Identity is required"));
  }
  if (!options.store) return base::Fail(base::Error("cronintegration: Store is required"));
  Agent* agent = options.agent;
  auto on_fire = [agent](const std::string& prompt) { agent->EnqueueUserInput("cron", prompt); };
  auto on_missed = options.on_missed;
  if (!on_missed) {
    on_missed = [on_fire](const std::vector<cron::Task>& tasks) {
      on_fire(BuildMissedTaskNotification(tasks));
    };
  }
  // Held by pointer so that its address stays the same when the Scheduler is moved; the running
  // threads keep that address.
  auto local = std::make_unique<LocalScheduler>(LocalSchedulerOptions{
      .store = std::move(options.store),
      .session_store = std::move(options.session_store),
      .lock_identity = std::move(options.identity),
      .on_fire = on_fire,
      .on_missed = std::move(on_missed),
      .is_agent_busy = std::move(options.is_busy),
      .is_killed = std::move(options.is_killed),
      .get_jitter_config = std::move(options.jitter_config),
  });
  local->Start(ctx);
  return Scheduler(std::move(local));
}

// Unset, empty or any other value, such as "0", leaves firing on, while " TRUE " is trimmed and
// lowered to "true" and turns it off.
bool CronDisabledByEnv() {
  const char* value = std::getenv("ZEDOD_DISABLE_CRON");
  if (value == nullptr) return false;
  const std::string v = base::ToLowerASCII(base::TrimSpace(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

}  // namespace zedod::cli::cronintegration
