/*
 * Opens the log file once and appends timed lines to its descriptor until Close. Open turns each
 * failure into a log with descriptor -1, so callers get a usable object in either case. Write
 * first checks enabled_ without the lock to skip the formatting, then fd_ under mu_, which
 * decides.
 */
#include "cli/telemetry/upload_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/time.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::telemetry {

namespace {

void WriteStderr(std::string_view line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); }

// "upload.log" gives ".", "/upload.log" gives "/" and "/a/upload.log" gives "/a".
std::string DirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

UploadLog::UploadLog(int fd, const base::Clock* clock) : clock_(clock), fd_(fd) {
  enabled_.store(fd >= 0, std::memory_order_relaxed);
}

UploadLog::~UploadLog() { Close(); }

std::shared_ptr<UploadLog> UploadLog::Discard() {
  return std::shared_ptr<UploadLog>(new UploadLog(-1, &base::SystemClock()));
}

std::shared_ptr<UploadLog> UploadLog::Open(std::string_view path, std::string_view component,
                                           const base::Clock& clock, const WarnFunc& warn) {
  if (path.empty()) return Discard();
  auto say = [&](const std::string& line) {
    if (warn) {
      warn(line);
    } else {
      WriteStderr(line);
    }
  };
  std::string dir = DirOf(path);
  if (auto made = platform::os::MkdirAll(dir, 0755); !made) {
    say(fmt::format("{}: log dir unavailable ({}): {}; upload logging disabled\n", component, dir,
                    made.error().What()));
    return Discard();
  }
  auto file = platform::os::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!file) {
    say(fmt::format("{}: cannot open log file {}: {}; upload logging disabled\n", component, path,
                    file.error().What()));
    return Discard();
  }
  // The log takes over the descriptor and closes it in Close(). It keeps only a pointer to the
  // clock, which must outlive it.
  return std::shared_ptr<UploadLog>(new UploadLog(file->release(), &clock));
}

void UploadLog::Write(std::string_view message) {
  if (!enabled_.load(std::memory_order_relaxed)) return;
  // The time is taken before the lock, so lines of competing threads may land slightly out of time
  // order.
  std::string line = base::FormatRFC3339Nano(clock_->Now(), base::Zone::kLocal);
  line.reserve(line.size() + message.size() + 2);
  line += ' ';
  line += message;
  line += '\n';
  std::lock_guard lock(mu_);
  // Close() may have run since the first check.
  if (fd_ < 0) return;
  // O_APPEND makes each write land whole at the end; a short or failed write
  // is left as it is: the log never fails an upload.
  (void)!::write(fd_, line.data(), line.size());
}

void UploadLog::Close() {
  std::lock_guard lock(mu_);
  enabled_.store(false, std::memory_order_relaxed);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace zedod::cli::telemetry
