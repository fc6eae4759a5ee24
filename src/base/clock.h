// An injectable source of the current time, so that code that reads the time
// can be tested with a clock the test controls.
#pragma once

#include <chrono>
#include <mutex>

namespace zedod::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for timestamps.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic time, for measuring intervals and deadlines.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// The system's clocks.
class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
};

// One RealClock shared by the whole process, for callers given no clock.
const Clock& SystemClock();

// A clock that stands still until the test moves it. Safe to use from
// several threads.
class FakeClock final : public Clock {
 public:
  // Starts at `now`, with the steady clock at its epoch.
  explicit FakeClock(std::chrono::system_clock::time_point now = {});

  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;

  // Sets the wall-clock time; the steady clock does not move.
  void Set(std::chrono::system_clock::time_point now);
  // Moves both clocks forward by `d`.
  void Advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace zedod::base
