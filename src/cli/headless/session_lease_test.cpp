// The run's hold on its session: refused at once, or waited for when the run
// continues the latest session.
#include "cli/headless/session_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "cli/localenv/run_lease.h"

namespace zedod::cli::headless {
namespace {

using namespace std::chrono_literals;

// Two coordinators over one temporary directory play two runs that compete for the same session.
// The pipe takes the place of standard error, so a test can wait for the notice.
struct LeaseFixture {
  std::string dir;
  int notice_r = -1, notice_w = -1;
  std::shared_ptr<localenv::FileRunCoordinator> holder, taker;

  LeaseFixture() {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "lease-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable string and not a
    // constant.
    dir = ::mkdtemp(tmpl.data());
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    notice_r = fds[0], notice_w = fds[1];
    holder = std::make_shared<localenv::FileRunCoordinator>(dir);
    taker = std::make_shared<localenv::FileRunCoordinator>(dir);
  }
  ~LeaseFixture() {
    ::close(notice_r);
    ::close(notice_w);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
  }
  // The notice line, once it is written (bounded wait).
  std::string Notice() {
    pollfd p{notice_r, POLLIN, 0};
    // Gives up after 60 seconds with an empty string, so a missing notice fails the test instead
    // of hanging it.
    if (::poll(&p, 1, 60'000) != 1) return "";
    char buf[512];
    ssize_t n = ::read(notice_r, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  std::string Held() const {
    // Both coordinators live in the test process, so the holder's pid in the message is this
    // process's own.
    return "session s is in use by another zedod run (pid " + std::to_string(::getpid()) + ")";
  }
};

TEST(SessionLease, RefusedAtOnceWithoutWaiting) {
  LeaseFixture f;
  auto held = f.holder->Acquire(base::Context::Background(), "s", "a", 0s);
  ASSERT_TRUE(held);
  auto refused =
      TakeSessionLease(base::Context::Background(), f.taker, "s", false, f.notice_w, 1ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), f.Held());
  pollfd p{f.notice_r, POLLIN, 0};
  // A zero timeout only looks: the call above has already returned, so any notice would be in the
  // pipe by now.
  EXPECT_EQ(::poll(&p, 1, 0), 0);  // nothing said about waiting
}

TEST(SessionLease, WaitsOnceToldUntilTheHolderLetsGo) {
  LeaseFixture f;
  auto held = f.holder->Acquire(base::Context::Background(), "s", "a", 0s);
  ASSERT_TRUE(held);
  // Lets go only after reading the notice, so the taker is sure to have met a held session first.
  std::jthread releaser([&] {
    EXPECT_EQ(f.Notice(), f.Held() + "; waiting for it to finish\n");
    (void)f.holder->Release(base::Context::Background(), *held);
  });
  auto lease = TakeSessionLease(base::Context::Background(), f.taker, "s", true, f.notice_w, 5ms);
  ASSERT_TRUE(lease) << lease.error().What();
  EXPECT_TRUE(lease->held());
  releaser.join();
  // Released when the run's hold goes.
  lease->Release();
  EXPECT_FALSE(lease->held());
  // Acquiring again through the other coordinator proves that the lock itself was freed, not just
  // the flag in the holder.
  EXPECT_TRUE(f.holder->Acquire(base::Context::Background(), "s", "a", 0s));
}

TEST(SessionLease, CancellingTheRunEndsTheWait) {
  LeaseFixture f;
  // The returned lease is dropped at once, but the session stays held, because only a Release call
  // on the coordinator gives it up.
  ASSERT_TRUE(f.holder->Acquire(base::Context::Background(), "s", "a", 0s));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_FALSE(f.Notice().empty());
    cancel();
  });
  // The 10-second poll makes it likely that the cancel arrives during the sleep, so the error
  // comes from the interrupted wait and not from another attempt.
  auto lease = TakeSessionLease(ctx, f.taker, "s", true, f.notice_w, 10s);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().What(), "wait for session s: context canceled");
}

}  // namespace
}  // namespace zedod::cli::headless
