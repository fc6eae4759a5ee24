/*
 * Switches a terminal into a program's mode and puts it back on exit, suspension or a signal.
 * Start fills the process-wide g_state, installs the handlers and sets `active` last; from then on
 * OnSignal may use that state at any moment. Signals that the program must react to are passed on
 * as single bytes through a pipe. Suspend and Resume leave and re-enter the mode within one
 * session, and Restore ends it once, also from the destructor. There can be one session per
 * process at a time.
 */
#include "platform/termui/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace zedod::platform::termui {
namespace {

constexpr size_t kMaxModeBytes = 4096;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Everything the handlers read: plain data, written by the UI thread only
// while `active` is off or under `updating`.
struct SignalState {
  // Handlers do nothing while this is off. Whoever turns it off with `exchange` and finds it was
  // on is the one to restore the terminal.
  std::atomic<bool> active{false};
  std::atomic<bool> updating{false};
  int in_fd = -1;
  int out_fd = -1;
  bool raw = false;
  bool signals = false;
  termios saved{};
  termios raw_tio{};
  char enter[kMaxModeBytes]{};
  size_t enter_len = 0;
  char exit[kMaxModeBytes]{};
  size_t exit_len = 0;
  int pipe_w = -1;
  struct sigaction old[kSignalCount] {};
};

// Global because a signal handler is given no context pointer.
SignalState g_state;

// Goes on after partial writes and interrupted calls; on other errors it gives up, since a handler
// has nobody to report to.
void WriteAllRaw(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Async-signal-safe.
void RestoreNow() {
  // During an update the exit bytes may be half copied, so they are skipped; the saved terminal
  // settings are separate and still put back.
  if (!g_state.updating.load()) WriteAllRaw(g_state.out_fd, g_state.exit, g_state.exit_len);
  if (g_state.raw) ::tcsetattr(g_state.in_fd, TCSANOW, &g_state.saved);
}

void EnterNow(bool write_enter) {
  if (g_state.raw) ::tcsetattr(g_state.in_fd, TCSANOW, &g_state.raw_tio);
  if (write_enter && !g_state.updating.load()) {
    WriteAllRaw(g_state.out_fd, g_state.enter, g_state.enter_len);
  }
}

// The write end does not block, so with a full pipe the byte is dropped rather than the handler
// stalling.
void Notify(char c) {
  if (g_state.pipe_w >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(g_state.pipe_w, &c, 1);
  }
}

int IndexOf(int sig) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return -1;
}

void InstallHandler(int sig);

void OnSignal(int sig) {
  // The interrupted code may be about to read errno, and the calls below can change it.
  const int saved_errno = errno;
  if (!g_state.active.load()) {
    errno = saved_errno;
    return;
  }
  switch (sig) {
    case SIGWINCH:
      Notify('W');
      break;
    case SIGCONT:
      // Only raw mode is set again here. After a SIGTSTP stop, that branch writes the enter bytes
      // itself when it continues, so writing them here too would send them twice.
      EnterNow(false);
      Notify('C');
      break;
    case SIGTSTP: {
      RestoreNow();
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(SIGTSTP, &dfl, nullptr);
      // SIGTSTP is blocked while its own handler runs; without unblocking, the raise would stay
      // pending and the process would not stop at this point.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTSTP);
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      ::raise(SIGTSTP);
      // Continued.
      InstallHandler(SIGTSTP);
      EnterNow(true);
      Notify('C');
      break;
    }
    default: {
      // SIGINT, SIGTERM, SIGHUP: put the terminal back, then let the
      // handler that was there before have the signal.
      g_state.active.store(false);
      RestoreNow();
      const int i = IndexOf(sig);
      ::sigaction(sig, &g_state.old[i], nullptr);
      ::raise(sig);
      break;
    }
  }
  errno = saved_errno;
}

void InstallHandler(int sig) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

// Bytes beyond kMaxModeBytes are dropped from the end. `src` must not overlap `dst`, as memcpy
// requires.
void CopyBytes(char* dst, size_t& len, std::string_view src) {
  len = std::min(src.size(), kMaxModeBytes);
  std::memcpy(dst, src.data(), len);
}

}  // namespace

