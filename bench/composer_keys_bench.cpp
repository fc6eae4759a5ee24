// The prompt box under load, in a pseudo-terminal, each figure beside its
// goal: build/bench/bench/zedod_composer_keys_bench.
//   - keypress to written frame with the box grown to its six lines;
//   - bytes written per typed character there.
// The program runs itself with --host in the pseudo-terminal: the UI model
// over a fixed application record, as the UI tests' host does; the driver
// answers the terminal queries the UI makes at start.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/tui/core/app_info.h"
#include "cli/tui/core/model.h"
#include "platform/termui/program.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kFrameEnd = "\x1b[?2026l";

int RunHost() {
  core::StaticAppInfo app;
  app.version = "1.0.0";
  app.model_id = "test/model";
  app.cwd = "/work/project";
  app.home = "/home/me";
  app.git_branch = "main";
  core::Model model(app);
  model.model_name = "Test Model";
  termui::Program program(model, termui::ProgramOptions{});
  return program.Run() ? 0 : 1;
}

class Host {
 public:
  Host() {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) {
      std::perror("forkpty");
      std::exit(1);
    }
    if (pid_ == 0) {
      ::setenv("TERM", "xterm-256color", 1);
      ::execl("/proc/self/exe", "zedod_composer_keys_bench", "--host", nullptr);
      std::_Exit(127);
    }
  }
  ~Host() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }
  std::string ReadUntil(std::string_view marker, int timeout_ms = 10000) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(marker) == std::string::npos && Clock::now() < deadline) got += ReadSome(50);
    return got;
  }
  std::string ReadSome(int ms) {
    std::string got;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return got;
    char buf[65536];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (!answered_ && got.find("\x1b[c") != std::string::npos) {
      answered_ = true;
      Write("\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[?62;22c");
    }
    return got;
  }
  void Write(std::string_view bytes) {
    [[maybe_unused]] ssize_t w = ::write(master_, bytes.data(), bytes.size());
  }
  void Drain() {
    while (!ReadSome(300).empty()) {
    }
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool answered_ = false;
};

void Report(const char* what, double value, const char* unit, double goal) {
  std::printf("%-52s %10.3f %-5s goal <= %g %s %s\n", what, value, unit, goal, unit,
              value <= goal ? "ok" : "MISSED");
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();

  Host h;
  (void)h.ReadUntil("git(main)");
  (void)h.ReadUntil(kFrameEnd);
  h.Drain();

  // Fill the box past its six lines (the box wraps at 72 columns), then type
  // at its end, one character per frame.
  std::string fill;
  while (fill.size() < 72 * 8) fill += "the quick brown fox jumps over the lazy dog ";
  h.Write(fill);
  h.Drain();

  std::vector<double> key_ms;
  std::vector<double> key_bytes;
  const int rounds = zedod::bench::SmokeOr(10, 1);
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 50; ++i) {
      const auto t0 = Clock::now();
      h.Write(std::string(1, static_cast<char>('a' + i % 26)));
      const std::string frame = h.ReadUntil(kFrameEnd);
      key_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      key_bytes.push_back(static_cast<double>(frame.size()));
    }
    for (int i = 0; i < 50; ++i) {
      h.Write("\x7f");  // back to the filled box
      (void)h.ReadUntil(kFrameEnd);
    }
  }
  Report("keypress in a six-line box to written frame (median)", Median(key_ms), "ms", 2);
  Report("bytes written per typed character (median)", Median(key_bytes), "B", 200);
  h.Write("\x03\x03");
  h.Drain();
  return 0;
}
