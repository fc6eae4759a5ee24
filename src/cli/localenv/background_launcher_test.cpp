/*
 * Exercises the launcher against real bash processes, a task store in a temporary directory and a
 * parent that records what it is told. The fixture builds store and parent; a test creates a task
 * record, launches a run for it, waits by polling with a deadline, and then checks the record, the
 * output and the recorded calls. Two waits matter: WaitEnded returns as soon as the record is
 * terminal, while WaitNoLiveRuns returns after the run has also told the parent. Checks on sent
 * notifications therefore need the second one, or a call that works on the test's own thread.
 */
#include "cli/localenv/background_launcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using namespace std::chrono_literals;
using testing::kCtx;
using testing::LiveGroupMembers;
using testing::TempDir;
using testing::WaitGroupGone;

// The agent as the launcher sees it: records every call, reads its terminal
// notifications from the store the way the agent does (a notification is due
// once for an ended background task).
class RecordingParent final : public BackgroundParent {
 public:
  explicit RecordingParent(std::shared_ptr<env::TaskStore> store) : store_(std::move(store)) {}

  void EmitTaskStatus(std::string_view task_id) override {
    std::lock_guard lock(mu_);
    statuses_.emplace_back(task_id);
  }
  std::optional<agent::TaskNotification> BuildTerminalNotification(
      std::string_view task_id) override {
    // Read before mu_ is taken, so the lock covers only this object's own lists.
    auto task = store_->Get(task_id);
    if (!task || !env::IsTerminalTaskStatus(task->status)) return std::nullopt;
    std::lock_guard lock(mu_);
    // insert reports false for an id already in the set, so a second request for the same task
    // yields nothing, however often its end is announced.
    if (!built_.insert(std::string(task_id)).second) return std::nullopt;
    return agent::TaskNotification{
        .task_id = std::string(task_id), .kind = "task_" + task->status, .status = task->status};
  }
  void SendTaskNotification(const agent::TaskNotification& notification) override {
    std::lock_guard lock(mu_);
    sent_.push_back(notification);
  }
  base::Result<SubAgentOutcome> RunBackgroundSubAgent(const base::Context& ctx,
                                                      const env::BackgroundSpec& spec) override {
    // Sleeps without looking at the context, to stand for a sub-agent that is slow to react to a
    // cancel.
    if (agent_ignores_cancel_for > 0ms) std::this_thread::sleep_for(agent_ignores_cancel_for);
    if (agent_waits_for_cancel) ctx.Wait();
    if (!agent_error.empty()) return base::Fail(base::Error(agent_error));
    // Leaves the task record untouched, so a successful agent run here never makes WaitEnded
    // return; tests wait on the live count instead.
    return SubAgentOutcome{
        .notification = {.source = "bg_agent", .task_id = spec.task_id, .kind = "task_completed"},
        .deliver = true};
  }

  // Returns a copy, because run threads may append while the test looks at the result.
  std::vector<std::string> statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<agent::TaskNotification> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // Run threads read these three settings without mu_, so a test sets them before the launch whose
  // run is to see them.
  std::string agent_error;
  bool agent_waits_for_cancel = false;
  std::chrono::milliseconds agent_ignores_cancel_for{0};

 private:
  std::shared_ptr<env::TaskStore> store_;
  mutable std::mutex mu_;  // guards statuses_, built_, sent_
  std::vector<std::string> statuses_;
  std::set<std::string> built_;
  std::vector<agent::TaskNotification> sent_;
};

// A shell that cannot start anything.
class UnstartableShell final : public env::Shell {
 public:
  base::Result<env::ShellResult> Execute(const base::Context&, std::string_view,
                                         std::chrono::nanoseconds) override {
    return Fail();
  }
  base::Result<env::ShellResult> ExecuteStreaming(const base::Context&, std::string_view,
                                                  std::chrono::nanoseconds,
                                                  env::OutputHandler) override {
    return Fail();
  }

