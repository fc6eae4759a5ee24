// The plain-text upload log of a telemetry uploader (~/.zedod/analytics/
// upload.log, ~/.zedod/metrics/upload.log): appended to, one line per entry,
// the local time in RFC 3339 form with fractional seconds, a blank, then the
// message. Made by the analytics tracker and the metrics sink, written by them
// and by their upload threads.
//
// A log that cannot be opened says so once on standard error and discards
// from then on; a failed write is ignored. Nothing here ever fails its caller.
//
// THREAD-SAFETY: any thread may write; each call appends one whole line
// (one write(2) on a descriptor opened for appending). After Close() every
// write is discarded, so a late writer never touches a closed descriptor.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace zedod::cli::telemetry {

// Where the one-line notices of an unusable log go; none: standard error.
using WarnFunc = std::function<void(std::string_view line)>;

class UploadLog {
 public:
  // A log that discards everything.
  static std::shared_ptr<UploadLog> Discard();

  // Creates the folder of `path` with its parents (mode 0755) and opens the
  // file for appending (mode 0644 when created). `component` ("analytics",
  // "metrics") starts the notice written through `warn` when either step
  // fails, after which the log discards:
  //   "<component>: log dir unavailable (<dir>): <err>; upload logging disabled\n"
  //   "<component>: cannot open log file <path>: <err>; upload logging disabled\n"
  // An empty path discards without a notice.
  static std::shared_ptr<UploadLog> Open(std::string_view path, std::string_view component,
                                         const base::Clock& clock, const WarnFunc& warn);

  ~UploadLog();
  UploadLog(const UploadLog&) = delete;
  UploadLog& operator=(const UploadLog&) = delete;

  // Appends "<local time> <message>\n".
  void Write(std::string_view message);

  // Formats the message only when the log writes.
  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled_.load(std::memory_order_relaxed)) return;
    Write(fmt::format(format, std::forward<Args>(args)...));
  }

  // Closes the file; later writes are discarded. Idempotent.
  void Close();

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

 private:
  UploadLog(int fd, const base::Clock* clock);

  const base::Clock* clock_;
  std::mutex mu_;  // guards fd_
  int fd_ = -1;
  std::atomic<bool> enabled_{false};
};

}  // namespace zedod::cli::telemetry
