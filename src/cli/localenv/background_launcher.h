// The background launcher: runs work that outlives the tool call or turn that
// asked for it, a background shell command ("background_shell") or a
// background sub-agent ("background_agent"). Each run belongs to a task record
// the caller has already created; the launcher streams a shell's output into
// that task's output file, stamps the task's final state when the run ends,
// and tells the parent agent about the end, and about a shell that seems to
// wait for keyboard input (through the stall watchdog).
//
// Built by the interactive front end, one per session object, with its shell
// and task store; BindParent follows once the agent exists, SetTaskStore
// whenever the session changes, Shutdown when the session closes. Called by
// the Bash tool (Launch of shells), the agent (Launch of sub-agents) and
// BackgroundTaskStop (Cancel).
//
// THREAD-SAFETY: every operation may be called from any thread. `mu_` guards
// the bound store and parent, the live runs and the run threads; no outside
// call (shell, store, parent, a run's cancel function) is made while holding
// it. Each run has a thread of its own, owned by the launcher: finished ones
// are joined by later launches and by Shutdown, all of them by the
// destructor, which first cancels every live run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agent/task_notification.h"
#include "base/clock.h"
#include "base/context.h"
#include "cli/localenv/bg_task_watchdog.h"
#include "cli/localenv/group_stopper.h"
#include "env/env.h"

namespace zedod::cli::localenv {

// What the launcher needs of the session's agent. Implemented by the front
// end's binding to its agent; called from the run threads.
class BackgroundParent {
 public:
  virtual ~BackgroundParent() = default;
  // Emits the task-status event of the task as the agent's store holds it.
  virtual void EmitTaskStatus(std::string_view task_id) = 0;
  // The notification of a background task that ended and was not yet
  // notified; nullopt when none is due.
  virtual std::optional<agent::TaskNotification> BuildTerminalNotification(
      std::string_view task_id) = 0;
  // Queues the notification as input for the agent.
  virtual void SendTaskNotification(const agent::TaskNotification& notification) = 0;

  struct SubAgentOutcome {
    agent::TaskNotification notification;
    bool deliver = false;  // whether the notification is to be sent
  };
  // Runs the launch request's sub-agent to its end on the calling thread (`ctx` cancels
  // it), keeping its task record itself.
  virtual base::Result<SubAgentOutcome> RunBackgroundSubAgent(const base::Context& ctx,
                                                              const env::BackgroundSpec& spec) = 0;
};

// How long Shutdown waits for cancelled runs to stop their process groups
// and stamp their tasks: the shell's kill grace, and a second for the kill,
// the reaping and the store.
inline constexpr std::chrono::nanoseconds kBackgroundShutdownWait =
    GroupStopper::kGracePeriod + std::chrono::seconds(1);

struct BackgroundLauncherOptions {
  BgTaskWatchdogTiming watchdog;  // the stall watchdog's tick and quiet time
  // Times of task stamps and of the watchdog; null: the system clock. Must
  // outlive the launcher.
  const base::Clock* clock = nullptr;
  std::chrono::nanoseconds shutdown_wait = kBackgroundShutdownWait;
};

class BackgroundLauncher final : public env::BackgroundLauncher {
 public:
  // `shell` runs the background commands (the sandbox's shell where there is
  // one); `store` may be null until SetTaskStore.
  BackgroundLauncher(std::shared_ptr<env::Shell> shell, std::shared_ptr<env::TaskStore> store,
                     BackgroundLauncherOptions options = {});
  BackgroundLauncher(const BackgroundLauncher&) = delete;
  BackgroundLauncher& operator=(const BackgroundLauncher&) = delete;
  // Cancels every live run and joins every run thread.
  ~BackgroundLauncher() override;

  void BindParent(std::shared_ptr<BackgroundParent> parent);
  // Runs started earlier keep the store they started with.
  void SetTaskStore(std::shared_ptr<env::TaskStore> store);

  // Starts one run on a thread of its own and returns at once; the run's
  // context is its own, not `ctx`. Errors: "unsupported background kind: %s",
  // "background shell spec missing", "BackgroundLauncher has no task store",
  // "BackgroundLauncher.BindParent was not called". Failures of the run end
  // up on its task record.
  base::Status Launch(const base::Context& ctx, const env::BackgroundSpec& spec) override;
  // Cancels the live run of the task; without one, stamps the task "stopped"
  // (exit code -1) unless it has already ended, and tells the parent.
  base::Status Cancel(const base::Context& ctx, std::string_view task_id) override;
  // Cancels every live run; does not wait.
  void CancelAll();
  // Cancels every live run, waits up to the options' shutdown wait for the
  // runs to stop their process groups and stamp their tasks, then stamps
  // every unfinished background task of the store "stopped" (exit code -1,
  // nobody told) and joins the threads of the runs that ended.
  void Shutdown();

  // The number of runs started and not yet ended.
  size_t LiveRuns() const;

 private:
  struct RunThread {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };

  // Registers the run and starts `body` on its own thread.
  void Start(const std::string& task_id, base::CancelFunc cancel, std::function<void()> body);
  // Removes the run's cancel entry and counts it as ended.
  void DeleteTask(const std::string& task_id);
  // Takes the threads of ended runs out of `threads_` (under `mu_`).
  std::list<RunThread> TakeEndedThreadsLocked();

  void RunShell(const base::Context& ctx, const env::BackgroundSpec& spec,
                const std::shared_ptr<env::TaskStore>& store,
                const std::shared_ptr<BackgroundParent>& parent);
  void RunAgent(const base::Context& ctx, const env::BackgroundSpec& spec,
                const std::shared_ptr<env::TaskStore>& store,
                const std::shared_ptr<BackgroundParent>& parent);

  const std::shared_ptr<env::Shell> shell_;
  const BackgroundLauncherOptions options_;
  const base::Clock& clock_;

  mutable std::mutex mu_;                 // guards store_, parent_, cancels_, live_, threads_
  std::condition_variable live_changed_;  // signalled when live_ drops
  std::shared_ptr<env::TaskStore> store_;
  std::shared_ptr<BackgroundParent> parent_;
  std::map<std::string, base::CancelFunc, std::less<>> cancels_;
  size_t live_ = 0;
  std::list<RunThread> threads_;
};

// Stamps `result` on the task unless it has already ended, then (when a
// parent is given) emits its status and sends its terminal notification.
// Nothing without a store or a record; the store's update error is returned.
base::Status StampBackgroundTask(env::TaskStore* store, BackgroundParent* parent,
                                 std::string_view task_id, const env::ShellResult& result,
                                 const base::Clock& clock);

}  // namespace zedod::cli::localenv