 private:
  static base::Result<env::ShellResult> Fail() {
    // The launcher uses the error's What() as the message; the tests expect it to be the inner
    // text alone, without the reason.
    return base::Fail(env::NewShellError(
        {std::string(env::kShellSpawnFailed), base::Error("fork/exec bash: no such file")}));
  }
};

class LauncherTest : public ::testing::Test {
 protected:
  // Both initialisers depend on members declared earlier: the store needs the directory's path and
  // the parent needs the store.
  LauncherTest()
      : store_(std::make_shared<TaskStore>(dir_.path() + "/tasks")),
        parent_(std::make_shared<RecordingParent>(store_)) {}

  // A test holds the launcher as a local, so its destructor joins every run thread while the store
  // and the directory still exist.
  std::unique_ptr<BackgroundLauncher> NewLauncher(BackgroundLauncherOptions options = {},
                                                  std::shared_ptr<env::Shell> shell = nullptr) {
    auto launcher = std::make_unique<BackgroundLauncher>(shell ? shell : std::make_shared<Shell>(),
                                                         store_, options);
    launcher->BindParent(parent_);
    return launcher;
  }

  // The launcher expects the record to exist already, and one in progress is what it may stamp.
  std::string NewTask(std::string_view kind = env::kTaskKindBackgroundShell) {
    auto task = store_->Create(
        {.kind = std::string(kind), .subject = "run", .status = std::string(env::kTaskInProgress)});
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. The empty id then makes the test's later checks fail.
    EXPECT_TRUE(task.has_value());
    return task ? task->id : "";
  }

  // The default timeout of 60s lies well above the 30s sleeps used in the tests, so a run there
  // ends by cancel and not by time-out.
  static env::BackgroundSpec ShellSpec(const std::string& id, std::string command,
                                       std::chrono::nanoseconds timeout = 60s) {
    return {.task_id = id,
            .kind = std::string(env::kTaskKindBackgroundShell),
            .shell = env::BackgroundShellSpec{.command = std::move(command), .timeout = timeout}};
  }

  // Waits until the task has ended; its record then.
  env::Task WaitEnded(const std::string& id, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto task = store_->Get(id);
      if (task && env::IsTerminalTaskStatus(task->status)) return *task;
      // Past the limit the unfinished record is returned, or an empty one if it cannot be read, so
      // the caller's status check fails instead of the test hanging.
      if (std::chrono::steady_clock::now() > until) return task ? *task : env::Task{};
      std::this_thread::sleep_for(10ms);
    }
  }

  // The process group a command printed first with `echo $$`.
  pid_t WaitGroup(const std::string& id) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto out = store_->ReadOutput(id);
      // Waits for the newline, so that a number written only in part is not parsed; atoi stops
      // there and ignores later output.
      if (out && out->find('\n') != std::string::npos) return std::atoi(out->c_str());
      std::this_thread::sleep_for(10ms);
    }
    // Zero is no group a command could print, so a caller's ASSERT_GT(group, 0) catches the
    // expired wait.
    return 0;
  }

  // Runs leave the count in DeleteTask, after stamping and telling the parent, so at zero all
  // their notifications have been recorded. An expired wait is not reported here; the checks that
  // follow show it.
  static void WaitNoLiveRuns(const BackgroundLauncher& launcher) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (launcher.LiveRuns() != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  }

  TempDir dir_;
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<RecordingParent> parent_;
};

TEST_F(LauncherTest, LaunchRefusesBadRequests) {
  // Has neither store nor parent, so each case also shows which check comes first: an unknown kind
  // and a missing shell spec are reported before the missing store.
  BackgroundLauncher no_store(std::make_shared<Shell>(), nullptr);
  struct Case {
    BackgroundLauncher* launcher;
    env::BackgroundSpec spec;
    std::string want;
  } cases[] = {
      {&no_store, {.task_id = "x", .kind = "planning"}, "unsupported background kind: planning"},
      {&no_store, {.task_id = "x", .kind = ""}, "unsupported background kind: "},
      {&no_store,
       {.task_id = "x", .kind = std::string(env::kTaskKindBackgroundShell)},
       "background shell spec missing"},
      {&no_store, ShellSpec("x", "true"), "BackgroundLauncher has no task store"},
      {&no_store,
       {.task_id = "x", .kind = std::string(env::kTaskKindBackgroundAgent)},
       "BackgroundLauncher.BindParent was not called"},
  };
  for (auto& c : cases) {
    auto st = c.launcher->Launch(kCtx, c.spec);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().What(), c.want);
    // A refused launch must leave nothing registered, or Shutdown would wait for a run that does
    // not exist.
    EXPECT_EQ(c.launcher->LiveRuns(), 0u);
  }
}

