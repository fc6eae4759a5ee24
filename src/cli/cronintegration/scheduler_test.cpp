/*
 * Tests a cron scheduler at three levels: its helper functions and memory store alone, one
 * scheduler stepped by hand against a fake clock, and two real processes competing for one project
 * folder. The stepped tests put tasks in a store, settle who holds the lock, load, tick at chosen
 * moments and compare the prompts that fired. Durable tasks need the lock and session tasks do
 * not, so the order of lock, load and tick matters. The process test works through files,
 * environment variables and signals.
 */
#include "cli/cronintegration/scheduler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <fstream>
#include <map>

#include "base/clock.h"
#include "base/time.h"
#include "cli/cronintegration/memory_store.h"
#include "cli/cronintegration/missed_notice.h"
#include "cli/localenv/cron_store.h"
#include "cli/localenv/test_util.h"
#include "cron/expression.h"
#include "cron/test_support.h"

namespace zedod::cli::cronintegration {
namespace {

using env::CronTaskRecord;
using cron::Ms;
using localenv::testing::Slurp;
using localenv::testing::TempDir;

// The record is marked durable even when a test adds it to the session store; the store it sits in
// decides whether the lock matters. An empty prompt becomes "prompt " plus the id, which the
// firing tests expect.
CronTaskRecord Record(std::string id, std::string cron, int64_t created_at, bool recurring,
                      std::string prompt = "") {
  return CronTaskRecord{.id = id,
                        .cron = std::move(cron),
                        .prompt = prompt.empty() ? "prompt " + id : std::move(prompt),
                        .created_at = created_at,
                        .recurring = recurring,
                        .durable = true};
}

// A scheduler on a real project folder and a session store, driven tick by
// tick; what it fires is recorded.
struct Rig {
  explicit Rig(std::string identity = "session-a") {
    durable = std::make_shared<localenv::CronStore>(tmp / "project");
    session = std::make_shared<MemorySchedulerStore>();
    scheduler = std::make_unique<LocalScheduler>(LocalSchedulerOptions{
        .store = durable,
        .session_store = session,
        .lock_identity = std::move(identity),
        .on_fire =
            [this](const std::string& prompt) {
              std::lock_guard lock(mu);
              fired.push_back(prompt);
            },
        .is_agent_busy = [this] { return busy.load(); },
        .is_killed = [this] { return killed.load(); },
        .clock = &clock,
    });
  }
  // Sets the clock and loads as the loop does at start.
  void StartAt(std::string_view rfc3339) {
    // The clock is set first because Load judges by it which one-shot tasks were missed. The lock
    // comes before Load because only its holder removes and announces them.
    clock.Set(base::FromUnixMilli(Ms(rfc3339)));
    scheduler->TryLock();
    scheduler->Load(true);
  }
  // Hands over the recorded prompts and empties the list, so a call shows only what fired since
  // the previous one.
  std::vector<std::string> Fired() {
    std::lock_guard lock(mu);
    return std::exchange(fired, {});
  }

