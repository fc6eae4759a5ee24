// A bounded pool of worker threads for the program's commands: threads are
// started as work arrives, up to a limit; work beyond it waits in order.
//
// Submit is thread-safe. Stop (and the destructor) drops work not yet
// started and joins every thread, waiting for running work to finish.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zedod::platform::termui {

class WorkerPool {
 public:
  explicit WorkerPool(int max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; false after Stop.
  bool Submit(std::function<void()> task);
  void Stop();

 private:
  void Loop(std::stop_token stop);

  const int max_threads_;
  std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace zedod::platform::termui
