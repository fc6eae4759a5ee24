/*
 * Reads time from the system clocks for RealClock and from two stored time points for FakeClock,
 * whose mutex covers each read and change.
 */
#include "base/clock.h"

namespace zedod::base {

std::chrono::system_clock::time_point RealClock::Now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point RealClock::SteadyNow() const {
  return std::chrono::steady_clock::now();
}

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point now) : now_(now) {}

std::chrono::system_clock::time_point FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Set(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  now_ = now;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  // The casts truncate toward zero to each clock's own tick, so where a tick is coarser than a
  // nanosecond, a small enough step leaves that clock unmoved.
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

}  // namespace zedod::base
