/*
 * Tests the stall watchdog from its parts up to a real shell: tail keeping, prompt matching,
 * marking in the store, and the monitor thread. Most monitor tests pair a tick of 2 real
 * milliseconds with a fake clock, so 45 s of silence passes by advancing that clock while the
 * thread really runs. Reports cross from the monitor thread through a small locked collector that
 * tests can wait on. Checks that nothing was reported can only let some ticks pass and then look.
 */
#include "cli/localenv/bg_task_watchdog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "base/time.h"
#include "cli/localenv/shell.h"
#include "cli/localenv/task_store.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using agent::TaskNotification;
using env::Task;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr int64_t kStart = 1'700'000'000'000;

// Collects the notifications the monitor reports, from its thread.
class Reports {
 public:
  // The returned function holds a pointer to this object, so the collector must outlive the
  // monitor that calls it.
  BgTaskStallCallback Callback() {
    return [this](const TaskNotification& n) {
      std::lock_guard guard(mu_);
      got_.push_back(n);
      cv_.notify_all();
    };
  }
  // Waits (at most 20 s) for `n` reports; whether they came.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait too, so reports that came earlier count and a
    // wakeup without enough of them does not.
    return cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
  }
  // Returns a copy, so a test can inspect it while the monitor may still add reports.
  std::vector<TaskNotification> Got() {
    std::lock_guard guard(mu_);
    return got_;
  }

 private:
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::vector<TaskNotification> got_;
};

// Gives each test a fresh store holding one running task, "b1". Monitors are locals of the test
// bodies, so they stop before the store, clock and collector here are destroyed.
class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Task t{
        .id = "b1", .kind = "background_shell", .subject = "Install deps", .status = "in_progress"};
    t.metadata["command"] = "npm install";
    ASSERT_TRUE(store_.Create(t));
  }
  // Lets several ticks pass.
  static void SomeTicks() { std::this_thread::sleep_for(60ms); }

  TempDir tmp_;
  // Declared before the store, which is constructed with it.
  base::FakeClock clock_{base::FromUnixMilli(kStart)};
  TaskStore store_{tmp_ / "tasks", clock_};
  Reports reports_;
  // The tick runs in real time, but the quiet time is compared with the watchdog's clock, which
  // stands still until a test advances it.
  const BgTaskWatchdogTiming fast_{.tick = 2ms, .quiet = 45s};
};

TEST(BgTaskWatchdogTail, KeepsTheLastKilobyteOfOutput) {
  base::FakeClock clock;
  BgTaskWatchdog dog(clock);
  const auto start = dog.Snap().last_output_at;
  clock.Advance(10s);
  dog.Observe("");
  EXPECT_EQ(dog.Snap().last_output_at, start);  // empty chunks are not output
  EXPECT_EQ(dog.Snap().tail, "");

  dog.Observe("abc");
  EXPECT_EQ(dog.Snap().last_output_at, start + 10s);
  dog.Observe(std::string(1022, 'x'));  // 1025 bytes together: "a" goes
  EXPECT_EQ(dog.Snap().tail, "bc" + std::string(1022, 'x'));

  std::string big(3000, 'y');
  // Offset 3000 - 1024 = 1976 is the first byte kept. The lead byte placed there has no valid
  // continuation, which shows that the tail is cut by bytes and not adjusted to characters.
  big.replace(big.size() - 1024, 1, "\xe2");  // a cut multi-byte character is fine
  dog.Observe(big);
  EXPECT_EQ(dog.Snap().tail, big.substr(big.size() - 1024));
  EXPECT_EQ(dog.Snap().tail.size(), 1024u);
  EXPECT_FALSE(dog.Snap().stalled);
  dog.MarkStalled();
  EXPECT_TRUE(dog.Snap().stalled);
}

