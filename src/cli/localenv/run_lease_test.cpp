/*
 * Exercises the run lease within one process and across two. Most tests open coordinators on a
 * fresh folder and check who gets the lock, which session ids are turned away and what the lock
 * file says. The last one starts the disabled Hold test as a helper process, waits until its lease
 * shows, then kills it. A TempDir is declared before the coordinators that use it, so their
 * destructors release the leases while the folder still exists.
 */
#include "cli/localenv/run_lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::kCtx;
using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;

TEST(RunLease, OneHolderAtATimeAndReleaseRemovesTheLockFile) {
  TempDir dir;
  const std::string sessions = dir / "sessions";
  // Both coordinators live in one process, so the refusals below need a lock that conflicts
  // between two descriptors of the same process.
  FileRunCoordinator first(sessions), second(sessions);
  auto lease = first.Acquire(kCtx, "s1", "run-a", 30s);
  ASSERT_TRUE(lease) << lease.error().What();
  EXPECT_EQ(lease->session_id, "s1");
  EXPECT_EQ(lease->owner_id, "run-a");
  EXPECT_EQ(lease->token.size(), 32u);
  EXPECT_EQ(ModeOf(sessions), 0700u);
  EXPECT_EQ(ModeOf(first.LockPath("s1")), 0600u);
  EXPECT_EQ(FileRunCoordinator::HolderPID(Slurp(first.LockPath("s1"))), ::getpid());

  // Another coordinator (here in the same process) is refused at once,
  // naming the session and the holder; another session is free.
  for (auto* c : {&second, &first}) {
    // The holder itself is in the list too: asking again for a lease it already has is refused.
    auto refused = c->Acquire(kCtx, "s1", "run-b", 30s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), env::kErrSessionOwnedByAnotherRunner));
    EXPECT_EQ(refused.error().What(),
              "session s1 is in use by another zedod run (pid " + std::to_string(::getpid()) + ")");
  }
  auto other = second.Acquire(kCtx, "s2", "run-b", 30s);
  ASSERT_TRUE(other);

  EXPECT_TRUE(first.Renew(kCtx, *lease, 30s));
  ASSERT_TRUE(first.Release(kCtx, *lease));
  EXPECT_FALSE(std::filesystem::exists(first.LockPath("s1")));
  EXPECT_TRUE(base::Is(first.Renew(kCtx, *lease, 30s).error(), env::kErrRunLeaseLost));
  EXPECT_TRUE(first.Release(kCtx, *lease));  // a second release is no error
  auto again = second.Acquire(kCtx, "s1", "run-b", 30s);
  ASSERT_TRUE(again) << again.error().What();
}

TEST(RunLease, RefusesSessionIdsThatAreNotPlainNames) {
  TempDir dir;
  FileRunCoordinator c(dir / "sessions");
  // The length 3 keeps the NUL inside the last id; without it the string would end at "a", a plain
  // name.
  const std::vector<std::string> ids = {"", ".", "..", "../x", "a/b", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    EXPECT_FALSE(c.Acquire(kCtx, id, "", 30s)) << id;
  }
  // From the sessions folder the id "../x" would lead to x.lock in the folder above, so its
  // absence shows that nothing was created there.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.lock"));
}

TEST(RunLease, HolderTextIsReadWithCare) {
  // Malformed text gives nullopt, not a wrong pid. 1e300 and the twenty-digit number do not fit a
  // pid_t, and 20000 open brackets could exhaust the stack of a parser that recursed without a
  // limit.
  struct Case {
    std::string text;
    std::optional<pid_t> want;
  } cases[] = {
      {R"({"owner_id":"x","pid":42})"
       "\n",
       42},
      {"", std::nullopt},
      {"{\"pid\":", std::nullopt},
      {R"({"pid":-1})", std::nullopt},
      {R"({"pid":1e300})", std::nullopt},
      {R"({"pid":99999999999999999999})", std::nullopt},
      {R"({"pid":"42"})", std::nullopt},
      {R"([42])", std::nullopt},
      {std::string(20000, '['), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileRunCoordinator::HolderPID(c.text), c.want) << c.text.substr(0, 40);
  }
}

// The lease's descriptor is not passed to the commands a run starts, so a
// command left running cannot keep the session locked.
TEST(RunLease, CommandsDoNotInheritTheLease) {
  TempDir dir;
  FileRunCoordinator c(dir / "sessions");
  ASSERT_TRUE(c.Acquire(kCtx, "s", "", 30s));
  // ls lists its own descriptors with the files they lead to, so an inherited lease would show the
  // lock path.
  const std::string cmd = "ls -l /proc/self/fd/ 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string listing;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) listing.append(buf, n);
  ::pclose(p);
  EXPECT_THAT(listing, ::testing::Not(HasSubstr(c.LockPath("s"))));
}

// Holds the lease of session ZEDOD_SESSION in ZEDOD_DIR until killed.
TEST(RunLeaseHelper, DISABLED_Hold) {
  if (!testing::IsHelper()) GTEST_SKIP();
  FileRunCoordinator c(std::getenv("ZEDOD_DIR"));
  ASSERT_TRUE(c.Acquire(kCtx, std::getenv("ZEDOD_SESSION"), "helper", 30s));
  for (;;) std::this_thread::sleep_for(1s);
}

// Another process's lease is refused with its process id; when that
// process dies, however it dies, the lease is free again.
TEST(RunLease, AnotherProcessHoldsTheLeaseUntilItDies) {
  TempDir dir;
  FileRunCoordinator c(dir / "sessions");
  auto helper = testing::StartHelper("RunLeaseHelper.DISABLED_Hold",
                                     {"ZEDOD_DIR=" + (dir / "sessions"), "ZEDOD_SESSION=s"});
  const auto until = std::chrono::steady_clock::now() + 60s;
  // An unfinished lock file gives nullopt, which differs from every pid, so the loop goes on until
  // the helper's id can be read.
  while (FileRunCoordinator::HolderPID(Slurp(c.LockPath("s"))) != helper.pid) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the helper never took the lease";
    std::this_thread::sleep_for(5ms);
  }
  auto refused = c.Acquire(kCtx, "s", "", 30s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "session s is in use by another zedod run (pid " + std::to_string(helper.pid) + ")");

  ::kill(helper.pid, SIGKILL);
  // kill can return before the helper is gone, and its lock is free only once its descriptors are
  // closed.
  testing::WaitHelper(helper);
  auto taken = c.Acquire(kCtx, "s", "", 30s);
  ASSERT_TRUE(taken) << taken.error().What();
  // The killed helper could not remove its lock file, so the new holder must have replaced the old
  // pid.
  EXPECT_EQ(FileRunCoordinator::HolderPID(Slurp(c.LockPath("s"))), ::getpid());
}

}  // namespace
}  // namespace zedod::cli::localenv
