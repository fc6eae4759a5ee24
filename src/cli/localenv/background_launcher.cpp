/*
 * Runs background shells and sub-agents on threads of their own and sees that each task record
 * ends in a final state. Launch copies the bound store and parent under the lock and hands them to
 * the run's closure, so later rebinding does not touch a run under way. The run does its work,
 * stamps the task, tells the parent and only then calls DeleteTask, which is what Shutdown waits
 * for. Cancel and CancelAll merely trigger the run's context; a task without a live run is stamped
 * directly. An already terminal status is never overwritten, so whichever end is recorded first
 * stands.
 */
#include "cli/localenv/background_launcher.h"

#include <utility>
#include <vector>

namespace zedod::cli::localenv {
namespace {

// A background run's end as the task records it after a stop without a live
// run, and after Shutdown.
env::ShellResult StoppedWithoutRun() {
  // The -1 tells this end apart from a cancelled live run, which carries the exit code its shell
  // reported (130 in the tests).
  return {.exit_code = -1, .reason = std::string(env::kShellUserCancelled)};
}

env::ShellResult SpawnFailure(const std::string& message) {
  return {.stderr_text = message, .exit_code = 1, .reason = std::string(env::kShellSpawnFailed)};
}

// Emits the task's status and delivers its terminal notification when one is due.
void TellParent(BackgroundParent& parent, std::string_view task_id) {
  // The task must already be stamped here: the parent works from the stored record, and a
  // notification is due only for an ended task.
  parent.EmitTaskStatus(task_id);
  if (auto notification = parent.BuildTerminalNotification(task_id)) {
    parent.SendTaskNotification(*notification);
  }
}

}  // namespace

base::Status StampBackgroundTask(env::TaskStore* store, BackgroundParent* parent,
                                 std::string_view task_id, const env::ShellResult& result,
                                 const base::Clock& clock) {
  if (store == nullptr) return base::Ok();
  // A cheap way out for a missing, unreadable or ended record; the status is tested again inside
  // the update, because the run may end between the two.
  if (auto task = store->Get(task_id); !task || env::IsTerminalTaskStatus(task->status)) {
    return base::Ok();
  }
  // One locked update, so a mark written meanwhile (a stop, a delivery) is kept.
  auto stored = env::ModifyTask(*store, task_id, [&](env::Task& task) {
    if (env::IsTerminalTaskStatus(task.status)) return false;
    env::ApplyShellResultToTask(task, &result, clock);
    return true;
  });
  if (!stored) return base::Fail(stored.error());
  // Someone else ended the task first. Returning here keeps the parent from hearing about an end
  // this call did not write.
  if (!*stored) return base::Ok();
  if (parent != nullptr) TellParent(*parent, task_id);
  return base::Ok();
}

BackgroundLauncher::BackgroundLauncher(std::shared_ptr<env::Shell> shell,
                                       std::shared_ptr<env::TaskStore> store,
                                       BackgroundLauncherOptions options)
    : shell_(std::move(shell)),
      options_(options),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      store_(std::move(store)) {}

BackgroundLauncher::~BackgroundLauncher() {
  CancelAll();
  std::list<RunThread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, because a run's last step,
    // DeleteTask, takes mu_; joining while holding it would deadlock.
    threads.swap(threads_);
  }
  threads.clear();  // joins; every run has been cancelled and ends soon
}

void BackgroundLauncher::BindParent(std::shared_ptr<BackgroundParent> parent) {
  std::lock_guard lock(mu_);
  parent_ = std::move(parent);
}

void BackgroundLauncher::SetTaskStore(std::shared_ptr<env::TaskStore> store) {
  std::lock_guard lock(mu_);
  store_ = std::move(store);
}

size_t BackgroundLauncher::LiveRuns() const {
  std::lock_guard lock(mu_);
  return live_;
}

