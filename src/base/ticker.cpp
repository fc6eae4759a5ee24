/*
 * Blocks a loop thread until a tick is due or Stop is called, with ticks coming from the steady
 * clock or from Tick. Stop and Tick change the state under the mutex and notify afterwards. Each
 * wait tests the state again on waking, so a spurious wake-up is not taken for a tick.
 */
#include "base/ticker.h"

namespace zedod::base {

IntervalTicker::IntervalTicker(std::chrono::nanoseconds interval)
    : interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval)),
      next_(std::chrono::steady_clock::now() + interval_) {}

bool IntervalTicker::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
      // One tick is due (the loop may have been busy past several): hand it
      // out and move to the first tick still in the future.
      if (interval_.count() <= 0) return true;
      // With an interval of 10, next_ at 100 and now at 125, this adds (2 + 1) * 10 and gives 130.
      next_ += ((now - next_) / interval_ + 1) * interval_;
      return true;
    }
    cv_.wait_until(lock, next_);
  }
}

void IntervalTicker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool ManualTicker::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopped_) {
      waiting_ = false;
      cv_.notify_all();
      return false;
    }
    if (pending_) {
      pending_ = false;
      waiting_ = false;
      ++delivered_;
      cv_.notify_all();
      return true;
    }
    waiting_ = true;
    // WaitIdle sleeps on the same condition variable and needs this signal to notice that waiting_
    // has changed.
    cv_.notify_all();
    cv_.wait(lock);
  }
}

void ManualTicker::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void ManualTicker::Tick() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    waiting_ = false;
  }
  cv_.notify_all();
}

bool ManualTicker::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A stop ends the wait early, and the last test then turns the result into false.
  return cv_.wait_for(lock, timeout, [&] { return stopped_ || (!pending_ && waiting_); }) &&
         !stopped_;
}

int64_t ManualTicker::Delivered() {
  std::lock_guard lock(mu_);
  return delivered_;
}

}  // namespace zedod::base
