/*
 * Joins an event's parts into one property map and keeps waiting events in a bounded list that
 * counts its losses. A full list gives up its front event on Push, Drain takes the whole list in
 * one step, and AddDropped adds losses that happened elsewhere to the same count.
 */
#include "cli/analytics/queue.h"

#include <utility>

namespace zedod::cli::analytics {

base::json::Json EventProperties(Event&& event) {
  base::json::Json props = base::json::Json::object();
  auto& fields = props.get_ref<base::json::Json::object_t&>();
  fields.emplace("event_id", std::move(event.id));
  fields.emplace("event_time", std::move(event.time));
  fields.emplace("event_name", std::move(event.name));
  if (event.shared && event.shared->is_object()) {
    for (const auto& [key, value] : event.shared->get_ref<const base::json::Json::object_t&>()) {
      // Unlike emplace, this overwrites, so a shared "event_name" would replace the one set above.
      fields.insert_or_assign(key, value);
    }
  }
  if (event.own.is_object()) {
    for (auto& [key, value] : event.own.get_ref<base::json::Json::object_t&>()) {
      fields.insert_or_assign(key, std::move(value));
    }
  }
  return props;
}

void EventQueue::Push(Event event) {
  Event displaced;
  {
    std::lock_guard lock(mu_);
    if (events_.size() >= kQueueCapacity) {
      displaced = std::move(events_.front());
      events_.pop_front();
      ++dropped_;
    }
    events_.push_back(std::move(event));
  }
}

std::vector<Event> EventQueue::Drain() {
  std::deque<Event> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping takes the same short time for 1 event or 200; the moves into the vector run after
    // the lock is released.
    taken.swap(events_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

EventQueue::Stats EventQueue::GetStats() const {
  std::lock_guard lock(mu_);
  return {events_.size(), dropped_};
}

void EventQueue::AddDropped(int64_t n) {
  if (n <= 0) return;
  std::lock_guard lock(mu_);
  dropped_ += n;
}

}  // namespace zedod::cli::analytics
