// The tracker's bounded event queue: the newest 200 events wait for the next
// upload, the oldest give way to new ones and are counted as dropped.
//
// THREAD-SAFETY: every member may be called from any thread; one lock guards
// the events and the count, held only for the list operation (a displaced
// event is freed after it is released).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"

namespace zedod::cli::analytics {

inline constexpr std::size_t kQueueCapacity = 200;

// One tracked event, kept in parts so that Track builds little: its
// properties are, in this order (a later key replacing an earlier one),
// "event_id", "event_time" and "event_name", then the tracker's fixed
// properties and super properties as they were when it was tracked
// (`shared`, a map shared by every event until the super properties change),
// then the call's own (`own`), all sanitised already. EventProperties joins
// them.
struct Event {
  std::string id;
  std::string time;
  std::string name;
  std::shared_ptr<const base::json::Json> shared;
  base::json::Json own = base::json::Json::object();
};

// The event's properties as one map.
base::json::Json EventProperties(Event&& event);

class EventQueue {
 public:
  struct Stats {
    std::size_t queued = 0;
    int64_t dropped = 0;
  };

  // Appends `event`; when 200 are queued the oldest is removed first and
  // counted as dropped.
  void Push(Event event);
  // Every queued event, oldest first, leaving the queue empty.
  std::vector<Event> Drain();
  Stats GetStats() const;
  // Adds `n` to the dropped count when it is positive.
  void AddDropped(int64_t n);

 private:
  mutable std::mutex mu_;  // guards events_ and dropped_
  std::deque<Event> events_;
  int64_t dropped_ = 0;
};

}  // namespace zedod::cli::analytics