  cron::ZoneScope utc{"UTC"};
  base::FakeClock clock;
  TempDir tmp;
  std::shared_ptr<localenv::CronStore> durable;
  std::shared_ptr<MemorySchedulerStore> session;
  std::atomic<bool> busy = false;
  std::atomic<bool> killed = false;
  std::mutex mu;
  std::vector<std::string> fired;
  // Declared last and so destroyed first: its callbacks and its clock pointer refer to the members
  // above.
  std::unique_ptr<LocalScheduler> scheduler;
};

TEST(MissedNotice, OneTaskGolden) {
  cron::ZoneScope utc("UTC");
  const std::string notice =
      BuildMissedTaskNotification({{.id = "a",
                                    .cron = "0 10 * * *",
                                    .prompt = "run `make`",
                                    .created_at = Ms("2025-03-06T17:42:10Z")}});
  EXPECT_EQ(notice,
            "The following one-shot scheduled task was missed while the agent was not running. "
            "It has already been removed from storage.\n\nDo NOT execute this prompt yet. First "
            "use the AskUserQuestion tool to ask whether to run it now. Only execute if the user "
            "confirms.\n\n[" +
                cron::CronToHuman("0 10 * * *") +
                ", created 2025-03-06 17:42]\n```\nrun `make`\n```");
  EXPECT_EQ(BuildMissedTaskNotification({}), "");
  // Two tasks switch the opening to the plural. Neither sets created_at, so it is zero and prints
  // as the start of 1970; the unparsable cron text "bad" appears as written.
  const std::string two =
      BuildMissedTaskNotification({{.id = "a", .cron = "0 10 * * *", .prompt = "x"},
                                   {.id = "b", .cron = "bad", .prompt = "y"}});
  EXPECT_TRUE(two.starts_with("The following one-shot scheduled tasks were missed"));
  EXPECT_TRUE(two.ends_with("\n\n[bad, created 1970-01-01 00:00]\n```\ny\n```"));
}

TEST(MissedNotice, FenceOutgrowsTheBody) {
  EXPECT_EQ(FenceForBody("plain"), "```");
  EXPECT_EQ(FenceForBody("a `b` c"), "```");
  // Runs are measured one by one, not added up: five and two backticks give a fence of six.
  EXPECT_EQ(FenceForBody("x`````y``"), "``````");
  // The invalid byte splits the backticks into runs of one and four, so the fence has five and not
  // six.
  EXPECT_EQ(FenceForBody("\xe2\x80\x94`\xff````"), "`````");
  EXPECT_EQ(FenceForBody(std::string(100000, '`')), std::string(100001, '`'));
}

TEST(MemoryStore, Operations) {
  MemorySchedulerStore store;
  // The second argument limits the number of tasks. With 2, a third id is refused, while replacing
  // b still works because it adds no entry. Other tests pass 0 and succeed, so 0 does not mean a
  // full store.
  ASSERT_TRUE(store.Add(Record("a", "* * * * *", 1, true), 2));
  ASSERT_TRUE(store.Add(Record("b", "* * * * *", 1, true), 2));
  auto full = store.Add(Record("c", "* * * * *", 1, true), 2);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "cron scheduler store full");
  EXPECT_TRUE(store.Add(Record("b", "0 * * * *", 1, true), 2));  // replacing is allowed
  ASSERT_TRUE(store.MarkFired({"a", "zz"}, 77));
  auto read = store.Read();
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].last_fired_at, 77);
  EXPECT_EQ((*read)[1].cron, "0 * * * *");
  // The value inside the result tells whether anything was removed: one known id among unknown
  // ones is enough for true.
  EXPECT_FALSE(*store.Remove({}));
  EXPECT_FALSE(*store.Remove({"zz"}));
  EXPECT_TRUE(*store.Remove({"a", "zz"}));
  auto handle = store.TryAcquireLock("x");
  ASSERT_TRUE(handle && *handle);
}

struct NullAgent : Agent {
  void EnqueueUserInput(std::string_view, std::string_view) override {}
};

TEST(Start, ChecksItsOptionsInOrder) {
  const auto ctx = base::Context::Background();
  auto store = std::make_shared<MemorySchedulerStore>();
  NullAgent agent;
  auto no_agent = Start(ctx, {});
  ASSERT_FALSE(no_agent);
  EXPECT_EQ(no_agent.error().Message(), "cronintegration: Agent is required");
  auto no_identity = Start(ctx, {.agent = &agent, .store = store});
  ASSERT_FALSE(no_identity);
  EXPECT_EQ(no_identity.error().Message(), "cronintegration: Identity is required");
  auto no_store = Start(ctx, {.agent = &agent, .identity = "s"});
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Message(), "cronintegration: Store is required");
  auto started = Start(ctx, {.agent = &agent, .store = store, .identity = "s"});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->GetNextFireTime(), 0);
  started->Stop();
  started->Stop();
  Scheduler none;
  none.Stop();
}

