#include "cli/headless/stdout_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/headless/runner.h"

namespace zedod::cli::headless {
namespace {

// Passes each line of `read_fd` on: to `out_fd` when it begins with "{",
// else to standard error. Reads in 4,096-byte pieces.
void CopyLines(int read_fd, int out_fd) {
  std::string pending;
  char buf[4096];
  auto flush_line = [&](std::string_view line) {
    if (line.empty()) return;
    (void)WriteAll(line.front() == '{' ? out_fd : STDERR_FILENO, line);
  };
  for (;;) {
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = std::string("stdout_guard: ") + std::strerror(errno) + "\n";
      flush_line(pending);
      (void)WriteAll(STDERR_FILENO, msg);
      return;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      flush_line(std::string_view(pending).substr(start, nl + 1 - start));
    }
    pending.erase(0, start);
  }
  flush_line(pending);
}

}  // namespace

base::Result<std::unique_ptr<StdoutGuard>> StdoutGuard::Install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error(std::strerror(errno)));
  std::fflush(stdout);
  int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
    base::Error err(std::strerror(errno));
    if (saved >= 0) ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(err);
  }
  ::close(fds[1]);  // descriptor 1 is now the only write end
  return std::unique_ptr<StdoutGuard>(new StdoutGuard(saved, fds[0]));
}

StdoutGuard::StdoutGuard(int saved_fd, int read_fd)
    : saved_fd_(saved_fd),
      read_fd_(read_fd),
      reader_([saved_fd, read_fd] { CopyLines(read_fd, saved_fd); }) {}

StdoutGuard::~StdoutGuard() {
  Restore();
  ::close(saved_fd_);
}

void StdoutGuard::Restore() {
  if (restored_) return;
  restored_ = true;
  std::fflush(stdout);
  // Putting the saved descriptor back closes the pipe's last write end held
  // here, so the reader sees the end of input after the last line.
  (void)::dup2(saved_fd_, STDOUT_FILENO);
  if (reader_.joinable()) reader_.join();
  ::close(read_fd_);
}

}  // namespace zedod::cli::headless
