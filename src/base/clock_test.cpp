/*
 * Checks that the shared real clock tracks the system clocks and that a fake clock moves only
 * through Advance and Set.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zedod::base {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, RealClockFollowsTheSystem) {
  const Clock& clock = SystemClock();
  const auto before = std::chrono::system_clock::now();
  const auto now = clock.Now();
  // The reading is bracketed by two direct ones, so this holds as long as the wall clock is not
  // set back in between.
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
  const auto s1 = clock.SteadyNow();
  EXPECT_LE(s1, clock.SteadyNow());
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  const auto start = std::chrono::system_clock::time_point(1136214245s);
  FakeClock clock(start);
  const Clock& as_clock = clock;
  const auto steady = as_clock.SteadyNow();
  EXPECT_EQ(as_clock.Now(), start);
  EXPECT_EQ(as_clock.Now(), start);

  clock.Advance(90s);
  // Advance takes nanoseconds, so 90s converts without loss.
  EXPECT_EQ(as_clock.Now(), start + 90s);
  EXPECT_EQ(as_clock.SteadyNow(), steady + 90s);

  // Setting the wall clock, even backwards, leaves the steady clock alone.
  clock.Set(start - 1h);
  EXPECT_EQ(as_clock.Now(), start - 1h);
  EXPECT_EQ(as_clock.SteadyNow(), steady + 90s);
}

}  // namespace
}  // namespace zedod::base
