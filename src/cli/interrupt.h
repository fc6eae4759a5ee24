// Interrupt handling of a session: the first SIGINT cancels the process
// context, the second ends the process at once with status 130.
//
// The process entry makes one watcher for a session, on the main thread; the
// watcher owns the thread that turns the first signal into the cancellation
// and joins it when destroyed. The signal handler itself only counts and
// writes one byte to a pipe, and ends the process on the second signal, so a
// stuck main thread cannot delay that end.
#pragma once

#include <functional>
#include <thread>

namespace zedod::cli {

class InterruptWatcher {
 public:
  // Installs the SIGINT handler; `on_first` runs on the watcher's thread.
  explicit InterruptWatcher(std::function<void()> on_first);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

 private:
  int read_fd_ = -1;
  int stop_fd_ = -1;  // written on destruction to end the thread
  std::jthread thread_;
};

}  // namespace zedod::cli