TEST(Scheduler, MissedOneShotIsRemovedAndAnnouncedByTheHolderOnly) {
  Rig rig;
  // Both tasks were created at 09:00 on the 6th for 10:00, so by the clock of the holder's load,
  // 12:00 on the 7th, the one-shot is 26 hours late.
  const int64_t yesterday = Ms("2025-03-06T09:00:00Z");
  ASSERT_TRUE(rig.durable->Write({Record("0a000000", "0 10 * * *", yesterday, false, "deploy"),
                                  Record("0b000000", "0 10 * * *", yesterday, true)}));

  // Another process of the project, started without the lock.
  std::vector<std::string> bystander_fired;
  LocalScheduler bystander(
      {.store = rig.durable, .lock_identity = "session-b", .on_fire = [&](const std::string& p) {
         bystander_fired.push_back(p);
       }});
  rig.scheduler->TryLock();
  bystander.TryLock();
  ASSERT_TRUE(rig.scheduler->holds_lock());
  ASSERT_FALSE(bystander.holds_lock());
  bystander.Load(true);  // its clock is the real one: the task is long past
  EXPECT_TRUE(bystander_fired.empty());
  EXPECT_EQ(rig.durable->Read()->size(), 2u);

  rig.killed = true;  // the missed check ignores the kill switch
  rig.clock.Set(base::FromUnixMilli(Ms("2025-03-07T12:00:00Z")));
  rig.scheduler->Load(true);
  const auto fired = rig.Fired();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_TRUE(fired[0].starts_with("The following one-shot scheduled task was missed"));
  EXPECT_NE(fired[0].find("\n```\ndeploy\n```"), std::string::npos);
  auto left = rig.durable->Read();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, "0b000000");

  // The kill switch goes off so that it cannot be the reason deploy stays silent. The recurring
  // task may fire on this tick, so the loop rules out one prompt instead of expecting none.
  rig.killed = false;
  rig.scheduler->Tick(Ms("2025-03-07T12:00:00Z"));  // the stale copy never fires
  for (const std::string& p : rig.Fired()) EXPECT_NE(p, "deploy");
}

TEST(Scheduler, JitteredTimesAndBusyTurns) {
  Rig rig;
  // Hourly, fraction 0.5: three minutes after each full hour.
  ASSERT_TRUE(
      rig.durable->Write({Record("80000000", "0 * * * *", Ms("2025-03-07T08:30:00Z"), true)}));
  ASSERT_TRUE(rig.session->Add(
      Record("80000001", "0 10 * * *", Ms("2025-03-07T09:00:00Z"), false, "one-shot"), 0));
  rig.StartAt("2025-03-07T09:02:00Z");
  rig.scheduler->Tick(Ms("2025-03-07T09:02:59Z"));
  EXPECT_TRUE(rig.Fired().empty());
  // A busy agent delays a due task without losing it: the tick at 09:03:00 stays silent and the
  // one at 09:03:01 fires.
  rig.busy = true;
  rig.scheduler->Tick(Ms("2025-03-07T09:03:00Z"));
  EXPECT_TRUE(rig.Fired().empty());
  rig.busy = false;
  rig.scheduler->Tick(Ms("2025-03-07T09:03:01Z"));
  EXPECT_EQ(rig.Fired(), std::vector<std::string>{"prompt 80000000"});
  // The file is read only after pending writes are done. It then holds the time of the tick that
  // fired, 09:03:01, not the due time 09:03:00.
  rig.scheduler->WaitForWrites();
  EXPECT_EQ(rig.durable->Read()->at(0).last_fired_at, Ms("2025-03-07T09:03:01Z"));
  // The earliest candidate is reported: the one-shot at 09:59:15, 45 seconds before 10:00:00,
  // precedes the hourly task's next turn at 10:03:00.
  EXPECT_EQ(rig.scheduler->GetNextFireTime(), Ms("2025-03-07T09:59:15Z"));

  rig.scheduler->Tick(Ms("2025-03-07T09:59:14Z"));
  EXPECT_TRUE(rig.Fired().empty());
  rig.scheduler->Tick(Ms("2025-03-07T09:59:15Z"));  // a one-shot on :00 fires 45 s early
  EXPECT_EQ(rig.Fired(), std::vector<std::string>{"one-shot"});
  EXPECT_TRUE(rig.session->Read()->empty());
  rig.scheduler->Tick(Ms("2025-03-07T10:03:00Z"));
  EXPECT_EQ(rig.Fired(), std::vector<std::string>{"prompt 80000000"});
}

