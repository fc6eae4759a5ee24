// Desktop notifications: when a turn ends, or something else needs the user
// while the terminal may be in the background, the UI rings the terminal bell
// and posts a desktop notification through `notify-send`.
//
// A Notifier owns the runs it starts: Send rings the bell and queues the
// notification, never waiting; the notifier's dispatch thread starts each
// run on a thread of its own (so calls do not wait for one another and
// several notifications may show at once, and starting a thread is not the
// caller's cost). Each run ends by itself, its program killed when it
// outlives the time limit; Shutdown (or the destructor) kills what still runs
// and joins every thread. Nothing is detached. Failures (no notify-send, no
// notification service, the time limit) are silent: the bell has already
// been written.
//
// Send and Shutdown may be called from any thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"

namespace zedod::cli::notify {

struct NotifierOptions {
  // The program, looked up on the search path; it gets "--", the title and
  // the body as its arguments, never through a shell.
  std::string program = "notify-send";
  // How long one run may take before its process group is killed.
  std::chrono::nanoseconds limit = std::chrono::seconds(10);
  // Where the bell goes.
  int bell_fd = STDERR_FILENO;
};

class Notifier {
 public:
  Notifier();
  explicit Notifier(NotifierOptions options);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Writes the bell (one byte, code 7) and starts showing the notification;
  // returns without waiting. Quotes, backslashes and line breaks arrive
  // unchanged; bytes that are not UTF-8 (and NUL bytes, which no argument
  // can carry) are shown as U+FFFD. After Shutdown only the bell is written.
  void Send(std::string_view title, std::string_view body);

  // Kills the runs still going and waits until their processes are gone and
  // their threads joined.
  void Shutdown();

 private:
  struct Request {
    std::string title, body;
  };
  struct Run {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void Dispatch();
  void RunOne(const Request& request) const;

  const NotifierOptions options_;
  const std::pair<base::Context, base::CancelFunc> stop_;  // ended by Shutdown

  std::mutex mu_;  // guards queue_ and stopped_
  std::condition_variable wake_;
  std::deque<Request> queue_;
  bool stopped_ = false;

  // Held through Shutdown, so two calls do not join the same threads.
  std::mutex shutdown_mu_;
  // The dispatch thread's; Shutdown's once that thread is joined.
  std::vector<Run> runs_;
  std::jthread dispatcher_;
};

}  // namespace zedod::cli::notify
