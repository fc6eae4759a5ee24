// Runs the zedod binary under test as a child process and measures it: wall
// time, CPU time, peak resident memory and page faults. Shared by the benchmarks that time
// whole runs; each calls it from its own thread.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/paths/paths.h"

namespace zedod::bench {

// The program measured: the zedod this build made, or another build of it
// named by ZEDOD_BENCH_BINARY (to compare two builds).
inline std::string ZedodBinary() {
  const char* other = std::getenv("ZEDOD_BENCH_BINARY");
  return other != nullptr && *other != 0 ? std::string(other) : testkit::ProgramDir() + "/zedod";
}

struct ProcessSample {
  double wall_s;
  double cpu_s;  // user plus system
  double rss_mib;
  int status;   // exit status, -1 when it did not exit normally
  long faults;  // minor and major page faults, the program's children included
};

// Runs `binary args…` in `cwd` with exactly `env`, standard streams on
// /dev/null (standard input on `stdin_path` when given), and waits for it.
// Exits the benchmark when it cannot start.
//
// Linux counts a spawned process's size before its exec (the benchmark's own
// memory, shared or copied) in its peak resident size. With `own_peak` the
// program is started through /usr/bin/time, which forks it from its own
// small image and reports that child's peak: the figure for a benchmark that
// holds large data itself (a wall time then includes one more fork and exec).
inline ProcessSample RunProcess(const std::string& binary, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, const std::string& cwd,
                                const std::string& stdin_path = "/dev/null",
                                bool own_peak = false) {
  char rss_path[] = "/tmp/zedod-bench-rss-XXXXXX";
  if (own_peak) {
    const int rss_fd = ::mkstemp(rss_path);
    if (rss_fd < 0) {
      std::fprintf(stderr, "mkstemp failed\n");
      std::exit(1);
    }
    ::close(rss_fd);
  }
  std::vector<std::string> argv = {binary};
  if (own_peak) argv = {"/usr/bin/time", "-f", "%M", "-o", rss_path, binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) {
    std::fprintf(stderr, "spawn failed\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                     static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  long rss_kib = ru.ru_maxrss;
  if (own_peak) {
    if (std::FILE* f = std::fopen(rss_path, "r")) {
      // The last line: a failing program's exit note comes first.
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) rss_kib = std::strtol(line, nullptr, 10);
      std::fclose(f);
    }
    ::unlink(rss_path);
  }
  return {wall, cpu, static_cast<double>(rss_kib) / 1024.0,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_minflt + ru.ru_majflt};
}

// User plus system CPU seconds of a running process so far, all its
// threads counted (those that ended too), to the nanosecond: the process's
// CPU clock rather than /proc's 10 ms ticks. 0 when it cannot be read.
inline double ProcessCpuSeconds(int pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A subcommand timed beside the program's start-up alone: `binary args…` and
// `binary --version` run in turn `runs` times, after one unmeasured run that
// warms the page cache. In smoke mode only the subcommand runs, once.
struct CommandTiming {
  double median_ms;
  double start_ms;  // median of --version; 0 in smoke mode
  int failures;     // runs that did not exit 0
};

inline CommandTiming TimeBesideStart(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env, const std::string& cwd,
                                     int runs, bool smoke) {
  if (!smoke) RunProcess(binary, args, env, cwd);
  std::vector<double> wall, start;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    ProcessSample s = RunProcess(binary, args, env, cwd);
    if (s.status != 0) ++failures;
    wall.push_back(s.wall_s * 1e3);
    if (smoke) continue;
    s = RunProcess(binary, {"--version"}, env, cwd);
    if (s.status != 0) ++failures;
    start.push_back(s.wall_s * 1e3);
  }
  return {Median(wall), start.empty() ? 0.0 : Median(start), failures};
}

}  // namespace zedod::bench