TEST(BgTaskWatchdogPrompt, OnlyTheLastNonBlankLineCounts) {
  struct Case {
    std::string tail;
    bool prompt;
  };
  // The negative cases pin the pattern edges: "overwrite" must stand directly before the question
  // mark, "discontinue?" fails at the word boundary, and "Would you like fries" lacks the question
  // mark. The case with a NUL byte passes its length of 8, since a plain C string would end at the
  // NUL.
  const std::vector<Case> cases = {
      {"Overwrite existing file? (y/n) ", true},
      {"Overwrite?\n\n  \r\n\r\n", true},
      {"Overwrite existing file?", false},
      {"Continue? (Y/N)", true},
      {"Proceed with install [Y/n]", true},
      {"Type (yes/no)", true},
      {"Really continue?  ", true},
      {"Shall I proceed?", true},
      {"Press any key to go on", true},
      {"PRESS ENTER", true},
      {"Are you sure you want to remove it?\t", true},
      {"done\nReady to deploy the site?", true},
      {std::string("\xff\0 (y/n)", 8), true},
      {"Overwrite existing file? (y/n)\nwriting 10%", false},
      {"discontinue?", false},
      {"continued?", false},
      {"Would you like fries", false},
      {"pressure enter", false},
      {"", false},
      {"\n \r\n\t\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeBgPrompt(c.tail), c.prompt) << c.tail;
  EXPECT_EQ(PromptTailLastLine("a\n  b  \n\n"), "b");
  EXPECT_EQ(PromptTailLastLine("\n\n"), "");
}

TEST_F(WatchdogTest, MarkingWritesTheFourMarksOnce) {
  // The surrounding blanks and the newline are trimmed off in both the notification and the stored
  // tail.
  auto n = MarkBgTaskStalled(store_, "b1", "  Overwrite? (y/n)\n", clock_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (TaskNotification{.source = "bg_bash",
                                  .task_id = "b1",
                                  .kind = "task_stalled",
                                  .summary = std::string(kBgTaskStallSummary),
                                  .subject = "Install deps",
                                  .command = "npm install",
                                  .output_file = store_.OutputPath("b1"),
                                  .tail = "Overwrite? (y/n)",
                                  .created_at = kStart}));
  Task t = store_.Get("b1").value();
  // Marking leaves the status alone: a stalled task still counts as running.
  EXPECT_EQ(t.status, "in_progress");
  EXPECT_EQ(t.metadata.at("stall_detected"), true);
  EXPECT_EQ(t.metadata.at("stall_detected_at"), kStart);
  EXPECT_EQ(t.metadata.at("stall_summary"),
            "A background Bash task appears stalled waiting for interactive input.");
  EXPECT_EQ(t.metadata.at("stall_tail"), "Overwrite? (y/n)");
  EXPECT_EQ(t.updated_at, kStart);

  EXPECT_FALSE(MarkBgTaskStalled(store_, "b1", "Overwrite? (y/n)", clock_));  // marked already
  EXPECT_FALSE(MarkBgTaskStalled(store_, "missing", "x", clock_));
  // With the mark gone, only the "completed" status can cause the refusal below.
  t.metadata.erase("stall_detected");
  t.metadata["command"] = 42;  // a number reads as its text
  t.status = "completed";
  ASSERT_TRUE(store_.Update("b1", t));
  EXPECT_FALSE(MarkBgTaskStalled(store_, "b1", "x", clock_));
  // Comparing the whole task shows that a refused marking writes nothing at all.
  EXPECT_EQ(store_.Get("b1").value(), t);
  // The same task, running again and unmarked, is accepted, so the status was indeed what blocked
  // it.
  t.status = "in_progress";
  ASSERT_TRUE(store_.Update("b1", t));
  EXPECT_EQ(MarkBgTaskStalled(store_, "b1", "x", clock_)->command, "42");
}

TEST_F(WatchdogTest, AFinalStateStoredMeanwhileIsNeverOverwritten) {
  // Another store object on the folder (as another process would) finishes
  // the task while the watchdog marks it: the finished state must win.
  TaskStore other(store_.dir());
  // Taken before any marking, so each round starts from a copy without the stall mark and the
  // watchdog really tries to write.
  Task done = store_.Get("b1").value();
  done.status = "completed";
  // Many rounds give the two threads the chance to meet in different orders. If the mark comes
  // first, the finisher replaces it; if the finisher comes first, marking sees "completed" and
  // refuses.
  for (int i = 0; i < 150; ++i) {
    Task running = done;
    running.status = "in_progress";
    ASSERT_TRUE(store_.Update("b1", running));
    std::jthread finisher([&] { ASSERT_TRUE(other.Update("b1", done)); });
    (void)MarkBgTaskStalled(store_, "b1", "Continue? (y/n)", clock_);
    // The finisher must be done before the read, or the task could rightly still be "in_progress".
    finisher.join();
    ASSERT_EQ(store_.Get("b1")->status, "completed") << i;
  }
}

TEST_F(WatchdogTest, ReportsOncePerTaskAfterTheQuietTime) {
  auto dog = std::make_shared<BgTaskWatchdog>(clock_);
  auto monitor = StartBgTaskWatchdog(base::Context::Background(), &store_, "b1", dog,
                                     reports_.Callback(), fast_);
  ASSERT_TRUE(monitor.running());
  dog->Observe("Overwrite existing file? (y/n) ");
  // One second short of the quiet time, so the prompt must not be reported yet.
  clock_.Advance(44s);
  SomeTicks();
  EXPECT_TRUE(reports_.Got().empty());
  // Reaches exactly 45 s of silence, which is enough.
  clock_.Advance(1s);
  ASSERT_TRUE(reports_.WaitFor(1));
  EXPECT_EQ(reports_.Got()[0].kind, "task_stalled");
  // Reading the flag right after the report is no race, because the monitor sets it before it
  // calls back.
  EXPECT_TRUE(dog->Snap().stalled);

  // Output that resumes, and another prompt, do not report again.
  dog->Observe("\nAre you sure? ");
  // Far beyond the quiet time with a matching prompt, so silence and text would both allow a
  // second report.
  clock_.Advance(1h);
  SomeTicks();
  // Joins the monitor before the count, so no late report can slip in after it.
  monitor.Stop();
  EXPECT_FALSE(monitor.running());
  EXPECT_EQ(reports_.Got().size(), 1u);
  EXPECT_EQ(store_.Get("b1")->metadata.at("stall_tail"), "Overwrite existing file? (y/n)");
}

TEST_F(WatchdogTest, SilentOrFinishedTasksAreNotReported) {
  {
    // Its tail stays empty, so even an hour of silence is skipped. The end of each block stops
    // that monitor before the next one starts.
    auto dog = std::make_shared<BgTaskWatchdog>(clock_);  // printed nothing
    auto monitor = StartBgTaskWatchdog(base::Context::Background(), &store_, "b1", dog,
                                       reports_.Callback(), fast_);
    clock_.Advance(1h);
    SomeTicks();
  }
  {
    auto dog = std::make_shared<BgTaskWatchdog>(clock_);  // not a prompt
    auto monitor = StartBgTaskWatchdog(base::Context::Background(), &store_, "b1", dog,
                                       reports_.Callback(), fast_);
    dog->Observe("Compiling 3 of 200\n");
    clock_.Advance(1h);
    SomeTicks();
  }
  Task t = store_.Get("b1").value();
  t.status = "failed";
  ASSERT_TRUE(store_.Update("b1", t));
  {
    // The prompt and the silence both qualify here, so the attempt gets as far as the store, which
    // holds a "failed" task.
    auto dog = std::make_shared<BgTaskWatchdog>(clock_);  // no longer running
    auto monitor = StartBgTaskWatchdog(base::Context::Background(), &store_, "b1", dog,
                                       reports_.Callback(), fast_);
    dog->Observe("Continue? (y/n)");
    clock_.Advance(1h);
    SomeTicks();
    // The flag follows only a successful marking, so it stays unset.
    EXPECT_FALSE(dog->Snap().stalled);
  }
  EXPECT_TRUE(reports_.Got().empty());
  EXPECT_EQ(store_.Get("b1").value(), t);
}

TEST_F(WatchdogTest, NothingStartsWithoutItsParts) {
  auto dog = std::make_shared<BgTaskWatchdog>(clock_);
  const auto ctx = base::Context::Background();
  // Each row has one value that is zero or negative and one that is valid, so either alone must
  // prevent the start.
  for (BgTaskWatchdogTiming timing : {BgTaskWatchdogTiming{.tick = 0s, .quiet = 45s},
                                      BgTaskWatchdogTiming{.tick = 5s, .quiet = 0s},
                                      BgTaskWatchdogTiming{.tick = -1s, .quiet = 45s}}) {
    EXPECT_FALSE(StartBgTaskWatchdog(ctx, &store_, "b1", dog, nullptr, timing).running());
  }
  // The default timing is valid, which leaves the null argument as the only reason not to start.
  EXPECT_FALSE(StartBgTaskWatchdog(ctx, nullptr, "b1", dog, nullptr).running());
  EXPECT_FALSE(StartBgTaskWatchdog(ctx, &store_, "b1", nullptr, nullptr).running());
  // Has neither a cancel function nor a thread, so both calls return at once.
  BgTaskWatchdogMonitor idle;
  idle.Stop();
  idle.Stop();
}

TEST_F(WatchdogTest, StopAndContextEndDoNotWaitForTheNextTick) {
  auto dog = std::make_shared<BgTaskWatchdog>(clock_);
  // With a tick of one hour, a wait that ignored cancellation would hold the join far past the
  // limit checked below.
  const BgTaskWatchdogTiming slow{.tick = 1h, .quiet = 1s};
  // Real time, because the fake clock does not show how long the joins take.
  auto started = std::chrono::steady_clock::now();
  {
    auto monitor =
        StartBgTaskWatchdog(base::Context::Background(), &store_, "b1", dog, nullptr, slow);
    ASSERT_TRUE(monitor.running());
  }  // destruction stops it
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto monitor = StartBgTaskWatchdog(ctx, &store_, "b1", dog, nullptr, slow);
  cancel();
  // Ending the context lets the loop finish, but running() turns false only once the thread is
  // joined here.
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // far below one tick
  EXPECT_FALSE(monitor.running());
}

TEST_F(WatchdogTest, RealBashWaitingAtAPromptIsReportedOnce) {
  Task t = store_.Get("b1").value();
  // Only text for the notification to copy; the command really run is the one given to the shell
  // below.
  t.metadata["command"] = "printf ... ; sleep 30";
  ASSERT_TRUE(store_.Update("b1", t));

  auto dog = std::make_shared<BgTaskWatchdog>();  // the real clock
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Short real times, as this watchdog uses the system clock: 300 ms of silence fits well within
  // the command's 30 s sleep.
  auto monitor = StartBgTaskWatchdog(ctx, &store_, "b1", dog, reports_.Callback(),
                                     {.tick = 20ms, .quiet = 300ms});
  Shell shell;
  std::jthread run([&, ctx = ctx] {
    // The prompt ends without a newline and the sleep keeps the command alive, so the output stops
    // on the prompt line as it would for a program waiting for input.
    auto result = shell.ExecuteStreaming(
        ctx, "echo 'copying files'; printf 'Overwrite existing file? (y/n) '; sleep 30", 60s,
        [&](std::string_view chunk) {
          dog->Observe(chunk);
          (void)store_.AppendOutput("b1", chunk);
        });
    EXPECT_TRUE(result);
  });
  ASSERT_TRUE(reports_.WaitFor(1));
  cancel();  // ends the command and the monitor
  // Once the shell thread is joined, no chunk can still be appended while the stored output is
  // compared below.
  run.join();
  monitor.Stop();
  EXPECT_FALSE(monitor.running());

  const auto got = reports_.Got();
  ASSERT_EQ(got.size(), 1u);
  // The tail holds both printed lines, though only the last was matched, and has lost the space
  // after the prompt; the stored output below keeps that space.
  EXPECT_EQ(got[0].tail, "copying files\nOverwrite existing file? (y/n)");
  EXPECT_EQ(got[0].command, "printf ... ; sleep 30");
  EXPECT_EQ(got[0].output_file, store_.OutputPath("b1"));
  EXPECT_EQ(store_.ReadOutput("b1").value(), "copying files\nOverwrite existing file? (y/n) ");
  EXPECT_EQ(store_.Get("b1")->metadata.at("stall_detected"), true);
}

}  // namespace
}  // namespace zedod::cli::localenv
