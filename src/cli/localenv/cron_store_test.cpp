#include "cli/localenv/cron_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "base/clock.h"
#include "base/json.h"
#include "base/time.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using env::CronTaskRecord;
using testing::Slurp;
using testing::TempDir;

void Put(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

CronTaskRecord Task(std::string id, std::string prompt = "check the build") {
  return CronTaskRecord{.id = std::move(id),
                        .cron = "*/5 * * * *",
                        .prompt = std::move(prompt),
                        .created_at = 1700000000000,
                        .durable = true};
}

std::vector<std::string> Ids(const std::vector<CronTaskRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

struct Fixture {
  TempDir tmp;
  std::string dir = tmp / "projects/-p";
  std::string tasks = dir + "/scheduled_tasks.json";
  std::string lock = dir + "/scheduled_tasks.lock";
};

TEST(CronStoreTasks, WritesTheIndentedFormAndReadsItBack) {
  Fixture f;
  CronStore store(f.dir);
  CronTaskRecord fired = Task("0a1b2c3d", "a <b> & c");
  fired.last_fired_at = 1700000060000;
  fired.recurring = true;
  ASSERT_TRUE(store.Write({fired, Task("ffffffff")}));
  EXPECT_EQ(
      Slurp(f.tasks),
      "{\n  \"tasks\": [\n    {\n      \"id\": \"0a1b2c3d\",\n      \"cron\": \"*/5 * * * *\",\n"
      "      \"prompt\": \"a \\u003cb\\u003e \\u0026 c\",\n      \"createdAt\": 1700000000000,\n"
      "      \"lastFiredAt\": 1700000060000,\n      \"recurring\": true,\n"
      "      \"durable\": true,\n      \"executionMode\": \"inline_current_session\"\n    },\n"
      "    {\n      \"id\": \"ffffffff\",\n      \"cron\": \"*/5 * * * *\",\n"
      "      \"prompt\": \"check the build\",\n      \"createdAt\": 1700000000000,\n"
      "      \"durable\": true,\n      \"executionMode\": \"inline_current_session\"\n    }\n"
      "  ]\n}\n");
  auto read = store.Read();
  ASSERT_TRUE(read);
  fired.execution_mode = "inline_current_session";
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], fired);
  ASSERT_TRUE(store.Write({}));
  EXPECT_EQ(Slurp(f.tasks), "{\n  \"tasks\": []\n}\n");
  EXPECT_EQ(testing::ModeOf(f.tasks) & 0777, 0644u);
}

TEST(CronStoreTasks, ReadingRules) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"null", {}},
      {"{not json", {}},
      {"[]", {}},
      {R"({"tasks":5})", {}},
      {R"({"tasks":[{"id":"a","cron":"* * * * *","prompt":"","createdAt":1}]})", {}},
      {R"({"tasks":[{"id":"a","cron":"* * * * *","prompt":"p","createdAt":"1"}]})", {}},
      {R"({"tasks":[{"id":"a","cron":"* * * * *","prompt":"p","createdAt":1},)"
       R"({"id":"b","cron":"* * * * *","prompt":"p","createdAt":1,"createdat":5}]})",
       {"a", "b"}},
      {R"({"TASKS":[{"ID":"a","Cron":"* * * * *","prompt":"p","lastFiredAt":null,"x":[1]}]})",
       {"a"}},
      {R"({"tasks":[null,{"id":"a","cron":"* * * * *","prompt":"p"}]})", {"a"}},
      {std::string(20000, '[') + std::string(20000, ']'), {}},
      {"{\"tasks\":[{\"id\":\"a\",\"cron\":\"* * * * *\",\"prompt\":\"\xff\\u0000\"}]}", {"a"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(platform::os::MkdirAll(f.dir, 0755));
    Put(f.tasks, c.text);
    auto read = CronStore(f.dir).Read();
    ASSERT_TRUE(read) << c.text.substr(0, 80);
    EXPECT_EQ(Ids(*read), c.ids) << c.text.substr(0, 80);
  }
  Fixture missing;
  auto none = CronStore(missing.dir).Read();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(CronStoreTasks, AddReplacesInPlaceCapsNewOnesAndNeverOverwritesABrokenFile) {
  Fixture f;
  CronStore store(f.dir);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.Add(Task(id), 3));
  ASSERT_TRUE(store.Add(Task("b", "changed"), 3));  // a replacement ignores the cap
  auto read = store.Read();
  ASSERT_TRUE(read);
  EXPECT_EQ(Ids(*read), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ((*read)[1].prompt, "changed");

  const std::string before = Slurp(f.tasks);
  auto full = store.Add(Task("d"), 3);
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), env::kErrSchedulerStoreFull));
  EXPECT_EQ(full.error().Message(), "cron scheduler store full");
  EXPECT_EQ(Slurp(f.tasks), before);
  EXPECT_TRUE(store.Add(Task("d"), 0));

  Put(f.tasks, "{\"tasks\": [ {\"id\": \"x\" ");  // cut short by an editor
  auto refused = store.Add(Task("e"), 0);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(f.tasks), std::string::npos);
  EXPECT_EQ(Slurp(f.tasks), "{\"tasks\": [ {\"id\": \"x\" ");
}

