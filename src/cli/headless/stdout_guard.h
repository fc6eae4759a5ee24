// The standard-output guard of stream-json runs: while it is installed,
// descriptor 1 is a pipe, and a reader passes on each line written there to
// the saved standard output when it begins with "{" and to standard error
// otherwise, so stray prints of other code cannot break the JSON lines. The
// runner writes its own lines to the saved descriptor and bypasses the guard.
//
// Installed and removed by Run on the main thread; the reader is a thread the
// guard owns and joins on Restore.
#pragma once

#include <memory>
#include <thread>

#include "base/error.h"

namespace zedod::cli::headless {

class StdoutGuard {
 public:
  // Points descriptor 1 at a new pipe and starts the reader; the standard
  // output in force before is kept as a duplicate (saved_fd).
  static base::Result<std::unique_ptr<StdoutGuard>> Install();
  ~StdoutGuard();  // restores when Restore was not called
  StdoutGuard(const StdoutGuard&) = delete;
  StdoutGuard& operator=(const StdoutGuard&) = delete;

  // The standard output in force before the guard.
  int saved_fd() const { return saved_fd_; }
  // Flushes, puts the saved standard output back on descriptor 1, closes the
  // pipe and waits until every line has been passed on. Idempotent.
  void Restore();

 private:
  StdoutGuard(int saved_fd, int read_fd);

  int saved_fd_;
  int read_fd_;
  bool restored_ = false;
  std::jthread reader_;
};

}  // namespace zedod::cli::headless
