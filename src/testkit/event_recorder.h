// EventRecorder<Event>: a thread-safe list of whatever an event callback
// receives, for tests. Hand Callback() to the code under test (the recorder
// must outlive it), then read Events() or wait for a number of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace zedod::testkit {

template <class Event>
class EventRecorder {
 public:
  void Record(Event event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    added_.notify_all();
  }

  // A callable that records each event it is called with.
  auto Callback() {
    return [this](const Event& event) { Record(event); };
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }

  // Waits until at least `n` events were recorded; false when `timeout` passed first.
  bool WaitForSize(std::size_t n, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return added_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<Event> events_;
};

}  // namespace zedod::testkit