TEST(CronStoreTasks, RemoveAndMarkFiredWriteOnlyWhenSomethingMatches) {
  Fixture f;
  CronStore store(f.dir);
  ASSERT_TRUE(store.Write({Task("a"), Task("b")}));
  struct stat before;
  ASSERT_EQ(::stat(f.tasks.c_str(), &before), 0);
  auto none = store.Remove({"zz"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(store.MarkFired({"zz"}, 5));
  struct stat after;
  ASSERT_EQ(::stat(f.tasks.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // never replaced

  ASSERT_TRUE(store.MarkFired({"b"}, 1700000099000));
  auto removed = store.Remove({"a", "zz"});
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto read = store.Read();
  ASSERT_TRUE(read);
  ASSERT_EQ(Ids(*read), std::vector<std::string>{"b"});
  EXPECT_EQ((*read)[0].last_fired_at, 1700000099000);
  auto empty = store.Remove({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST(CronStoreTasks, WatchSignalsOnceForABurstOfChanges) {
  Fixture f;
  ASSERT_TRUE(platform::os::MkdirAll(f.dir, 0755));
  // The debounce is far longer than the gaps between the writes below, even
  // on a loaded machine.
  CronStore store(f.dir, {.poll_interval = std::chrono::milliseconds(100),
                          .debounce = std::chrono::milliseconds(600)});
  auto watch = store.Watch();
  ASSERT_TRUE(watch);
  const auto ctx = base::Context::Background();
  auto [quiet, quiet_cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(300));
  EXPECT_FALSE(watch->changes->Receive(quiet));  // nothing while there is no file

  // Three writes within microseconds, seen by one poll or by polls within
  // the debounce.
  for (int i = 0; i < 3; ++i) Put(f.tasks, R"({"tasks":[]})" + std::string(i, ' '));
  auto [soon, soon_cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  EXPECT_TRUE(watch->changes->Receive(soon));
  auto [after, after_cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(1000));
  EXPECT_FALSE(watch->changes->Receive(after));

  ASSERT_EQ(::unlink(f.tasks.c_str()), 0);  // a removal is a change too
  auto [removal, removal_cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  EXPECT_TRUE(watch->changes->Receive(removal));
  watch->stop();
}

// A pid that named a process which has ended.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::string LockText(std::string_view owner, int64_t pid, int64_t at) {
  return fmt::format(R"({{"ownerId":"{}","pid":{},"acquiredAt":{}}})", owner, pid, at);
}

TEST(CronStoreLock, WhoMayTakeAnExistingLock) {
  base::FakeClock clock(base::FromUnixMilli(1700000100000));
  const int64_t now = 1700000100000;
  struct Case {
    std::string name;
    std::string existing;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"dead pid", LockText("other", DeadPid(), now), true},
      {"live, 31 s old", LockText("other", 1, now - 31000), true},
      {"live, 10 s old", LockText("other", 1, now - 10000), false},
      {"live, acquiredAt 0", LockText("other", 1, 0), true},
      {"pid 0", LockText("other", 0, now), true},
      {"empty owner", LockText("", 1, now), true},
      {"not json", "{\"ownerId\":", true},
      {"empty file", "", true},
      {"own identity, other pid", LockText("me", 1, now), true},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(platform::os::MkdirAll(f.dir, 0755));
    Put(f.lock, c.existing);
    CronStore store(f.dir, {.clock = &clock});
    auto handle = store.TryAcquireLock("me");
    ASSERT_TRUE(handle) << c.name;
    EXPECT_EQ(*handle != nullptr, c.taken) << c.name;
    const std::string want = c.taken ? LockText("me", ::getpid(), now) : c.existing;
    EXPECT_EQ(Slurp(f.lock), want) << c.name;
    EXPECT_EQ(store.lock_owner(), c.taken ? "me" : "") << c.name;
  }
}

TEST(CronStoreLock, RefreshReportsALossAndReleaseLeavesOthersAlone) {
  Fixture f;
  base::FakeClock clock(base::FromUnixMilli(1700000100000));
  CronStore mine(f.dir, {.clock = &clock});
  auto handle = mine.TryAcquireLock("me");
  ASSERT_TRUE(handle && *handle);
  EXPECT_EQ(testing::ModeOf(f.lock) & 0777, 0644u);

  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(mine.RefreshLock(*handle));
  EXPECT_EQ(Slurp(f.lock), LockText("me", ::getpid(), 1700000105000));

  // Another process took it over while this one was frozen.
  Put(f.lock, LockText("other", 1, 1700000140000));
  auto lost = mine.RefreshLock(*handle);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), env::kErrSchedulerLockLost));
  EXPECT_EQ(Slurp(f.lock), LockText("other", 1, 1700000140000));
  EXPECT_EQ(mine.lock_owner(), "");
  ASSERT_TRUE(mine.ReleaseLock(*handle));
  EXPECT_EQ(Slurp(f.lock), LockText("other", 1, 1700000140000));

  // A foreign handle is ignored.
  auto foreign = std::make_shared<env::SchedulerStoreLockHandle>();
  EXPECT_TRUE(mine.RefreshLock(foreign));
  EXPECT_TRUE(mine.ReleaseLock(foreign));

  ASSERT_EQ(::unlink(f.lock.c_str()), 0);
  auto again = mine.TryAcquireLock("me");
  ASSERT_TRUE(again && *again);
  ASSERT_TRUE(mine.ReleaseLock(*again));
  EXPECT_NE(::access(f.lock.c_str(), F_OK), 0);
}

// Runs `body(i)` in `n` child processes at once; true when all exit 0.
bool InChildren(int n, const std::function<int(int)>& body) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body(i));
    pids.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

// These tests are about mutual exclusion, not timing: on a loaded machine a
// polling waiter can lose the guard to its busy siblings for seconds.
CronStoreOptions PatientGuard() {
  CronStoreOptions options;
  options.guard_wait = std::chrono::minutes(2);
  return options;
}

TEST(CronStoreProcesses, ConcurrentAddsLoseNothing) {
  Fixture f;
  constexpr int kProcs = 4;
  constexpr int kEach = 25;
  ASSERT_TRUE(InChildren(kProcs, [&](int p) {
    CronStore store(f.dir, PatientGuard());
    for (int i = 0; i < kEach; ++i) {
      if (!store.Add(Task(fmt::format("p{}-{}", p, i)), 0)) return 1;
    }
    return 0;
  }));
  auto read = CronStore(f.dir).Read();
  ASSERT_TRUE(read);
  const std::vector<std::string> ids = Ids(*read);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(),
            static_cast<size_t>(kProcs * kEach));
  // No temporary file is left behind.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(f.dir)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // the tasks file and the guard
}

TEST(CronStoreProcesses, NeverTwoHoldersAtOnce) {
  Fixture f;
  const std::string marker = f.tmp / "holder";
  ASSERT_TRUE(InChildren(4, [&](int p) {
    CronStore store(f.dir, PatientGuard());
    const std::string identity = "session-" + std::to_string(p);
    for (int round = 0; round < 200; ++round) {
      auto handle = store.TryAcquireLock(identity);
      if (!handle) return 2;
      if (!*handle) continue;
      const int fd = ::open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
      if (fd < 0) return 3;  // somebody else believes it holds the lock
      ::close(fd);
      if (!store.RefreshLock(*handle)) return 4;
      ::unlink(marker.c_str());
      if (!store.ReleaseLock(*handle)) return 5;
    }
    return 0;
  }));
}

}  // namespace
}  // namespace zedod::cli::localenv