TEST_F(LauncherTest, ShellRunStreamsItsOutputAndStampsItsEnd) {
  auto launcher = NewLauncher();
  const std::string ok = NewTask();
  const std::string bad = NewTask();
  // Writes exactly 40000 bytes, enough to show a lost or doubled chunk in the comparison below.
  ASSERT_TRUE(launcher->Launch(kCtx, ShellSpec(ok, "head -c 40000 /dev/zero | tr '\\0' x")));
  // Uses both streams and a non-zero exit. The spaces around the stderr text check that the
  // recorded error is trimmed to "broken".
  ASSERT_TRUE(launcher->Launch(kCtx, ShellSpec(bad, "echo out; echo '  broken  ' >&2; exit 3")));

  env::Task done = WaitEnded(ok);
  EXPECT_EQ(done.status, env::kTaskCompleted);
  EXPECT_EQ(env::TaskMetadataInt(done.metadata, "exit_code"), 0);
  EXPECT_EQ(env::TaskMetadataString(done.metadata, "shell_reason"), "completed");
  EXPECT_EQ(*store_->ReadOutput(ok), std::string(40000, 'x'));

  env::Task failed = WaitEnded(bad);
  EXPECT_EQ(failed.status, env::kTaskFailed);
  EXPECT_EQ(env::TaskMetadataInt(failed.metadata, "exit_code"), 3);
  EXPECT_EQ(env::TaskMetadataString(failed.metadata, "error"), "broken");
  EXPECT_EQ(env::TaskMetadataString(failed.metadata, "last_activity_summary"),
            "Background shell exited with 3 (non_zero_exit).");

  // The records are terminal by now, but the last notification may still be on its way.
  WaitNoLiveRuns(*launcher);
  auto sent = parent_->sent();
  ASSERT_EQ(sent.size(), 2u);
  // Compared as a set, because the two runs may end in either order.
  std::set<std::string> kinds = {sent[0].kind, sent[1].kind};
  EXPECT_EQ(kinds, (std::set<std::string>{"task_completed", "task_failed"}));
  EXPECT_EQ(parent_->statuses().size(), 2u);
}

TEST_F(LauncherTest, CancelStopsTheWholeGroupThenStampsStopped) {
  auto launcher = NewLauncher();
  const std::string id = NewTask();
  // A grandchild that ignores SIGTERM and holds the pipes.
  ASSERT_TRUE(launcher->Launch(
      kCtx, ShellSpec(id, "echo $$; trap '' TERM; (trap '' TERM; sleep 30) & sleep 30")));
  const pid_t group = WaitGroup(id);
  // Shows that the group is alive before the cancel; without this, finding it gone later would
  // prove nothing.
  ASSERT_GT(group, 0);
  ASSERT_FALSE(LiveGroupMembers(group).empty());

  // Only asks the run to stop. Since the processes ignore SIGTERM, the end appears in the record
  // after they have been killed.
  ASSERT_TRUE(launcher->Cancel(kCtx, id));
  env::Task task = WaitEnded(id);
  EXPECT_EQ(task.status, env::kTaskStopped);
  // 130 comes from the run's own shell result; -1 would mean that the task was stamped without a
  // live run.
  EXPECT_EQ(env::TaskMetadataInt(task.metadata, "exit_code"), 130);
  // Stamped only after the whole group was killed; a killed process can
  // still be on its way out when the end is stamped.
  EXPECT_TRUE(WaitGroupGone(group, 5s));
  WaitNoLiveRuns(*launcher);
  EXPECT_EQ(launcher->LiveRuns(), 0u);
}

