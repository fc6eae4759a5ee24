/*
 * Drives a terminal by running the tmux command once per operation against a private socket. Run
 * forks and executes tmux, feeds its standard input, gathers its output and turns a non-zero exit
 * into an error; the other operations build arguments for it, WaitForText by way of Capture. Start
 * has to succeed first, because it names the socket and opens the session that later commands act
 * on.
 */
#include "testkit/tmux.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace zedod::testkit {
namespace {

// Numbers the sockets within one process. Together with the process id it keeps servers apart, as
// in zedod-test-4242-0 and zedod-test-4242-1.
std::atomic<int> g_tmux_count{0};

// Gives two lowercase digits per byte, so 0x1b becomes "1b". Reading the bytes as unsigned keeps c
// >> 4 within 0 to 15 for bytes from 0x80 up.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace

base::Result<std::string> Tmux::Run(const std::vector<std::string>& args, std::string_view input) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the original pipe ends out of tmux, while the copies dup2 makes stay open.
  // A write end left open in another process would hold back the end of file that the reader waits
  // for.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    return std::unexpected(base::Error("tmux: pipe"));
  }
  // Reading /dev/null as the configuration keeps the user's own tmux settings from changing what
  // tests see.
  std::vector<std::string> full = {"tmux", "-L", socket_, "-f", "/dev/null"};
  full.insert(full.end(), args.begin(), args.end());
  // Built before the fork: the child of a threaded program may not allocate
  // (another thread may have held the allocator's lock at the fork).
  std::vector<char*> argv;
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child sends output and error text into one pipe, so a failed command's message carries
  // tmux's own complaint. If execvp fails, _exit leaves with a non-zero status, which the parent
  // reports as an error.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvp("tmux", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Writing from a second thread lets the loop below drain output meanwhile; otherwise a large
  // input could leave both processes blocked on full pipes. Closing fd gives tmux its end of
  // input, even when there is nothing to write.
  std::jthread feeder([fd = in[1], input] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  feeder.join();
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return std::unexpected(base::Error("tmux " + args.front() + ": " + text));
  }
  return text;
}

base::Result<std::unique_ptr<Tmux>> Tmux::Start(const std::vector<std::string>& argv, int rows,
                                                int cols) {
  std::unique_ptr<Tmux> t(new Tmux());
  t->socket_ = "zedod-test-" + std::to_string(::getpid()) + "-" + std::to_string(g_tmux_count++);
  std::vector<std::string> args = {"new-session",        "-d", "-x",
                                   std::to_string(cols), "-y", std::to_string(rows)};
  args.insert(args.end(), argv.begin(), argv.end());
  // An early return destroys t, whose destructor sends kill-server.
  if (auto r = t->Run(args); !r) return std::unexpected(r.error());
  // Keep the pane after the program ends, so its last screen can be read.
  if (auto r = t->Run({"set-option", "-g", "remain-on-exit", "on"}); !r) {
    return std::unexpected(r.error());
  }
  return t;
}

// The result is dropped because a destructor has no way to report it.
Tmux::~Tmux() { [[maybe_unused]] auto r = Run({"kill-server"}); }

base::Result<void> Tmux::SendBytes(std::string_view bytes) {
  std::vector<std::string> args = {"send-keys", "-H"};
  // Each byte is an argument of its own: ESC [ A is sent as 1b 5b 41.
  for (size_t i = 0; i < bytes.size(); ++i) args.push_back(Hex(bytes.substr(i, 1)));
  if (auto r = Run(args); !r) return std::unexpected(r.error());
  return {};
}

base::Result<void> Tmux::Paste(std::string_view text, bool bracketed) {
  // The "-" makes tmux read the text from standard input, so it is not bound by argument length
  // limits or split into keys.
  if (auto r = Run({"load-buffer", "-b", "zedod", "-"}, text); !r)
    return std::unexpected(r.error());
  // With -d the buffer is deleted once pasted. With -p tmux adds the paste markers only if the
  // program in the pane has asked for bracketed paste.
  std::vector<std::string> args = {"paste-buffer", "-d", "-b", "zedod"};
  if (bracketed) args.push_back("-p");
  if (auto r = Run(args); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

base::Result<void> Tmux::Resize(int rows, int cols) {
  if (auto r = Run({"resize-window", "-x", std::to_string(cols), "-y", std::to_string(rows)}); !r) {
    return std::unexpected(r.error());
  }
  return {};
}

base::Result<std::string> Tmux::Capture() { return Run({"capture-pane", "-p", "-S", "-", "-J"}); }

base::Result<std::string> Tmux::CaptureScreen() { return Run({"capture-pane", "-p"}); }

base::Result<std::string> Tmux::PaneTitle() {
  auto r = Run({"display-message", "-p", "#{pane_title}"});
  // display-message ends its output with a newline that is not part of the title.
  if (r && !r->empty() && r->back() == '\n') r->pop_back();
  return r;
}

bool Tmux::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  // A failed capture counts as "not there yet" and is tried again. The deadline is checked only
  // between rounds, so the wait can overrun by one capture and one sleep.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto c = Capture(); c && c->find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace zedod::testkit