TermSize QueryTermSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

base::Result<std::unique_ptr<TerminalSession>> TerminalSession::Start(Options opts) {
  // A suspended session has `active` off but still owns the pipe, so both are checked.
  if (g_state.active.load() || g_state.pipe_w >= 0) {
    return std::unexpected(base::Error("terminal: another program is running"));
  }
  std::unique_ptr<TerminalSession> s(new TerminalSession());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(base::Error(std::string("terminal: pipe: ") + std::strerror(errno)));
  }
  s->signal_read_fd_ = fds[0];
  g_state.pipe_w = fds[1];
  g_state.in_fd = opts.in_fd;
  g_state.out_fd = opts.out_fd;
  g_state.raw = false;
  g_state.signals = opts.signals;
  if (opts.raw && opts.in_fd >= 0 && ::isatty(opts.in_fd)) {
    if (::tcgetattr(opts.in_fd, &g_state.saved) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      g_state.pipe_w = -1;
      return std::unexpected(
          base::Error(std::string("terminal: tcgetattr: ") + std::strerror(err)));
    }
    termios t = g_state.saved;
    t.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // With ISIG off, Ctrl-C and Ctrl-Z arrive as input bytes instead of raising signals.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    // A read waits for at least one byte, with no timeout.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    g_state.raw_tio = t;
    g_state.raw = true;
  }
  CopyBytes(g_state.enter, g_state.enter_len, opts.enter);
  CopyBytes(g_state.exit, g_state.exit_len, opts.exit);
  if (opts.signals) {
    for (int i = 0; i < kSignalCount; ++i) {
      struct sigaction sa {};
      sa.sa_handler = OnSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      ::sigaction(kSignals[i], &sa, &g_state.old[i]);
    }
  }
  g_state.active.store(true);
  EnterNow(true);
  return s;
}

// Only records the mode; nothing is written to the terminal here. Enter strings are appended and
// exit strings put in front, so modes are undone in reverse: adding B/b to A/a gives enter "AB"
// and exit "ba". The temporaries are needed because the old contents live in the buffers being
// overwritten.
void TerminalSession::AddMode(std::string_view enter, std::string_view exit) {
  g_state.updating.store(true);
  const std::string combined = std::string(exit) + std::string(g_state.exit, g_state.exit_len);
  CopyBytes(g_state.exit, g_state.exit_len, combined);
  const std::string enter_all = std::string(g_state.enter, g_state.enter_len) + std::string(enter);
  CopyBytes(g_state.enter, g_state.enter_len, enter_all);
  g_state.updating.store(false);
}

void TerminalSession::Restore(std::string_view last) {
  if (restored_) return;
  restored_ = true;
  const bool was_active = g_state.active.exchange(false);
  if (was_active) {
    if (!last.empty()) WriteAllRaw(g_state.out_fd, last.data(), last.size());
    RestoreNow();
  }
  // The old handlers go back before the pipe is closed, so OnSignal cannot write to a closed
  // descriptor.
  if (g_state.signals) {
    for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_state.old[i], nullptr);
    g_state.signals = false;
  }
  ::close(g_state.pipe_w);
  g_state.pipe_w = -1;
  ::close(signal_read_fd_);
  signal_read_fd_ = -1;
}

// Handlers and pipe stay in place, but OnSignal returns at once until Resume. A second call does
// nothing.
void TerminalSession::Suspend(std::string_view last) {
  if (restored_ || !g_state.active.exchange(false)) return;
  if (!last.empty()) WriteAllRaw(g_state.out_fd, last.data(), last.size());
  RestoreNow();
}

void TerminalSession::Resume() {
  if (restored_ || g_state.active.load()) return;
  // Sends the full recorded enter string, including what AddMode has added since Start.
  EnterNow(true);
  g_state.active.store(true);
}

TerminalSession::~TerminalSession() { Restore(); }

}  // namespace zedod::platform::termui