TEST_F(LauncherTest, TimeOutEndsTheRunAsTimedOut) {
  auto launcher = NewLauncher();
  const std::string id = NewTask();
  // The 300ms limit is far below the 30s sleep, so only the time-out can end this run within the
  // test's waits.
  ASSERT_TRUE(launcher->Launch(kCtx, ShellSpec(id, "echo $$; sleep 30", 300ms)));
  // Works even if the run is already over, as the output stays readable after the end.
  const pid_t group = WaitGroup(id);
  env::Task task = WaitEnded(id);
  EXPECT_EQ(task.status, env::kTaskTimedOut);
  EXPECT_EQ(env::TaskMetadataInt(task.metadata, "exit_code"), 124);
  ASSERT_GT(group, 0);
  EXPECT_TRUE(WaitGroupGone(group, 5s));
}

TEST_F(LauncherTest, CancelWithoutALiveRun) {
  auto launcher = NewLauncher();
  // No run, no record: nothing written, no error.
  EXPECT_TRUE(launcher->Cancel(kCtx, "bnotthere"));
  // Without a record there is nothing to stamp, so the parent must not hear of the id.
  EXPECT_TRUE(parent_->statuses().empty());

  // A record left running by an earlier process: stamped "stopped" with -1, parent told.
  const std::string orphan = NewTask();
  ASSERT_TRUE(launcher->Cancel(kCtx, orphan));
  // Read without waiting: with no live run, Cancel stamps the record and tells the parent on the
  // calling thread before it returns.
  env::Task task = *store_->Get(orphan);
  EXPECT_EQ(task.status, env::kTaskStopped);
  EXPECT_EQ(env::TaskMetadataInt(task.metadata, "exit_code"), -1);
  EXPECT_EQ(parent_->statuses(), std::vector<std::string>{orphan});
  ASSERT_EQ(parent_->sent().size(), 1u);

  // An ended task is left alone.
  ASSERT_TRUE(launcher->Cancel(kCtx, orphan));
  // Compares the whole record, so that even a rewritten time or summary would be noticed.
  EXPECT_EQ(*store_->Get(orphan), task);
  EXPECT_EQ(parent_->sent().size(), 1u);
}

TEST_F(LauncherTest, ShutdownWaitsForCancelledRunsAndLeavesNoProcess) {
  auto launcher = NewLauncher();
  const std::string a = NewTask();
  const std::string b = NewTask();
  const std::string orphan = NewTask();  // no live run in this process
  ASSERT_TRUE(launcher->Launch(kCtx, ShellSpec(a, "echo $$; sleep 30")));
  // An ignored SIGTERM is inherited by the child sleep, so this group outlasts the polite stop and
  // ends only by the kill after the grace period. The first run ends on SIGTERM, which covers both
  // ways within one Shutdown.
  ASSERT_TRUE(launcher->Launch(kCtx, ShellSpec(b, "echo $$; trap '' TERM; sleep 30 & wait")));
  // Waiting for both groups makes sure the commands have really started, and the second run's trap
  // follows right after its echo.
  const pid_t group_a = WaitGroup(a);
  const pid_t group_b = WaitGroup(b);
  ASSERT_GT(group_a, 0);
  ASSERT_GT(group_b, 0);

  const auto start = std::chrono::steady_clock::now();
  launcher->Shutdown();
  // The 2s on top allow for a loaded machine; the bound still lies far below the 30s sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kBackgroundShutdownWait + 2s);

  // Both runs stopped their groups and stamped their own end before Shutdown returned.
  EXPECT_EQ(launcher->LiveRuns(), 0u);
  EXPECT_TRUE(WaitGroupGone(group_a, 5s));
  EXPECT_TRUE(WaitGroupGone(group_b, 5s));
  for (const std::string& id : {a, b}) {
    env::Task task = *store_->Get(id);
    EXPECT_EQ(task.status, env::kTaskStopped) << id;
    // 130 shows that each run stamped itself. Had Shutdown run out of time and stamped them, the
    // code would be -1.
    EXPECT_EQ(env::TaskMetadataInt(task.metadata, "exit_code"), 130) << id;
  }
  env::Task left = *store_->Get(orphan);
  EXPECT_EQ(left.status, env::kTaskStopped);
  // The orphan has no run to stamp it, so this is the end written by Shutdown's final pass over
  // the store.
  EXPECT_EQ(env::TaskMetadataInt(left.metadata, "exit_code"), -1);
  EXPECT_EQ(env::TaskMetadataString(left.metadata, "shell_reason"), "user_cancelled");
}

