/*
 * Runs submitted tasks in submission order on threads started on demand, with the queue, idle
 * count and stop flag shared under one mutex. Each thread sleeps in Loop until there is a task or
 * a stop, and Stop ends them all for good.
 */
#include "platform/termui/worker_pool.h"

namespace zedod::platform::termui {

WorkerPool::WorkerPool(int max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  tasks_.push_back(std::move(task));
  if (idle_ == 0 && static_cast<int>(threads_.size()) < max_threads_) {
    threads_.emplace_back([this](std::stop_token st) { Loop(st); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks_.clear();
    // The join must happen without mu_: a worker needs the lock to leave its wait and see the
    // stop.
    threads.swap(threads_);
  }
  for (std::jthread& t : threads) t.request_stop();
  cv_.notify_all();
  threads.clear();  // joins
}

void WorkerPool::Loop(std::stop_token stop) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, stop, [this] { return !tasks_.empty() || stopped_; });
      --idle_;
      if (stopped_ || stop.stop_requested()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace zedod::platform::termui
