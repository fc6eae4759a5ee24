// The zedod binary as a process: wall time, CPU time and peak resident size
// of `zedod --version` and of a two-step headless task (a Read call, then the
// answer) against the loopback fake gateway, each printed beside its goal
// (--version within three times /bin/true, measured in the same run), with
// the machine's load average, which these figures follow closely. The page
// faults (children included) do not follow the load: on a virtual machine
// each costs tens of microseconds, so they show a start-up change even on a
// busy machine.
//
//   scripts/build.sh bench --target zedod zedod_process_bench
//   build/bench/bench/zedod_process_bench
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "process_sample.h"
#include "smoke.h"

extern char** environ;

namespace {

using zedod::e2e::Harness;

struct Sample {
  double wall_ms;
  double cpu_ms;
  double rss_mib;
  int status;
  long faults;
};

// Runs `program` once with `args` in `cwd`, output to /dev/null.
Sample RunProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::string& cwd) {
  const auto s = zedod::bench::RunProcess(program, args, env, cwd);
  return {s.wall_s * 1e3, s.cpu_s * 1e3, s.rss_mib, s.status, s.faults};
}

// Runs the binary once with `args` in `cwd`, output to /dev/null.
Sample RunOnce(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& cwd) {
  return RunProgram(zedod::bench::ZedodBinary(), args, env, cwd);
}

using zedod::bench::Median;

struct Figures {
  double wall_ms;
  double cpu_ms;
  double rss_mib;
  double faults;
};

Figures Summarise(const std::vector<Sample>& samples) {
  std::vector<double> wall, cpu, rss, faults;
  for (const auto& s : samples) {
    wall.push_back(s.wall_ms);
    cpu.push_back(s.cpu_ms);
    rss.push_back(s.rss_mib);
    faults.push_back(static_cast<double>(s.faults));
  }
  return {Median(wall), Median(cpu), *std::max_element(rss.begin(), rss.end()), Median(faults)};
}

const char* Verdict(double value, double goal) { return value <= goal ? "ok  " : "OVER"; }

// Wall and CPU are medians, RSS the largest; a goal of 0 is not checked.
void Report(const char* name, const std::vector<Sample>& samples, double wall_goal_ms,
            double cpu_goal_ms, double rss_goal_mib) {
  const Figures f = Summarise(samples);
  std::printf("%-22s wall %7.2f ms (goal <= %.1f ms) %s   cpu %7.2f ms", name, f.wall_ms,
              wall_goal_ms, Verdict(f.wall_ms, wall_goal_ms), f.cpu_ms);
  if (cpu_goal_ms > 0) {
    std::printf(" (goal <= %.0f ms) %s", cpu_goal_ms, Verdict(f.cpu_ms, cpu_goal_ms));
  }
  std::printf("   peak RSS %6.2f MiB (goal <= %.0f MiB) %s   page faults %.0f   [median of %zu]\n",
              f.rss_mib, rss_goal_mib, Verdict(f.rss_mib, rss_goal_mib), f.faults, samples.size());
}

}  // namespace

int main() {
  const int kRuns = zedod::bench::SmokeOr(15, 1);
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  std::vector<std::string> env = {"HOME=" + h.home(), "PATH=/usr/bin:/bin",
                                  "ANTHROPIC_API_KEY=sk-ant-bench",
                                  "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl()};

  // The floor, measured in the same run: a process that does nothing.
  std::vector<Sample> floor, version;
  for (int i = 0; i < kRuns; ++i) {
    floor.push_back(RunProgram("/bin/true", {}, env, h.project()));
    version.push_back(RunOnce({"--version"}, env, h.project()));
  }

  // The task in the project (a git repository, so the environment section
  // runs git four times) and in a folder outside any repository (once).
  const std::string plain = h.home() + "/plain";
  std::filesystem::create_directories(plain);
  std::ofstream(plain + "/notes.txt") << "alpha\nbeta\n";
  std::vector<Sample> task, plain_task;
  for (const std::string& dir : {h.project(), plain}) {
    const std::string read_input = "{\"file_path\": \"" + dir + "/notes.txt\"}";
    for (int i = 0; i < kRuns; ++i) {
      h.gateway().Enqueue(
          zedod::fakegateway::Response::Sse(zedod::e2e::ToolUseStream("Read", read_input), 0));
      h.gateway().Enqueue(zedod::fakegateway::Response::Sse(zedod::e2e::TextStream(), 0));
      Sample s =
          RunOnce({"--anthropic", "-p", "read notes.txt", "--no-session-persistence"}, env, dir);
      if (s.status != 0) {
        std::fprintf(stderr, "task run in %s failed with status %d\n", dir.c_str(), s.status);
        return 1;
      }
      (dir == plain ? plain_task : task).push_back(s);
    }
  }
  const double true_ms = Summarise(floor).wall_ms;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char load[64] = {};
    if (std::fgets(load, sizeof load, f) != nullptr) std::printf("load average: %s", load);
    std::fclose(f);
  }
  std::printf("/bin/true              wall %7.2f ms (the floor of this run)   page faults %.0f\n",
              true_ms, Summarise(floor).faults);
  Report("zedod --version", version, 3 * true_ms, 0, 10);
  Report("two-step task (-p)", task, 50, 25, 15);
  Report("-p, no repository", plain_task, 50, 25, 15);
  return 0;
}