TEST(Scheduler, DurableOneShotFiresOnceEvenBeforeTheReload) {
  Rig rig;
  ASSERT_TRUE(
      rig.durable->Write({Record("80000000", "15 10 * * *", Ms("2025-03-07T09:00:00Z"), false),
                          Record("10000000", "bad expression", 1, true)}));
  rig.StartAt("2025-03-07T10:00:00Z");
  // The removal from the file may still be pending at the second tick, so the scheduler itself
  // must remember that the task has fired.
  rig.scheduler->Tick(Ms("2025-03-07T10:15:00Z"));
  rig.scheduler->Tick(Ms("2025-03-07T10:15:01Z"));  // no reload in between
  EXPECT_EQ(rig.Fired(), std::vector<std::string>{"prompt 80000000"});
  rig.scheduler->WaitForWrites();
  auto left = rig.durable->Read();
  ASSERT_EQ(left->size(), 1u);  // the unparsable one is neither fired nor removed
  EXPECT_EQ((*left)[0].id, "10000000");
}

TEST(Scheduler, WithoutTheLockDurableTasksNeverFire) {
  Rig rig;
  ASSERT_TRUE(
      rig.durable->Write({Record("80000000", "* * * * *", Ms("2025-03-07T09:00:00Z"), true)}));
  ASSERT_TRUE(rig.session->Add(
      Record("80000001", "* * * * *", Ms("2025-03-07T09:00:00Z"), true, "mine"), 0));
  // A second store on the same folder plays another process and takes the lock first, so the
  // TryLock inside StartAt fails and only the session task is served.
  localenv::CronStore holder(rig.durable->dir());
  ASSERT_TRUE(*holder.TryAcquireLock("someone-else"));
  rig.StartAt("2025-03-07T09:00:30Z");
  rig.scheduler->Tick(Ms("2025-03-07T10:00:00Z"));
  EXPECT_EQ(rig.Fired(), std::vector<std::string>{"mine"});
  EXPECT_GT(rig.scheduler->GetNextFireTime(), Ms("2025-03-07T10:00:00Z"));
}

TEST(Scheduler, ALostLockIsDroppedAndRetaken) {
  Rig rig;
  rig.scheduler->TryLock();
  ASSERT_TRUE(rig.scheduler->holds_lock());
  const std::string lock = rig.durable->dir() + "/scheduled_tasks.lock";
  // Makes the file look as if session-b had taken the lock over. The refresh must notice the
  // foreign owner and give up its claim.
  localenv::testing::Spit(lock, R"({"ownerId":"session-b","pid":1,"acquiredAt":1})");
  rig.scheduler->RefreshLock();
  EXPECT_FALSE(rig.scheduler->holds_lock());
  rig.scheduler->TryLock();  // the other holder's lock is stale
  EXPECT_TRUE(rig.scheduler->holds_lock());
  rig.scheduler->ReleaseLock();
  EXPECT_NE(::access(lock.c_str(), F_OK), 0);
}

