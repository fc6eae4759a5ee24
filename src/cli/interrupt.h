// Interrupt handling of a session. The first SIGINT, SIGTERM or SIGHUP
// cancels the process context, so the run ends through its own path: the
// running tool's process group is stopped, the final output or error record
// is written and the session log is complete. A second one of them ends the
// process at once with status 128 + its number (130 for SIGINT).
//
// The process entry makes one watcher for a session, on the main thread; the
// watcher owns the thread that turns the first signal into the cancellation
// and joins it when destroyed. The signal handler itself only records the
// signal and writes one byte to a pipe, and ends the process on the second
// signal, so a stuck main thread cannot delay that end.
#pragma once

#include <functional>
#include <thread>

namespace zedod::cli {

class InterruptWatcher {
 public:
  // Installs the handlers; `on_first` runs on the watcher's thread.
  explicit InterruptWatcher(std::function<void()> on_first);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // The first signal received (SIGINT, SIGTERM or SIGHUP), or 0.
  static int FirstSignal();

 private:
  int read_fd_ = -1;
  int stop_fd_ = -1;  // written on destruction to end the thread
  std::jthread thread_;
};

}  // namespace zedod::cli
