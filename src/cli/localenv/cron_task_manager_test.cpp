/*
 * Runs LocalCronTaskManager against a CronStore in a temporary folder and an in-memory session
 * store. The tests cover the joint limit, the fields of a new record, deletion, and the errors
 * that come up when the task file cannot be read. The last one forks processes that add to one
 * project together and then counts what the project's store holds.
 */
#include "cli/localenv/cron_task_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "cli/cronintegration/memory_store.h"
#include "cli/localenv/cron_store.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using env::CronCreateTaskRequest;
using testing::TempDir;

// The order of the members matters: durable is built from tmp and manager from both stores, and
// tmp is destroyed last.
struct Manager {
  TempDir tmp;
  std::shared_ptr<CronStore> durable = std::make_shared<CronStore>(tmp / "project");
  std::shared_ptr<cronintegration::MemorySchedulerStore> session =
      std::make_shared<cronintegration::MemorySchedulerStore>();
  LocalCronTaskManager manager{durable, session};

  base::Result<env::CronTaskRecord> Create(bool durable_task, std::string mode = "") {
    return manager.CreateCronTask(testing::kCtx, {.cron = "*/5 * * * *",
                                                  .prompt = " check ",
                                                  .durable = durable_task,
                                                  .execution_mode = std::move(mode)});
  }
  // Dereferences the listing unchecked, so it is only for tests in which both stores can be read.
  size_t Count() { return manager.ListCronTasks(testing::kCtx, {})->size(); }
};

TEST(CronTaskManager, FiftyTasksOverBothStores) {
  Manager m;
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(m.Create(true));
  // 30 durable and 19 session tasks make 49. The next session task sees 30 in the other store,
  // gets a share of 20 and takes the last place.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(m.Create(false));
  auto last = m.Create(false);
  ASSERT_TRUE(last);
  EXPECT_EQ(m.Count(), 50u);
  for (bool durable : {true, false}) {
    auto refused = m.Create(durable);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "cron task limit reached");
  }
  auto list = m.manager.ListCronTasks(testing::kCtx, {});
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->front().durable);  // the session's tasks come first
  EXPECT_TRUE(list->back().durable);
}

TEST(CronTaskManager, RecordsAndDeletion) {
  Manager m;
  auto plain = m.Create(true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->execution_mode, "inline_current_session");
  EXPECT_EQ(plain->prompt, " check ");
  EXPECT_EQ(plain->id.size(), 8u);
  EXPECT_GT(plain->created_at, 0);
  auto spawned = m.Create(false, "spawn_new_session");
  ASSERT_TRUE(spawned);
  EXPECT_EQ(spawned->execution_mode, "spawn_new_session");

  // An unknown ID is a successful call that holds false, not an error.
  auto nope = m.manager.DeleteCronTask(testing::kCtx, "nope");
  ASSERT_TRUE(nope);
  EXPECT_FALSE(*nope);
  auto gone = m.manager.DeleteCronTask(testing::kCtx, plain->id);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_TRUE(m.durable->Read()->empty());
  EXPECT_TRUE(*m.manager.DeleteCronTask(testing::kCtx, spawned->id));
}

TEST(CronTaskManager, AnUnreadableTaskFileFailsEveryDurableStep) {
  Manager m;
  // A folder in the way.
  ASSERT_TRUE(platform::os::MkdirAll(m.durable->dir() + "/scheduled_tasks.json", 0755));
  EXPECT_FALSE(m.manager.ListCronTasks(testing::kCtx, {}));
  // Even a session task fails here, since creation reads both stores before it picks one.
  EXPECT_FALSE(m.Create(false));
  // The session store is asked first and has no "x"; the error comes from the durable store after
  // it.
  EXPECT_FALSE(m.manager.DeleteCronTask(testing::kCtx, "x"));
}

// Four processes try 20 adds each, 80 for 50 places. Each has an empty session store, so its share
// of the limit is the full 50.
TEST(CronTaskManager, ProcessesAddingAtOnceStayWithinTheLimit) {
  TempDir tmp;
  const std::string project = tmp / "project";
  std::vector<pid_t> children;
  for (int p = 0; p < 4; ++p) {
    const pid_t pid = ::fork();
    // The child leaves through _exit, so it neither runs on into the rest of the test nor runs the
    // exit handlers and destructors copied from the parent.
    if (pid == 0) {
      // Polling for the guard is not fair: on a loaded machine one process
      // can wait long for it while the others take turns.
      LocalCronTaskManager manager(
          std::make_shared<CronStore>(project, CronStoreOptions{.guard_wait = std::chrono::seconds(60)}),
          std::make_shared<cronintegration::MemorySchedulerStore>());
      for (int i = 0; i < 20; ++i) {
        auto made = manager.CreateCronTask(testing::kCtx,
                                           {.cron = "* * * * *", .prompt = "p", .durable = true});
        // Refusals at the limit are expected, as 30 of the 80 adds must fail; another error makes
        // the child exit with 1.
        if (!made && made.error().Message() != "cron task limit reached") {
          std::fprintf(stderr, "add %d: %s\n", i, made.error().What().c_str());
          ::_exit(1);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Fewer than 50 would mean that one process overwrote another's task, more that the limit was
  // passed.
  EXPECT_EQ(CronStore(project).Read()->size(), 50u);
}

}  // namespace
}  // namespace zedod::cli::localenv