// Helper process: runs a scheduler on ZEDOD_PROJECT with a fast loop and a
// clock that stands still, appending each fired prompt to ZEDOD_FIRED,
// until the file ZEDOD_STOP appears.
TEST(SchedulerProcesses, DISABLED_Helper) {
  // This is the body of a child process, not a check. In a run that merely includes disabled tests
  // it must return before it reads environment variables that are not set.
  if (!localenv::testing::IsHelper()) return;
  // The clock stands a day after the creation date of the parent's every-minute tasks, so each is
  // already due when a helper first sees it.
  base::FakeClock clock(base::FromUnixMilli(Ms("2030-01-02T00:00:00Z")));
  auto store = std::make_shared<localenv::CronStore>(std::getenv("ZEDOD_PROJECT"));
  const std::string fired = std::getenv("ZEDOD_FIRED");
  LocalScheduler scheduler({.store = store,
                            .lock_identity = std::getenv("ZEDOD_IDENTITY"),
                            .on_fire =
                                [&](const std::string& prompt) {
                                  // One write: the two helpers append at once.
                                  const std::string line = prompt + "\n";
                                  const int fd =
                                      ::open(fired.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
                                  // A failed or short write would lose a prompt unnoticed; exit
                                  // status 3 makes the parent's check of WaitHelper fail instead.
                                  if (fd < 0 || ::write(fd, line.data(), line.size()) !=
                                                    static_cast<ssize_t>(line.size())) {
                                    std::_Exit(3);
                                  }
                                  ::close(fd);
                                },
                            .clock = &clock,
                            .tick_interval = std::chrono::milliseconds(20),
                            .refresh_interval = std::chrono::milliseconds(40)});
  scheduler.Start(base::Context::Background());
  const std::string stop = std::getenv("ZEDOD_STOP");
  while (::access(stop.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  scheduler.Stop();
  std::_Exit(0);
}

// Checks that a lock holder which is suspended and later resumed does not repeat work the other
// process took over. Twenty tasks are added in each of three phases, and the store must be empty
// before the next phase begins.
TEST(SchedulerProcesses, FrozenHolderNeverFiresTwice) {
  TempDir tmp;
  const std::string project = tmp / "project";
  const std::string fired = tmp / "fired";
  const std::string stop = tmp / "stop";
  localenv::CronStore store(project);
  auto start = [&](const char* identity) {
    return localenv::testing::StartHelper(
        "SchedulerProcesses.DISABLED_Helper",
        {"ZEDOD_PROJECT=" + project, "ZEDOD_FIRED=" + fired,
         std::string("ZEDOD_IDENTITY=") + identity, "ZEDOD_STOP=" + stop});
  };
  auto add = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(store.Add(Record(fmt::format("{:08x}", i), "* * * * *",
                                   Ms("2030-01-01T00:00:00Z"), false, fmt::format("task {}", i)),
                            0));
    }
  };
  auto wait_empty = [&](std::string_view phase) {
    for (int i = 0; i < 1000 && !store.Read()->empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto left = store.Read();
    ASSERT_TRUE(left->empty()) << phase << ": " << left->size() << " left, first "
                               << left->front().prompt << "; lock "
                               << Slurp(project + "/scheduled_tasks.lock") << "\n"
                               << Slurp(fired);
  };
  // Stops `pid` at a moment it does not hold the project's guard (a process
  // suspended inside a store operation holds up the others' operations).
  auto freeze = [&](pid_t pid) {
    const std::string guard = project + "/scheduled_tasks.guard";
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Stop first, check afterwards: a process that still ran could take the guard between the
      // check and the return.
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const int fd = ::open(guard.c_str(), O_RDWR);
      // The guard is tried without blocking, since waiting on a stopped process that holds it
      // would hang the test. A guard file that cannot be opened counts as not free.
      const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (fd >= 0) ::close(fd);
      if (free) return;
      ASSERT_EQ(::kill(pid, SIGCONT), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    FAIL() << "the helper always held the guard";
  };
  auto a = start("session-a");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a takes the lock
  auto b = start("session-b");
  add(0, 20);
  wait_empty("both running");

  // Freeze the holder and make its lock stale: the other takes over.
  const std::string lock = project + "/scheduled_tasks.lock";
  const std::string owner = Slurp(lock);
  auto& holder = owner.find("session-a") != std::string::npos ? a : b;
  freeze(holder.pid);
  // Owner and pid stay those of the frozen process; only acquiredAt is set far back, which makes
  // the lock stale. This follows the freeze because a running holder could rewrite the file.
  localenv::testing::Spit(lock, fmt::format(R"({{"ownerId":"{}","pid":{},"acquiredAt":1}})",
                                           &holder == &a ? "session-a" : "session-b", holder.pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  add(20, 40);
  wait_empty("holder frozen");
  // The resumed process continues with its old memory, in which it still holds the lock, and has
  // to discover the change of holder without firing a task again.
  ASSERT_EQ(::kill(holder.pid, SIGCONT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  add(40, 60);
  wait_empty("holder resumed");
  localenv::testing::Spit(stop, "");

  EXPECT_EQ(localenv::testing::WaitHelper(a), 0);
  EXPECT_EQ(localenv::testing::WaitHelper(b), 0);
  std::map<std::string, int> counts;
  std::istringstream lines(Slurp(fired));
  // Each task fires once or is announced once as missed (by a holder that
  // found it due at its start).
  for (std::string line; std::getline(lines, line);) {
    // A missed notice puts the prompt on a line of its own between the fences, so "task 7" is
    // counted whether it was fired directly or announced.
    if (line.starts_with("task ")) ++counts[line];
  }
  // Sixty distinct prompts show that no task was lost; the counts of one show that none was
  // repeated.
  EXPECT_EQ(counts.size(), 60u);
  for (const auto& [prompt, n] : counts) EXPECT_EQ(n, 1) << prompt << "\n" << Slurp(fired);
}

}  // namespace
}  // namespace zedod::cli::cronintegration
