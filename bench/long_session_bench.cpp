// Long sessions as a user feels them: `zedod -p --continue` on a stored log
// of 10,000 and of 100,000 messages (one Read call, then the answer) against
// the loopback fake gateway, wall time and peak resident size beside their
// goals.
//
//   scripts/build.sh bench --target zedod zedod_long_session_bench
//   build/bench/bench/zedod_long_session_bench
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conversation.h"
#include "e2e/harness.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zedod::e2e::Harness;

struct Sample {
  double wall_s;
  double cpu_s;
  double rss_mib;
  int status;
};

Sample RunOnce(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& cwd) {
  std::vector<std::string> argv = {ZEDOD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  auto start = Clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) {
    std::fprintf(stderr, "spawn failed\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return {wall, cpu, static_cast<double>(ru.ru_maxrss) / 1024.0,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes a log of `n` messages and continues it `runs` times (each run starts
// from the same log), printing the medians.
bool Measure(int n, int runs, double wall_goal_s) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  std::filesystem::create_directories(h.SessionsDir());
  const std::string path = h.SessionsDir() + "/0123456789abcdef0123456789abcdef.jsonl";
  std::string log;
  for (int i = 0; i < n; ++i) {
    auto line = zedod::message::MarshalJSON(zedod::bench::Nth(i));
    if (!line) return false;
    log += *line;
    log += '\n';
  }
  std::vector<std::string> env = {"HOME=" + h.home(), "PATH=/usr/bin:/bin",
                                  "ANTHROPIC_API_KEY=sk-ant-bench",
                                  "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl()};
  const std::string read_input = "{\"file_path\": \"" + h.project() + "/notes.txt\"}";
  std::vector<double> wall, cpu, rss;
  for (int r = 0; r < runs; ++r) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << log;
    h.gateway().Enqueue(
        zedod::fakegateway::Response::Sse(zedod::e2e::ToolUseStream("Read", read_input), 0));
    h.gateway().Enqueue(zedod::fakegateway::Response::Sse(zedod::e2e::TextStream(), 0));
    Sample s = RunOnce({"--anthropic", "-p", "carry on", "--continue"}, env, h.project());
    if (s.status != 0) {
      std::fprintf(stderr, "continue of %d messages failed with status %d\n", n, s.status);
      return false;
    }
    wall.push_back(s.wall_s);
    cpu.push_back(s.cpu_s);
    rss.push_back(s.rss_mib);
  }
  const double log_mib = static_cast<double>(log.size()) / (1024.0 * 1024.0);
  const double w = Median(wall), r = *std::max_element(rss.begin(), rss.end());
  std::printf(
      "--continue of %6d messages (%5.1f MiB log): wall %6.3f s (goal <= %.2f s) %s   cpu %6.3f s"
      "   peak RSS %6.1f MiB = %.1fx the log (goal <= 3x) %s   [median of %d]\n",
      n, log_mib, w, wall_goal_s, w <= wall_goal_s ? "ok  " : "OVER", Median(cpu), r,
      r / log_mib, r <= 3 * log_mib ? "ok" : "OVER", runs);
  return true;
}

}  // namespace

int main() {
  if (!Measure(10000, 5, 0.15)) return 1;
  if (!Measure(100000, 3, 1.5)) return 1;
  return 0;
}
