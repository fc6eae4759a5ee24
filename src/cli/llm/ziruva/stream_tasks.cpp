#include "cli/llm/ziruva/stream_tasks.h"

#include <utility>

namespace zedod::cli::llm::ziruva {

StreamTasks::~StreamTasks() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.cancel();
  // The jthreads join as the list goes.
}

void StreamTasks::Start(base::CancelFunc cancel, std::function<void()> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load(std::memory_order_acquire)) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{.cancel = std::move(cancel),
                          .done = done,
                          .thread = std::jthread([task = std::move(task), done] {
                            task();
                            done->store(true, std::memory_order_release);
                          })});
  }
  // Finished threads have returned from their task: releasing their
  // contexts and joining them takes no time.
  for (Task& t : finished) t.cancel();
}

std::size_t StreamTasks::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace zedod::cli::llm::ziruva
