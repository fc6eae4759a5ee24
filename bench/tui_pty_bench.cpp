// The interactive UI model in a pseudo-terminal, each figure beside its goal:
// build/bench/bench/zedod_tui_pty_bench.
//   - start to first frame (header and input box written) and the peak
//     resident memory then;
//   - keypress in the input box to the written frame, and the bytes written
//     for it;
//   - idle: CPU and frames written while nothing happens.
// The program runs itself with --host in the pseudo-terminal: the UI model
// over a fixed application record, as the UI tests' host does. The driver
// answers the terminal queries the UI makes at start, as a terminal would.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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
constexpr std::string_view kFrameStart = "\x1b[?2026h";

int RunHost() {
  core::StaticAppInfo app;
  app.version = "1.0.0";
  app.model_id = "test/model";
  app.cwd = "/work/project";
  app.home = "/home/me";
  app.git_branch = "main";
  app.context_window = 200000;
  core::Model model(app);
  model.model_name = "Test Model";
  termui::Program program(model, termui::ProgramOptions{});
  return program.Run() ? 0 : 1;
}

// The host in a pseudo-terminal of 80 x 24, and what it writes.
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
      ::execl("/proc/self/exe", "zedod_tui_pty_bench", "--host", nullptr);
      std::_Exit(127);
    }
  }
  ~Host() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads until `marker` appears in what this call read; answers the start-up
  // queries (background colour, device attributes) on the way.
  std::string ReadUntil(std::string_view marker, int timeout_ms = 10000) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(marker) == std::string::npos && Clock::now() < deadline) {
      got += ReadSome(50);
    }
    return got;
  }
  // What arrives within `ms`.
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
  // Peak resident memory of the host in MiB.
  double PeakMiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
    }
    return -1;
  }
  // User plus system CPU seconds of the host so far.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  bool Quit() {
    Write("\x03\x03");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      (void)ReadSome(20);
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) && WEXITSTATUS(st) == 0;
      }
    }
    return false;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool answered_ = false;
};

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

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

  // Start to first frame: the header and the input box on screen.
  // The process's own start (loading its shared libraries) is apart from the
  // UI's: the second figure runs from its first byte written.
  std::vector<double> start_ms;
  std::vector<double> ui_ms;
  double peak = 0;
  for (int i = 0; i < zedod::bench::SmokeOr(5, 1); ++i) {
    const auto t0 = Clock::now();
    Host h;
    std::string got = h.ReadSome(10000);
    const auto first_byte = Clock::now();
    if (got.find("git(main)") == std::string::npos) got += h.ReadUntil("git(main)");
    if (!got.ends_with(kFrameEnd)) got += h.ReadUntil(kFrameEnd);
    start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ui_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - first_byte).count());
    peak = std::max(peak, h.PeakMiB());
    if (!h.Quit()) std::fprintf(stderr, "the host did not quit cleanly\n");
  }
  Report("start to first frame (median)", Median(start_ms), "ms", 50);
  Report("  of which first byte written to first frame", Median(ui_ms), "ms", 50);
  Report("peak resident memory at the first frame", peak, "MiB", 30);

  Host h;
  (void)h.ReadUntil("git(main)");
  (void)h.ReadUntil(kFrameEnd);
  // The header's print and any later start-up frame are out of the way.
  while (!h.ReadSome(300).empty()) {
  }

  // Keypress to written frame, and the bytes of that frame: a line typed
  // into the input box, cleared with Ctrl+U, again.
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
    h.Write("\x15");  // Ctrl+U
    (void)h.ReadUntil(kFrameEnd);
  }
  Report("keypress to written frame (median)", Median(key_ms), "ms", 8);
  Report("bytes written per keystroke (median)", Median(key_bytes), "B", 200);

  // Idle: nothing typed, nothing changing.
  while (!h.ReadSome(300).empty()) {
  }
  const auto idle = zedod::bench::SmokeOr<std::chrono::milliseconds>(
      std::chrono::seconds(10), std::chrono::milliseconds(200));
  const double cpu0 = h.CpuSeconds();
  const auto t0 = Clock::now();
  std::string written;
  while (Clock::now() - t0 < idle) written += h.ReadSome(100);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  Report("idle CPU", 100 * (h.CpuSeconds() - cpu0) / secs, "%", 0.5);
  Report("frames written while idle", static_cast<double>(Count(written, kFrameStart)), "", 0);
  if (!h.Quit()) std::fprintf(stderr, "the host did not quit cleanly\n");
  return 0;
}
