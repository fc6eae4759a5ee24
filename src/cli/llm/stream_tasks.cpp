#include "cli/llm/stream_tasks.h"

#include <utility>

namespace zedod::cli::llm {

StreamTasks::~StreamTasks() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.cancel();
  // The jthreads join as the list goes.
}

void StreamTasks::Start(base::Context ctx, base::CancelFunc cancel,
                        std::move_only_function<void(const base::Context&)> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> done;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->finished->load()) done.splice(done.end(), tasks_, it);
    it = next;
  }
  tasks_.push_back(Task{.cancel = cancel,
                        .finished = finished,
                        .thread = std::jthread([ctx = std::move(ctx), cancel, finished,
                                                task = std::move(task)]() mutable {
                          task(ctx);
                          cancel();
                          finished->store(true);
                        })});
  // Their tasks have returned, so these joins wait only for the threads to exit.
  for (Task& t : done) t.thread.join();
}

}  // namespace zedod::cli::llm
