// StreamTasks: the threads of a model client's streaming calls, each running
// until its stream is done. Finished threads are joined when the next one
// starts; destruction cancels every running task and joins it.
//
// THREAD-SAFETY: Start may be called from any thread; the tasks must not
// call back into their StreamTasks.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace zedod::cli::llm::ziruva {

class StreamTasks {
 public:
  StreamTasks() = default;
  StreamTasks(const StreamTasks&) = delete;
  StreamTasks& operator=(const StreamTasks&) = delete;
  ~StreamTasks();

  // Runs `task` on a thread of its own; `cancel` ends the task's context.
  void Start(base::CancelFunc cancel, std::function<void()> task);

  // Tasks not yet joined (for tests).
  std::size_t Size() const;

 private:
  struct Task {
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  mutable std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace zedod::cli::llm::ziruva
