#include "base/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace zedod::base {
namespace {

using namespace std::chrono_literals;

TEST(CallGate, CloseWaitsForTheCallsInsideAndKeepsLaterOnesOut) {
  CallGate gate;
  CallGate::Pass outer = gate.Enter();
  ASSERT_TRUE(outer);
  CallGate::Pass inner = gate.Enter();  // a call made from inside another
  ASSERT_TRUE(inner);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.Close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "Close returned while two calls were inside";
  inner = CallGate::Pass();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed) << "Close returned while a call was inside";
  outer = CallGate::Pass();
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(gate.Enter());
  gate.Close();  // again: nothing inside, returns at once
}

// Threads calling as fast as they go while the gate closes: once Close has
// returned, no call is inside the object, and none gets in.
TEST(CallGate, NoCallIsInsideOnceCloseReturns) {
  for (int round = 0; round < 20; ++round) {
    CallGate gate;
    std::atomic<int> inside{0};
    std::atomic<bool> after_close{false};
    std::atomic<int> late{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (;;) {
          CallGate::Pass pass = gate.Enter();
          if (!pass) return;
          ++inside;
          if (after_close) ++late;
          std::this_thread::yield();
          --inside;
        }
      });
    }
    std::this_thread::sleep_for(2ms);
    gate.Close();
    after_close = true;
    EXPECT_EQ(inside.load(), 0);
    for (auto& c : callers) c.join();
    EXPECT_EQ(late.load(), 0);
  }
}

TEST(CallGate, AMovedPassLeavesOnce) {
  CallGate gate;
  CallGate::Pass a = gate.Enter();
  CallGate::Pass b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): a moved pass is empty
  ASSERT_TRUE(b);
  auto closing = std::async(std::launch::async, [&] { gate.Close(); });
  EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout);
  b = CallGate::Pass();
  EXPECT_EQ(closing.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace zedod::base