TEST_F(LauncherTest, ShutdownWaitIsBoundedAndTheDestructorJoinsTheRest) {
  BackgroundLauncherOptions options;
  options.shutdown_wait = 100ms;
  auto launcher = NewLauncher(options);
  // Longer than the 100ms Shutdown may wait and than the 1s bound checked below, so a Shutdown
  // that waited for the run would fail the test.
  parent_->agent_ignores_cancel_for = 1500ms;
  const std::string id = NewTask(env::kTaskKindBackgroundAgent);
  ASSERT_TRUE(launcher->Launch(kCtx, {.task_id = id,
                                      .kind = std::string(env::kTaskKindBackgroundAgent),
                                      .agent = env::BackgroundAgentSpec{}}));
  const auto start = std::chrono::steady_clock::now();
  launcher->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The run is still asleep: Shutdown gave up on it without removing it from the count.
  EXPECT_EQ(launcher->LiveRuns(), 1u);
  env::Task task = *store_->Get(id);
  EXPECT_EQ(task.status, env::kTaskStopped);
  // Shutdown stamped the record in place of the unfinished run, hence -1.
  EXPECT_EQ(env::TaskMetadataInt(task.metadata, "exit_code"), -1);
  launcher.reset();  // joins the run thread
  // After its sleep the run still returns an outcome to deliver, and the launcher passes it on
  // despite the cancel. The join makes the count final before it is read.
  EXPECT_EQ(parent_->sent().size(), 1u);
}

TEST_F(LauncherTest, StalledPromptReachesTheParent) {
  BackgroundLauncherOptions options;
  // Shortened so that the prompt counts as stalled after 150ms of silence, checked every 20ms.
  options.watchdog = {.tick = 20ms, .quiet = 150ms};
  auto launcher = NewLauncher(options);
  const std::string id = NewTask();
  // The last line printed looks like a question and is followed by silence, which together make a
  // stall; the sleep keeps the command alive meanwhile.
  ASSERT_TRUE(
      launcher->Launch(kCtx, ShellSpec(id, "echo $$; printf 'Continue? (y/n)\\n'; sleep 30")));
  const pid_t group = WaitGroup(id);

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (parent_->sent().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // The run is still live, so this one notification can only come from the watchdog and not from
  // the task's end.
  auto sent = parent_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, "task_stalled");
  EXPECT_EQ(sent[0].source, "bg_bash");
  EXPECT_EQ(sent[0].task_id, id);
  EXPECT_NE(sent[0].tail.find("Continue? (y/n)"), std::string::npos);
  env::Task task = *store_->Get(id);
  EXPECT_EQ(task.status, env::kTaskInProgress);  // the command keeps running
  // Read as soon as the notification is seen, so the mark must be in the store by the time the
  // parent is told.
  EXPECT_EQ(env::TaskMetadataBool(task.metadata, "stall_detected"), true);

  ASSERT_TRUE(launcher->Cancel(kCtx, id));
  EXPECT_EQ(WaitEnded(id).status, env::kTaskStopped);
  EXPECT_TRUE(WaitGroupGone(group));
}

