/*
 * Exercises contexts through their public functions: how an end and its cause spread down the
 * tree, how deadlines combine, how values are found, and how callbacks and descriptors report the
 * end. Most tests cancel on their own thread, where the effects are complete when the cancel
 * function returns. Those that involve the timer or a helper thread wait with generous limits
 * instead of expecting exact times. The last test races cancellation against registration and
 * checks only what holds under any interleaving.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zedod::base {
namespace {

using namespace std::chrono_literals;

// Generous bounds for a loaded CI machine: "promptly" means well under these.
constexpr auto kLong = 30s;
// Must stay below kLong: a sleep that ignored its cancellation would last 30s and miss this 10s
// bound.
constexpr auto kWakeBound = 10s;

// A zero timeout makes poll return at once, and the descriptor is not read, so checking it does
// not change its state.
bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is 8 characters long, so for "Threads:\t7" the rest is "\t7", and stoi skips the
    // tab and gives 7.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Cause().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(Readable(bg.CancelFd()));
  CancelRegistration reg = bg.OnCancel([] { FAIL() << "background never ends"; });
  // Nothing was registered, so the handle is empty and there is no callback to remove.
  EXPECT_FALSE(reg.Stop());
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The value node shares the child's cancel state, so the grandchild is linked directly under
  // that state and must still end with it.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, ContextKey<int>{}, 1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Err()->What(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  // Its state is already done, so the call returns before touching the stored error.
  cancel_parent();  // a second call changes nothing
  cancel_grandchild();
  cancel_sibling();
  EXPECT_TRUE(Is(*sibling.Err(), kCanceled));
}

TEST(ContextTest, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  // The parent ends before the child exists, so the child cannot be reached through the parent's
  // list and has to copy the outcome when it is attached.
  cancel(Error("shutdown"));
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), kCanceled));
  EXPECT_EQ(child.Cause()->What(), "shutdown");
  cancel_child();
}

TEST(ContextTest, Causes) {
  struct Case {
    const char* name;
    std::optional<Error> given;
    const char* want_cause;
  };
  const Case cases[] = {
      {"no cause", std::nullopt, "context canceled"},
      {"own cause", Error("user pressed escape"), "user pressed escape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancelCause(Context::Background());
    auto [child, cancel_child] = WithCancel(ctx);
    EXPECT_FALSE(ctx.Cause().has_value());
    cancel(c.given);
    // The child was given no cause of its own; it must report the parent's.
    for (const Context& x : {ctx, child}) {
      ASSERT_TRUE(x.Err().has_value());
      EXPECT_TRUE(Is(*x.Err(), kCanceled));
      EXPECT_EQ(x.Cause()->What(), c.want_cause);
    }
    cancel(Error("later"));  // the first cause stays
    EXPECT_EQ(ctx.Cause()->What(), c.want_cause);
    cancel_child();
  }
}

TEST(ContextTest, DeadlineFires) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  // The child was made without a deadline and takes over its parent's.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
  // Waiting on the child also covers the parent, which records its own error before it passes the
  // end on.
  EXPECT_TRUE(child.WaitFor(kLong));
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->What(), "context deadline exceeded");
  EXPECT_TRUE(Is(*ctx.Cause(), kDeadlineExceeded));
  EXPECT_TRUE(Is(*child.Err(), kDeadlineExceeded));
  // The timer takes an entry only once its time has been reached, so a context cannot end early by
  // this clock.
  EXPECT_GE(Context::Clock::now(), *ctx.Deadline());
  cancel();
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));  // cancelling afterwards changes nothing
  cancel_child();
}

TEST(ContextTest, DeadlineRules) {
  const auto now = Context::Clock::now();
  auto [outer, cancel_outer] = WithDeadline(Context::Background(), now + 1h);
  // A later deadline under an earlier one keeps the earlier.
  auto [inner, cancel_inner] = WithDeadline(outer, now + 2h);
  // One hour is earlier than two, so the inner context gets no timer and only inherits the outer
  // deadline.
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  // An earlier one wins.
  auto [tight, cancel_tight] = WithDeadline(outer, now + 1min);
  EXPECT_EQ(tight.Deadline(), now + 1min);
  // A deadline in the past ends the context at once.
  auto [past, cancel_past] = WithDeadline(outer, now - 1s);
  // No waiting is needed: WithDeadline itself ends the context when the time has already passed.
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(Is(*past.Err(), kDeadlineExceeded));
  EXPECT_FALSE(outer.Done());
  // Cancelling before the deadline reports a cancellation.
  cancel_tight();
  EXPECT_TRUE(Is(*tight.Err(), kCanceled));
  for (auto* f : {&cancel_outer, &cancel_inner, &cancel_past}) (*f)();
}

TEST(ContextTest, DeadlinesShareOneTimerThread) {
  // Start the timer service, then check that many more deadlines add no threads.
  auto [first, cancel_first] = WithTimeout(Context::Background(), 1h);
  // Counted after the first deadline, so that the timer thread is already part of the baseline.
  const int before = ThreadCount();
  std::vector<CancelFunc> cancels;
  std::vector<Context> contexts;
  for (int i = 0; i < 200; ++i) {
    // Timeouts cycle through 0 to 19 ms, ten contexts for each. Those with 0 ms have ended by the
    // time they are returned and never enter the queue.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(i % 20));
    contexts.push_back(ctx);
    cancels.push_back(cancel);
  }
  EXPECT_EQ(ThreadCount(), before);
  for (const Context& ctx : contexts) {
    ASSERT_TRUE(ctx.WaitFor(kLong));
    EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
  }
  for (auto& c : cancels) c();
  cancel_first();
}

TEST(ContextTest, ValuesThroughChildrenAndWithoutCancel) {
  // Keys are compared by address, so they are static objects that outlive each lookup; kName and
  // kOther differ although their type is the same.
  static constexpr ContextKey<std::string> kName;
  static constexpr ContextKey<std::string> kOther;
  static constexpr ContextKey<int> kCount;

  auto [parent, cancel] = WithTimeout(Context::Background(), 1h);
  Context valued = WithValue(WithValue(parent, kName, std::string("outer")), kCount, 7);
  auto [child, cancel_child] = WithCancel(valued);
  Context shadowed = WithValue(child, kName, std::string("inner"));

  ASSERT_NE(child.Value(kName), nullptr);
  EXPECT_EQ(*child.Value(kName), "outer");
  EXPECT_EQ(*child.Value(kCount), 7);
  EXPECT_EQ(*shadowed.Value(kName), "inner");
  // The inner value lives in a node further down, and lookup only walks up.
  EXPECT_EQ(*valued.Value(kName), "outer");
  EXPECT_EQ(child.Value(kOther), nullptr);  // same type, different key
  EXPECT_EQ(parent.Value(kName), nullptr);

  Context detached = WithoutCancel(shadowed);
  EXPECT_EQ(*detached.Value(kName), "inner");
  EXPECT_EQ(*detached.Value(kCount), 7);
  EXPECT_FALSE(detached.Deadline().has_value());

  cancel();
  EXPECT_TRUE(shadowed.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err().has_value());
  // A detached context has no cancel state to link to, so this child starts a new cancellation
  // tree but still finds the values above it.
  auto [under, cancel_under] = WithCancel(detached);
  EXPECT_FALSE(under.Done());
  EXPECT_EQ(*under.Value(kCount), 7);
  cancel_under();
  EXPECT_FALSE(detached.Done());
  cancel_child();
}

TEST(ContextTest, OnCancelRunsOnceInOrder) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<int> order;
  CancelRegistration a = ctx.OnCancel([&] { order.push_back(1); });
  CancelRegistration b = ctx.OnCancel([&] { order.push_back(2); });
  CancelRegistration stopped = ctx.OnCancel([&] { order.push_back(99); });
  CancelRegistration c = ctx.OnCancel([&] { order.push_back(3); });
  // Stopped while pending, so 99 must be missing from the order below.
  EXPECT_TRUE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(a.Stop());  // already ran

  // On an ended context the callback runs at once, on this thread.
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  CancelRegistration late = ctx.OnCancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
  // The callback ran inside OnCancel, which returned an empty registration.
  EXPECT_FALSE(late.Stop());
}

TEST(ContextTest, OnCancelFromDeadlineAndParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [timed, cancel_timed] = WithTimeout(parent, 20ms);
  std::atomic<int> fired{0};
  CancelRegistration on_timed = timed.OnCancel([&] { fired++; });
  ASSERT_TRUE(timed.WaitFor(kLong));
  // The callback runs on the timer thread right after the context ends.
  for (auto start = Context::Clock::now();
       fired.load() == 0 && Context::Clock::now() - start < kLong;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fired.load(), 1);

  auto [child, cancel_child] = WithCancel(parent);
  CancelRegistration on_child = child.OnCancel([&] { fired++; });
  cancel_parent();
  // Cancelling the parent runs the child's callback on this thread, so no waiting is needed. The
  // timed callback has already run and is not counted again.
  EXPECT_EQ(fired.load(), 2);
  cancel_timed();
  cancel_child();
}

TEST(ContextTest, StopWaitsForRunningCallbackOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::latch entered(1);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  CancelRegistration reg = ctx.OnCancel([&] {
    entered.count_down();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    finished = true;
  });
  std::jthread canceller([&] { cancel(); });
  // Makes sure the callback is running before Stop is called; a pending one would be removed and
  // Stop would return true.
  entered.wait();
  // Needs its own thread, because this one is blocked in Stop until the callback is released.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  EXPECT_FALSE(reg.Stop());
  // Holds because Stop returns only after the callback has finished, not merely because it was
  // released.
  EXPECT_TRUE(finished.load());
}

TEST(ContextTest, StopFromInsideCallbackDoesNotWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared before the assignment so that the callback can capture it by reference and stop the
  // very registration it belongs to.
  CancelRegistration reg;
  // Starts as true, so the false expected below also proves that the callback ran and that Stop
  // returned inside it.
  bool stop_result = true;
  reg = ctx.OnCancel([&] { stop_result = reg.Stop(); });
  cancel();
  EXPECT_FALSE(stop_result);
}

TEST(ContextTest, CancelFd) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const int fd = ctx.CancelFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ctx.CancelFd(), fd);
  EXPECT_FALSE(Readable(fd));

  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // Blocks for at most 30,000 ms; the result 1 means that the descriptor became ready, where a
  // timeout would give 0.
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLong).count())), 1);
  EXPECT_TRUE(Readable(fd));

  // A descriptor asked for after the end is readable at once, also on a child.
  auto [child, cancel_child] = WithCancel(ctx);
  // The child ended on creation, before it had a descriptor, so CancelFd has to signal the new one
  // itself.
  EXPECT_TRUE(Readable(child.CancelFd()));
  cancel_child();
}

TEST(ContextTest, SleepFor) {
  // Without a cancel state this is a plain sleep that ends in success.
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).has_value());

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = Context::Clock::now();
  Status slept = SleepFor(ctx, kLong);
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(Is(slept.error(), kCanceled));
  EXPECT_LT(Context::Clock::now() - start, kWakeBound);

  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 10ms);
  Status expired = SleepFor(timed, kLong);
  ASSERT_FALSE(expired.has_value());
  // The context's 10 ms deadline cuts the 30 s sleep short, and the error names the deadline
  // rather than a cancellation.
  EXPECT_TRUE(Is(expired.error(), kDeadlineExceeded));
  cancel_timed();
}

TEST(ContextTest, WaitForTimesOutWhileRunning) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx.WaitFor(5ms));
  // A zero timeout acts as a check that does not block: false while the context runs, true once it
  // has ended.
  EXPECT_FALSE(ctx.WaitFor(0ms));
  cancel();
  EXPECT_TRUE(ctx.WaitFor(0ms));
  ctx.Wait();
}

TEST(ContextTest, ConcurrentCancelAndRegister) {
  // Cancels race with children being made and callbacks being added and stopped.
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context::Background());
    std::atomic<int> ran{0};
    std::atomic<int> registered{0};
    // Counts the four workers and this thread, so that all five start together.
    std::latch start(5);
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        start.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          auto [child, cancel_child] = WithCancel(root);
          CancelRegistration reg = child.OnCancel([&] { ran++; });
          registered++;
          // The offset by `w` makes workers cancel in different rounds: worker 0 at i = 0, 3, 6
          // and worker 1 at i = 2, 5, 8. Children not cancelled here are left to the root or
          // dropped while running.
          if ((i + w) % 3 == 0) cancel_child();
          if (i % 5 == 0) reg.Stop();
          (void)child.CancelFd();
        }
      });
    }
    start.arrive_and_wait();
    cancel_root();
    // Destroying the jthreads joins them, so the counters are final when they are compared.
    workers.clear();
    EXPECT_TRUE(root.Done());
    // Only an upper bound holds: of the 200 callbacks registered per round, how many run before
    // being stopped depends on timing, but none may run twice.
    EXPECT_LE(ran.load(), registered.load());
  }
}

}  // namespace
}  // namespace zedod::base
