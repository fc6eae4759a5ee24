// Periodic wake-ups for background loops (the telemetry upload loops), behind
// a seam so that tests fire each tick themselves instead of sleeping.
//
// The loop thread calls Wait() over and over; whoever owns the loop calls
// Stop() to end it. Like a Go ticker, a tick that falls due while the loop is
// busy is remembered (one at most) and the rest are skipped.
//
// THREAD-SAFETY: Wait() belongs to one thread at a time; Stop() and the
// manual ticker's Tick() and WaitIdle() may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zedod::base {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Blocks until the next tick (true) or until Stop() (false). After Stop()
  // every call returns false at once, even with a tick remembered.
  virtual bool Wait() = 0;
  // Ends the current and every later Wait(). Idempotent.
  virtual void Stop() = 0;
};

// Ticks every `interval` of the steady clock, the first one `interval` after
// construction. Sleeps between ticks: no other wake-ups.
class IntervalTicker final : public Ticker {
 public:
  explicit IntervalTicker(std::chrono::nanoseconds interval);
  bool Wait() override;
  void Stop() override;

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;  // guards next_ and stopped_
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point next_;
  bool stopped_ = false;
};

// Ticks only when told to. For tests.
class ManualTicker final : public Ticker {
 public:
  bool Wait() override;
  void Stop() override;

  // Makes the next (or the current) Wait() return true; ticks that come
  // while one is pending are skipped, as for a busy loop.
  void Tick();
  // Waits until no tick is pending and the loop is blocked in Wait() again,
  // so everything an earlier tick started has finished; false when `timeout`
  // passes first or the ticker is stopped.
  bool WaitIdle(std::chrono::milliseconds timeout);
  // How many ticks Wait() has handed out.
  int64_t Delivered();

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool pending_ = false;
  bool waiting_ = false;  // a Wait() is blocked with nothing pending
  bool stopped_ = false;
  int64_t delivered_ = 0;
};

}  // namespace zedod::base