TEST_F(LauncherTest, ShellThatCannotStartFailsTheTask) {
  auto launcher = NewLauncher({}, std::make_shared<UnstartableShell>());
  const std::string id = NewTask();
  // Launch itself succeeds, because the shell is first called on the run's thread; the failure
  // shows up only on the record.
  ASSERT_TRUE(launcher->Launch(kCtx, ShellSpec(id, "anything")));
  env::Task task = WaitEnded(id);
  EXPECT_EQ(task.status, env::kTaskFailed);
  EXPECT_EQ(env::TaskMetadataInt(task.metadata, "exit_code"), 1);
  EXPECT_EQ(env::TaskMetadataString(task.metadata, "shell_reason"), "spawn_failed");
  EXPECT_EQ(env::TaskMetadataString(task.metadata, "error"), "fork/exec bash: no such file");
  // Needs no further wait, since the launcher appends this line before it stamps the task.
  EXPECT_EQ(*store_->ReadOutput(id), "Failed to start command: fork/exec bash: no such file\n");
}

TEST_F(LauncherTest, AgentRuns) {
  auto launcher = NewLauncher();
  auto agent_spec = [](const std::string& id, bool silent) {
    return env::BackgroundSpec{.task_id = id,
                               .kind = std::string(env::kTaskKindBackgroundAgent),
                               .agent = env::BackgroundAgentSpec{.silent = silent}};
  };
  const std::string loud = NewTask(env::kTaskKindBackgroundAgent);
  const std::string silent = NewTask(env::kTaskKindBackgroundAgent);
  ASSERT_TRUE(launcher->Launch(kCtx, agent_spec(loud, false)));
  ASSERT_TRUE(launcher->Launch(kCtx, agent_spec(silent, true)));
  // Waits on the count because RecordingParent leaves successful agent tasks in progress.
  WaitNoLiveRuns(*launcher);
  auto sent = parent_->sent();
  // Both outcomes ask for delivery, so the missing second notification is due to the spec's silent
  // flag alone.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].task_id, loud);

  // A sub-agent that fails to run leaves its task "failed" with the message.
  parent_->agent_error = "no definition named \"x\"";
  const std::string broken = NewTask(env::kTaskKindBackgroundAgent);
  ASSERT_TRUE(launcher->Launch(kCtx, agent_spec(broken, false)));
  // Here the record does end: when the parent returns an error, the launcher stamps the task
  // itself.
  env::Task task = WaitEnded(broken);
  EXPECT_EQ(task.status, env::kTaskFailed);
  EXPECT_EQ(env::TaskMetadataString(task.metadata, "error"), "no definition named \"x\"");

  // Cancelling a live agent run ends its context.
  parent_->agent_error.clear();
  parent_->agent_waits_for_cancel = true;
  const std::string waiting = NewTask(env::kTaskKindBackgroundAgent);
  ASSERT_TRUE(launcher->Launch(kCtx, agent_spec(waiting, false)));
  // May come before the run thread has even begun. Launch registers the cancel function before it
  // returns, so Cancel finds the run, and a wait on an already cancelled context ends at once.
  ASSERT_TRUE(launcher->Cancel(kCtx, waiting));
  WaitNoLiveRuns(*launcher);
  // Had the cancel not reached the context, the run would still be blocked and counted after the
  // 10s wait.
  EXPECT_EQ(launcher->LiveRuns(), 0u);
}

TEST_F(LauncherTest, RunsKeepTheStoreTheyStartedWith) {
  auto launcher = NewLauncher();
  const std::string id = NewTask();
  // The 0.3s pause leaves time to swap the store before the command prints, so both the output and
  // the final stamp are written after the change.
  ASSERT_TRUE(launcher->Launch(kCtx, ShellSpec(id, "sleep 0.3; echo late")));
  auto other = std::make_shared<TaskStore>(dir_.path() + "/other");
  launcher->SetTaskStore(other);
  env::Task task = WaitEnded(id);
  EXPECT_EQ(task.status, env::kTaskCompleted);
  EXPECT_EQ(*store_->ReadOutput(id), "late\n");
  // The new store must stay without a trace of the run, which keeps one session's task out of
  // another's records.
  EXPECT_FALSE(other->Get(id).has_value());
}

}  // namespace
}  // namespace zedod::cli::localenv
