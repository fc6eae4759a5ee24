/*
 * Forks a program onto a pseudo-terminal and feeds its output to a raw log and a terminal
 * emulator. Start holds the child on one pipe until the terminal's first state is recorded, and
 * learns the program's pid over another. From then on output is read only in Pump, which the
 * waits, Write and Resize call; a test that calls none of them leaves it unread. Once status_ is
 * set the child was reaped, and neither Kill nor the destructor signals it.
 */
#include "testkit/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zedod::testkit {

namespace {

// Gives an empty string when the command cannot be started or stty prints nothing. Trailing
// newlines are cut, so two results can be compared directly.
std::string RunStty(const std::string& path) {
  const std::string cmd = "stty -g -F " + path + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return {};
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// argv[0] must be a path, since execve does not search PATH. A failed exec is no error here: it
// shows up later as exit code 127.
base::Result<std::unique_ptr<PtyTerminal>> PtyTerminal::Start(Options opts) {
  if (opts.argv.empty()) return std::unexpected(base::Error("pty: no program"));
  std::unique_ptr<PtyTerminal> t(new PtyTerminal());
  t->term_ = std::make_unique<VirtualTerminal>(opts.rows, opts.cols);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(opts.rows);
  ws.ws_col = static_cast<unsigned short>(opts.cols);
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return std::unexpected(base::Error("pty: pipe"));
  int report[2];  // the supervisor reports the program's pid
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(base::Error("pty: pipe"));
  // The program's arguments and environment are built before the fork: the
  // child of a threaded program may not allocate (another thread may have
  // held the allocator's lock at the fork).
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Entries are matched by the name before '='. Options can so replace an inherited TERM, while
  // the xterm-256color default is added only when neither the environment nor the options name
  // one.
  auto put_env = [&env](const std::string& entry, bool overwrite) {
    const std::string name = entry.substr(0, entry.find('='));
    for (std::string& cur : env) {
      if (cur.substr(0, cur.find('=')) != name) continue;
      if (overwrite) cur = entry;
      return;
    }
    env.push_back(entry);
  };
  for (const std::string& e : opts.env) put_env(e, true);
  put_env("TERM=xterm-256color", false);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child starts as a session leader with the terminal as its stdin, stdout and stderr,
  // already at the size in ws.
  const pid_t pid = ::forkpty(&t->master_, nullptr, nullptr, &ws);
  if (pid < 0) {
    ::close(go[0]);
    ::close(go[1]);
    return std::unexpected(base::Error(std::string("pty: forkpty: ") + std::strerror(errno)));
  }
  if (pid == 0) {
    ::close(go[1]);
    char c;
    // Ends on the parent's byte, or at end of file if the parent is gone; the latter works because
    // the child closed its own write end first.
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    pid_t program = ::getpid();
    if (opts.job_control) {
      // The second fork gives the program a parent in the same session but another group. Without
      // one its group would be orphaned, and the kernel would not stop it on SIGTSTP. The program
      // ignores SIGTTOU for a moment because tcsetpgrp from a background group would otherwise
      // stop it.
      program = ::fork();
      if (program == 0) {
        // A process group of its own, in the foreground of the terminal.
        ::signal(SIGTTOU, SIG_IGN);
        ::setpgid(0, 0);
        ::tcsetpgrp(0, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      [[maybe_unused]] const ssize_t w = ::write(report[1], &program, sizeof program);
      int st = 0;
      while (::waitpid(program, &st, 0) < 0 && errno == EINTR) {
      }
      // The supervisor ends the way the program did, so WaitExit sees the same result: a program
      // killed by SIGTERM makes it die of SIGTERM, and exit code 3 makes it exit with 3.
      if (WIFSIGNALED(st)) {
        ::signal(WTERMSIG(st), SIG_DFL);
        ::kill(::getpid(), WTERMSIG(st));
      }
      ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
    [[maybe_unused]] const ssize_t w = ::write(report[1], &program, sizeof program);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(go[0]);
  ::close(report[1]);
  t->pid_ = pid;
  const char* name = ::ptsname(t->master_);
  t->slave_path_ = name != nullptr ? name : "";
  // Must come before the byte sent below, which lets the program start and change the terminal's
  // settings.
  t->initial_state_ = RunStty(t->slave_path_);
  ::fcntl(t->master_, F_SETFL, ::fcntl(t->master_, F_GETFL) | O_NONBLOCK);
  [[maybe_unused]] const ssize_t w = ::write(go[1], "g", 1);
  ::close(go[1]);
  pid_t program = -1;
  ssize_t got;
  // The parent closed its write end above, so a child that dies before reporting gives end of file
  // here instead of a hang; the forked pid then serves as the program's.
  while ((got = ::read(report[0], &program, sizeof program)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  t->program_ = got == sizeof program ? program : pid;
  return t;
}

PtyTerminal::~PtyTerminal() {
  if (pid_ > 0 && !status_) {
    // Under job control the program is a separate process that would survive its supervisor, so it
    // is killed too.
    if (program_ > 0 && program_ != pid_) ::kill(program_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void PtyTerminal::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The program has not read its input yet; read its output meanwhile
        // so neither side blocks.
        Pump(std::chrono::milliseconds(10));
        continue;
      }
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void PtyTerminal::Resize(int rows, int cols) {
  Pump(std::chrono::milliseconds(0));
  // The ioctl makes the kernel send SIGWINCH. What the program draws in answer reaches the
  // emulator only at a later Pump, when both have the new size.
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ::ioctl(master_, TIOCSWINSZ, &ws);
  term_->Resize(rows, cols);
}

bool PtyTerminal::Pump(std::chrono::milliseconds timeout) {
  pollfd p{master_, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  // A timeout also returns true: it means output may still come, not that some was read.
  if (n <= 0) return true;
  char buf[65536];
  bool any = false;
  while (true) {
    const ssize_t got = ::read(master_, buf, sizeof buf);
    if (got > 0) {
      any = true;
      log_.append(buf, static_cast<size_t>(got));
      term_->Feed(std::string_view(buf, static_cast<size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    // If bytes came before the end, this call still returns true and the next one, reading
    // nothing, returns false.
    return any;  // EIO or end: the program closed the terminal
  }
}

bool PtyTerminal::WaitFor(const std::function<bool(const VirtualTerminal&)>& pred,
                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Tested before the time is checked, so even a zero timeout judges the screen as it stands.
    if (pred(*term_)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!Pump(std::min(left, std::chrono::milliseconds(50)))) {
      // No more output will come.
      if (pred(*term_)) return true;
      // The wait goes on to the deadline; the sleep avoids a busy loop, as poll returns at once on
      // a closed terminal.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
  }
}

bool PtyTerminal::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const VirtualTerminal& t) {
        // Each line is searched by itself, so text split over two of them is not found.
        for (const std::string& line : t.AllLines()) {
          if (line.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

std::optional<int> PtyTerminal::WaitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // This is the raw wait status, not the exit code: exit code 3 is stored as 768 and needs
      // WEXITSTATUS. Later calls return it without waiting.
      status_ = st;
      // Picks up output the program left in the terminal just before it ended.
      Pump(std::chrono::milliseconds(0));
      return status_;
    }
    // Reading while waiting matters: a program blocked on a full terminal buffer would never exit.
    Pump(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void PtyTerminal::Kill(int sig) {
  if (program_ > 0 && !status_) ::kill(program_, sig);
}

std::string PtyTerminal::TtyState() const { return RunStty(slave_path_); }

}  // namespace zedod::testkit