base::Status BackgroundLauncher::Launch(const base::Context&, const env::BackgroundSpec& spec) {
  if (spec.kind == env::kTaskKindBackgroundShell) {
    if (!spec.shell) return base::Fail(base::Error("background shell spec missing"));
    std::shared_ptr<env::TaskStore> store;
    std::shared_ptr<BackgroundParent> parent;
    {
      std::lock_guard lock(mu_);
      store = store_;
      parent = parent_;
    }
    if (!store) return base::Fail(base::Error("BackgroundLauncher has no task store"));
    // Derived from Background and not from the caller's context, so the run survives the end of
    // the turn that launched it; only its own cancel function or its timeout stops it early.
    auto [run_ctx, run_cancel] = base::WithCancel(base::Context::Background());
    // The closure owns copies of the spec, the store and the parent, since Launch returns while
    // the run still needs them.
    Start(spec.task_id, run_cancel,
          [this, ctx = run_ctx, cancel = run_cancel, spec, store, parent] {
            RunShell(ctx, spec, store, parent);
            cancel();  // releases the run's context
          });
    return base::Ok();
  }
  if (spec.kind == env::kTaskKindBackgroundAgent) {
    std::shared_ptr<env::TaskStore> store;
    std::shared_ptr<BackgroundParent> parent;
    {
      std::lock_guard lock(mu_);
      store = store_;
      parent = parent_;
    }
    // A sub-agent can run only through the parent, so a missing one is refused before anything is
    // registered. A missing store is let through: the sub-agent keeps its own record, and
    // StampBackgroundTask accepts null.
    if (!parent) return base::Fail(base::Error("BackgroundLauncher.BindParent was not called"));
    auto [run_ctx, run_cancel] = base::WithCancel(base::Context::Background());
    Start(spec.task_id, run_cancel,
          [this, ctx = run_ctx, cancel = run_cancel, spec, store, parent] {
            RunAgent(ctx, spec, store, parent);
            cancel();
          });
    return base::Ok();
  }
  return base::Fail(base::Errorf("unsupported background kind: {}", spec.kind));
}

std::list<BackgroundLauncher::RunThread> BackgroundLauncher::TakeEndedThreadsLocked() {
  std::list<RunThread> ended;
  for (auto it = threads_.begin(); it != threads_.end();) {
    // Taken before the splice, which moves the node into the other list; stepping from it
    // afterwards would walk `ended` instead of `threads_`.
    auto next = std::next(it);
    if (it->ended->load()) ended.splice(ended.end(), threads_, it);
    it = next;
  }
  return ended;
}

void BackgroundLauncher::Start(const std::string& task_id, base::CancelFunc cancel,
                               std::function<void()> body) {
  // Shared by the list entry and the thread. It is set after the body returns, so joining a thread
  // whose flag is true waits only for its last instructions.
  auto ended_flag = std::make_shared<std::atomic<bool>>(false);
  // Joined after the lock is released: declared before the lock_guard.
  std::list<RunThread> ended;
  std::lock_guard lock(mu_);
  ended = TakeEndedThreadsLocked();
  cancels_.insert_or_assign(task_id, std::move(cancel));
  ++live_;
  // The thread starts while mu_ is held, after the cancel entry and the count are in place. A run
  // that ends at once blocks in DeleteTask until this is done, so live_ cannot drop below zero.
  threads_.push_back(RunThread{ended_flag, std::jthread([body = std::move(body), ended_flag] {
                                 body();
                                 ended_flag->store(true);
                               })});
}

void BackgroundLauncher::DeleteTask(const std::string& task_id) {
  {
    std::lock_guard lock(mu_);
    cancels_.erase(task_id);
    --live_;
  }
  live_changed_.notify_all();
}

void BackgroundLauncher::RunShell(const base::Context& ctx, const env::BackgroundSpec& spec,
                                  const std::shared_ptr<env::TaskStore>& store,
                                  const std::shared_ptr<BackgroundParent>& parent) {
  const std::string& id = spec.task_id;
  // Shared between the output handler, which reports each chunk, and the monitor, which looks for
  // silence.
  auto watchdog = std::make_shared<BgTaskWatchdog>(clock_);
  BgTaskStallCallback on_stall;
  if (parent) {
    on_stall = [parent](const agent::TaskNotification& n) { parent->SendTaskNotification(n); };
  }
  BgTaskWatchdogMonitor monitor =
      StartBgTaskWatchdog(ctx, store.get(), id, watchdog, std::move(on_stall), options_.watchdog);

  // Captures this frame by reference, so the shell must not call it after RunShell has returned.
  env::OutputHandler handler = [&](std::string_view chunk) {
    watchdog->Observe(chunk);
    (void)store->AppendOutput(id, chunk);  // a lost chunk must not stop the run
  };
  const env::BackgroundShellSpec& shell_spec = *spec.shell;
  base::Result<env::ShellResult> run = [&]() -> base::Result<env::ShellResult> {
    // Only an OptionShell can take the spec's options; any other shell runs the command without
    // them.
    if (auto* with_options = dynamic_cast<env::OptionShell*>(shell_.get())) {
      return with_options->ExecuteStreamingWithOptions(ctx, shell_spec.command, shell_spec.timeout,
                                                       handler, shell_spec.options);
    }
    return shell_->ExecuteStreaming(ctx, shell_spec.command, shell_spec.timeout, handler);
  }();
  env::ShellResult result;
  if (!run) {
    // The message goes to the output as well as the record, so that a reader of the output sees
    // why it is otherwise empty.
    const std::string message = run.error().What();
    (void)store->AppendOutput(id, "Failed to start command: " + message + "\n");
    result = SpawnFailure(message);
  } else {
    // The result can arrive before its processes are gone. The wait below uses Background, because
    // the run's own context may already be cancelled and would cut it short.
    result = std::move(*run);
  }
  // Stamped only once the process group is gone.
  if (result.process_done) (void)result.process_done->Receive(base::Context::Background());

  // The run has ended whatever the store says; one locked update keeps a
  // mark written meanwhile.
  auto stored = env::ModifyTask(*store, id, [&](env::Task& task) {
    if (env::IsTerminalTaskStatus(task.status)) return false;
    env::ApplyShellResultToTask(task, &result, clock_);
    return true;
  });
  // `stored` holds a value even when the update declined, for example because Shutdown stamped the
  // task first. The parent is told then too, and decides itself whether a notification is still
  // due.
  if (stored && parent) TellParent(*parent, id);
  monitor.Stop();
  // Comes last: once live_ reaches zero, Shutdown stops waiting and stamps whatever is unfinished.
  DeleteTask(id);
}

