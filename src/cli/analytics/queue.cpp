#include "cli/analytics/queue.h"

#include <utility>

namespace zedod::cli::analytics {

void EventQueue::Push(base::json::Json event) {
  base::json::Json displaced;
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

std::vector<base::json::Json> EventQueue::Drain() {
  std::deque<base::json::Json> taken;
  {
    std::lock_guard lock(mu_);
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
