#include "cli/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace zedod::cli {
namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> signal_write_fd{-1};
std::atomic<int> signals_seen{0};
std::atomic<int> first_signal{0};

void OnSignal(int sig) {
  int saved_errno = errno;
  if (signals_seen.fetch_add(1) >= 1) _exit(128 + sig);
  first_signal.store(sig);
  int fd = signal_write_fd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!::write(fd, &b, 1);
  }
  errno = saved_errno;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> on_first) {
  int sig[2] = {-1, -1};
  int stop[2] = {-1, -1};
  if (::pipe2(sig, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
  read_fd_ = sig[0];
  signal_write_fd.store(sig[1]);
  stop_fd_ = stop[1];
  int stop_read = stop[0];
  thread_ = std::jthread([read_fd = read_fd_, stop_read, on_first = std::move(on_first)] {
    pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) {
        on_first();
        break;
      }
      if (fds[1].revents != 0) break;
    }
    ::close(stop_read);
  });
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  // One handler runs at a time, so the first signal is recorded before a
  // second one is counted.
  sigemptyset(&sa.sa_mask);
  for (int sig : kHandledSignals) sigaddset(&sa.sa_mask, sig);
  sa.sa_flags = SA_RESTART;
  for (int sig : kHandledSignals) ::sigaction(sig, &sa, nullptr);
}

int InterruptWatcher::FirstSignal() { return first_signal.load(); }

InterruptWatcher::~InterruptWatcher() {
  if (stop_fd_ >= 0) {
    char b = 1;
    (void)!::write(stop_fd_, &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  // The handler stays: a late signal still ends the process, and its pipe
  // stays open for it (closed by the process's end).
  (void)read_fd_;
}

}  // namespace zedod::cli
