/*
 * Runs the tickers against real loop threads, using WaitIdle rather than sleeps to learn when a
 * manual tick has been handled.
 */
#include "base/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zedod::base {
namespace {

constexpr auto kBound = std::chrono::seconds(30);

TEST(ManualTickerTest, DeliversTicksAndRemembersOneWhileBusy) {
  ManualTicker ticker;
  std::atomic<int> handled{0};
  std::jthread loop([&] {
    while (ticker.Wait()) handled.fetch_add(1);
  });
  ASSERT_TRUE(ticker.WaitIdle(kBound));
  ticker.Tick();
  ASSERT_TRUE(ticker.WaitIdle(kBound));
  EXPECT_EQ(handled.load(), 1);

  // Three ticks before the loop runs again: one is remembered, two are skipped.
  ticker.Tick();
  ticker.Tick();
  ticker.Tick();
  ASSERT_TRUE(ticker.WaitIdle(kBound));
  // One tick was handled before; the three new ones add one if they merge and up to three if the
  // loop keeps pace.
  EXPECT_LE(handled.load(), 4);
  EXPECT_GE(handled.load(), 2);

  ticker.Stop();
  loop.join();
  // Wait belongs to one thread at a time, so this call has to follow the join.
  EXPECT_FALSE(ticker.Wait());
  EXPECT_FALSE(ticker.WaitIdle(std::chrono::milliseconds(1)));
}

TEST(ManualTickerTest, StopWinsOverAPendingTick) {
  ManualTicker ticker;
  ticker.Tick();
  ticker.Stop();
  EXPECT_FALSE(ticker.Wait());
  // A tick dropped because of the stop is not counted as handed out.
  EXPECT_EQ(ticker.Delivered(), 0);
}

TEST(IntervalTickerTest, TicksAndStopsAWaitingLoop) {
  IntervalTicker fast(std::chrono::microseconds(100));
  EXPECT_TRUE(fast.Wait());
  EXPECT_TRUE(fast.Wait());

  // A long interval: only Stop() can end the wait.
  IntervalTicker slow(std::chrono::hours(1));
  std::atomic<bool> ended{false};
  std::jthread loop([&] {
    while (slow.Wait()) {
    }
    ended = true;
  });
  // This may run before the loop first calls Wait or while it sleeps there; either way Wait
  // returns false.
  slow.Stop();
  loop.join();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(slow.Wait());
}

}  // namespace
}  // namespace zedod::base
