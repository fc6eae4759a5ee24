// The tracker's bounded event queue: the newest 200 events wait for the next
// upload, the oldest give way to new ones and are counted as dropped.
//
// THREAD-SAFETY: every member may be called from any thread; one lock guards
// the events and the count, held only for the list operation (a displaced
// event is freed after it is released).
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "base/json.h"

namespace zedod::cli::analytics {

inline constexpr std::size_t kQueueCapacity = 200;

class EventQueue {
 public:
  struct Stats {
    std::size_t queued = 0;
    int64_t dropped = 0;
  };

  // Appends `event`; when 200 are queued the oldest is removed first and
  // counted as dropped.
  void Push(base::json::Json event);
  // Every queued event, oldest first, leaving the queue empty.
  std::vector<base::json::Json> Drain();
  Stats GetStats() const;
  // Adds `n` to the dropped count when it is positive.
  void AddDropped(int64_t n);

 private:
  mutable std::mutex mu_;  // guards events_ and dropped_
  std::deque<base::json::Json> events_;
  int64_t dropped_ = 0;
};

}  // namespace zedod::cli::analytics
