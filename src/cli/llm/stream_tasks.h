// StreamTasks: the threads that fill the event streams of a model client's
// streaming calls.
//
// A client owns one StreamTasks and starts one task per streaming call, after
// the response head has arrived; the task reads the body, sends events and
// closes the stream. Each task runs under the call's own cancellable context,
// which the task cancels when it ends (releasing the transfer) and which the
// destructor cancels for every task still running before joining them all, so
// no task outlives its client. Finished threads are joined when the next task
// starts.
//
// THREAD-SAFETY: Start may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace zedod::cli::llm {

class StreamTasks {
 public:
  StreamTasks() = default;
  StreamTasks(const StreamTasks&) = delete;
  StreamTasks& operator=(const StreamTasks&) = delete;
  // Cancels every running task's context and joins every thread.
  ~StreamTasks();

  // Runs `task(ctx)` on a thread of its own; `cancel` (the cancel function of
  // `ctx`) is called when the task returns and when the owner is destroyed.
  void Start(base::Context ctx, base::CancelFunc cancel,
             std::move_only_function<void(const base::Context&)> task);

 private:
  struct Task {
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };

  std::mutex mu_;          // guards tasks_
  std::list<Task> tasks_;  // running and finished, not yet joined
};

}  // namespace zedod::cli::llm
