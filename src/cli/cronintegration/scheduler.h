// The cron scheduler: fires a session's scheduled prompts into its agent.
//
// The interactive front end starts one per session. Every second it looks for
// due tasks in two stores: the project's durable store, whose tasks only the
// process holding the project's lock fires, and the session's own store,
// whose tasks this process always fires. A fired prompt is queued as user
// input with the source "cron". At start the holder of the lock also removes
// the one-shot durable tasks missed while no process ran and tells the agent
// about them.
//
// The loop runs on a thread of its own; store writes that follow a firing run
// on one writer thread. Both are joined by Stop (or the destructor).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "cron/jitter.h"
#include "env/scheduler_store.h"

namespace zedod::cli::cronintegration {

// The agent as the scheduler sees it. Called on the scheduler's thread.
class Agent {
 public:
  virtual ~Agent() = default;
  // Queues `text` as user input from `source`; never blocks on a turn.
  virtual void EnqueueUserInput(std::string_view source, std::string_view text) = 0;
};

struct Options {
  Agent* agent = nullptr;                              // required; must outlive the scheduler
  std::shared_ptr<env::SchedulerStore> store;          // required: the durable store
  std::shared_ptr<env::SchedulerStore> session_store;  // optional
  std::string identity;                                // required: the owner written into the lock
  std::function<bool()> is_busy;                       // true while the agent is in a turn
  std::function<bool()> is_killed;                     // true switches firing off
  std::function<cron::JitterConfig()> jitter_config;   // read at every tick
  std::function<void(const std::vector<cron::Task>&)> on_missed;
};

// What the loop does, apart from the agent. Filled by Start; tests build a
// LocalScheduler directly and drive Load and Tick themselves.
struct LocalSchedulerOptions {
  std::shared_ptr<env::SchedulerStore> store;
  std::shared_ptr<env::SchedulerStore> session_store;
  std::string lock_identity;
  std::function<void(const std::string& prompt)> on_fire;
  std::function<void(const cron::Task&)> on_fire_task;  // replaces on_fire when set
  std::function<void(const std::vector<cron::Task>&)> on_missed;
  std::function<bool()> is_agent_busy;
  std::function<bool()> is_killed;
  std::function<cron::JitterConfig()> get_jitter_config;
  std::function<bool(const cron::Task&)> filter;  // false leaves a task out entirely
  const base::Clock* clock = nullptr;             // the system clock when null
  std::chrono::milliseconds tick_interval{1000};
  std::chrono::milliseconds refresh_interval{5000};
};

class LocalScheduler {
 public:
  explicit LocalScheduler(LocalSchedulerOptions options);
  ~LocalScheduler();
  LocalScheduler(const LocalScheduler&) = delete;
  LocalScheduler& operator=(const LocalScheduler&) = delete;

  // Starts the loop on its own thread; it ends with `ctx` or Stop.
  void Start(const base::Context& ctx);
  // Ends the loop, releases the lock and waits for the store writes that are
  // still running. Safe to call more than once.
  void Stop();
  // The earliest next firing time among the tasks of the last tick, Unix ms;
  // 0 when there is none.
  int64_t GetNextFireTime() const;

  // One step of the loop each, for the loop and for tests. TryLock says
  // whether it took the lock.
  bool TryLock();
  void RefreshLock();
  void ReleaseLock();
  void Load(bool initial);
  void Tick(int64_t now_ms);
  // Waits until every store write queued so far has finished.
  void WaitForWrites();
  bool holds_lock() const;

 private:
  struct TickState;
  void Run(const base::Context& ctx);
  void ProcessTask(const cron::Task& task, bool durable, int64_t now_ms,
                   const cron::JitterConfig& jitter, bool busy, TickState& state);
  void QueueWrite(std::function<void()> write);
  int64_t NowMs() const;

  const LocalSchedulerOptions opts_;
  const base::Clock& clock_;

  mutable std::mutex mu_;          // guards the fields below; no call out is made holding it
  std::vector<cron::Task> tasks_;  // the durable tasks as of the last load
  std::map<std::string, int64_t> next_fire_at_;  // -1: missed, must not fire
  std::set<std::string> missed_asked_;
  std::set<std::string> in_flight_;        // tasks whose store write is still running
  std::set<std::string> fired_one_shots_;  // durable one-shots fired: never again
  env::LockHandle lock_handle_;

  std::once_flag stop_once_;
  base::CancelFunc cancel_loop_;
  std::jthread loop_;
  std::shared_ptr<base::Channel<std::function<void()>>> writes_;
  std::jthread writer_;
};

// The running scheduler of a session. A default-constructed one does nothing.
class Scheduler {
 public:
  Scheduler() = default;
  explicit Scheduler(std::unique_ptr<LocalScheduler> local) : local_(std::move(local)) {}
  void Stop() {
    if (local_) local_->Stop();
  }
  int64_t GetNextFireTime() const { return local_ ? local_->GetNextFireTime() : 0; }

 private:
  std::unique_ptr<LocalScheduler> local_;
};

// Checks the options ("cronintegration: Agent is required", "... Identity is
// required", "... Store is required", in that order) and starts the loop.
base::Result<Scheduler> Start(const base::Context& ctx, Options options);

// Whether ZEDOD_DISABLE_CRON asks to switch firing off ("1", "on", "yes" or
// "true", ignoring case and surrounding white space).
bool CronDisabledByEnv();

}  // namespace zedod::cli::cronintegration