void BackgroundLauncher::RunAgent(const base::Context& ctx, const env::BackgroundSpec& spec,
                                  const std::shared_ptr<env::TaskStore>& store,
                                  const std::shared_ptr<BackgroundParent>& parent) {
  auto outcome = parent->RunBackgroundSubAgent(ctx, spec);
  if (!outcome) {
    (void)StampBackgroundTask(store.get(), parent.get(), spec.task_id,
                              SpawnFailure(outcome.error().What()), clock_);
  } else if (outcome->deliver && !(spec.agent && spec.agent->silent)) {
    // Both must agree: the outcome asks for delivery and the spec is not silent. A spec without
    // agent settings counts as not silent.
    parent->SendTaskNotification(outcome->notification);
  }
  DeleteTask(spec.task_id);
}

base::Status BackgroundLauncher::Cancel(const base::Context&, std::string_view task_id) {
  base::CancelFunc cancel;
  std::shared_ptr<env::TaskStore> store;
  std::shared_ptr<BackgroundParent> parent;
  {
    std::lock_guard lock(mu_);
    if (auto it = cancels_.find(task_id); it != cancels_.end()) cancel = it->second;
    store = store_;
    parent = parent_;
  }
  if (cancel) {
    // Returns without waiting; the run stamps its own end once its work has stopped.
    cancel();
    return base::Ok();
  }
  return StampBackgroundTask(store.get(), parent.get(), task_id, StoppedWithoutRun(), clock_);
}

void BackgroundLauncher::CancelAll() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    cancels.reserve(cancels_.size());
    // Copied so that the cancel functions run without mu_, which ending runs need.
    for (const auto& [id, cancel] : cancels_) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) cancel();
}

void BackgroundLauncher::Shutdown() {
  CancelAll();
  std::shared_ptr<env::TaskStore> store;
  std::list<RunThread> ended;
  {
    std::unique_lock lock(mu_);
    // Returns at once when nothing is live. Runs still going after the limit are left to the
    // destructor.
    live_changed_.wait_for(lock, options_.shutdown_wait, [&] { return live_ == 0; });
    store = store_;
    // A run that has left the count but not yet set its flag is not taken here either; it stays in
    // `threads_` for a later join.
    ended = TakeEndedThreadsLocked();
  }
  ended.clear();  // joins runs that have ended
  if (!store) return;
  auto tasks = store->List();
  if (!tasks) return;
  const env::ShellResult stopped = StoppedWithoutRun();
  for (env::Task& task : *tasks) {
    if (!env::IsBackgroundTask(task) || env::IsTerminalTaskStatus(task.status)) continue;
    // List trims "blockedBy"; the stored record is re-read so nothing else changes.
    auto current = store->Get(task.id);
    // The run may have stamped its own end since List, and that more exact result must stay.
    if (!current || env::IsTerminalTaskStatus(current->status)) continue;
    env::ApplyShellResultToTask(*current, &stopped, clock_);
    (void)store->Update(current->id, *current);  // shutting down: nothing more to do
  }
}

}  // namespace zedod::cli::localenv
