// The benchmark program itself, run again with --host in a pseudo-terminal of
// 80 x 24, as a terminal sees it: what it writes, the keys typed into it, its
// CPU time and peak memory. The driver answers the terminal queries the UI
// makes at start (background colour, device attributes), as a terminal would.
// Used by the programs that time the interactive UI from key to written frame;
// header-only, driver thread only.
#pragma once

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
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "timing.h"

namespace zedod::bench {

// The end of one synchronised frame as the UI writes it.
inline constexpr std::string_view kFrameEnd = "\x1b[?2026l";
inline constexpr std::string_view kFrameStart = "\x1b[?2026h";

// How often `needle` occurs in `hay`.
inline size_t CountOccurrences(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

class PtyHost {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts /proc/self/exe --host under the name `name`.
  explicit PtyHost(const char* name) {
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
      ::execl("/proc/self/exe", name, "--host", nullptr);
      std::_Exit(127);
    }
  }
  PtyHost(const PtyHost&) = delete;
  PtyHost& operator=(const PtyHost&) = delete;
  ~PtyHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(master_);
  }

  // Reads until `marker` appears in what this call read, or `timeout_ms`.
  std::string ReadUntil(std::string_view marker, int timeout_ms = 10000) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.find(marker) == std::string::npos && Clock::now() < deadline) got += ReadSome(50);
    return got;
  }
  // What arrives within `ms`; answers the start-up queries on the way.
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
  // Reads until nothing arrives for 300 ms.
  void Drain() {
    while (!ReadSome(300).empty()) {
    }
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
  // `key` typed after a typist's pause: the time to its written frame and
  // the bytes of that frame, appended to `ms` and `bytes`.
  void TimeKey(std::string_view key, std::vector<double>& ms, std::vector<double>& bytes) {
    KeyPause();
    const auto t0 = Clock::now();
    Write(key);
    const std::string frame = ReadUntil(kFrameEnd);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bytes.push_back(static_cast<double>(frame.size()));
  }
  // Context switches of the host's main thread (its UI thread) so far: one
  // each time it went to sleep after being woken, or was preempted.
  long MainThreadSwitches() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/status");
    long total = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
    return total;
  }
  // Nothing typed for `span`: the host's CPU in percent of one core, the
  // frames and bytes it wrote meanwhile, and its UI thread's wake-ups per
  // second.
  struct Idle {
    double cpu_percent = 0;
    size_t frames = 0;
    double bytes_per_second = 0;
    double wakeups_per_second = 0;
  };
  Idle MeasureIdle(std::chrono::milliseconds span) {
    const double cpu0 = CpuSeconds();
    const long switches0 = MainThreadSwitches();
    const auto t0 = Clock::now();
    std::string written;
    while (Clock::now() - t0 < span) written += ReadSome(100);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return {100 * (CpuSeconds() - cpu0) / secs, CountOccurrences(written, kFrameStart),
            static_cast<double>(written.size()) / secs,
            static_cast<double>(MainThreadSwitches() - switches0) / secs};
  }
  // Two Ctrl+C; whether the host then ended with status 0 within 10 s.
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

// One figure beside its goal.
inline void ReportFigure(const char* what, double value, const char* unit, double goal) {
  std::printf("%-52s %10.3f %-5s goal <= %g %s %s\n", what, value, unit, goal, unit,
              value <= goal ? "ok" : "MISSED");
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace zedod::bench
