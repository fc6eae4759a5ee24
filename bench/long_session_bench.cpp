// Long sessions as a user feels them: `zedod -p --continue` on a stored log
// of 10,000 and of 100,000 messages (one Read call, then the answer) against
// the loopback fake gateway, wall time and peak resident size beside their
// goals.
//
//   scripts/build.sh bench --target zedod zedod_long_session_bench
//   build/bench/bench/zedod_long_session_bench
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
#include "process_sample.h"
#include "smoke.h"

extern char** environ;

namespace {

using zedod::e2e::Harness;

using Sample = zedod::bench::ProcessSample;

Sample RunOnce(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& cwd) {
  return zedod::bench::RunProcess(ZEDOD_BINARY, args, env, cwd, "/dev/null", /*own_peak=*/true);
}

using zedod::bench::Median;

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

// One prompt of `mib` MiB piped to `zedod -p`: what the run holds beyond a
// run with a one-line prompt, in prompts. Held once and copied at most twice
// (the request's form of it and the request body) is 3 prompts. Without a
// session log, which refuses records of that size.
bool MeasurePrompt(int mib, int runs) {
  Harness h;
  const std::string small = h.home() + "/small.txt", big = h.home() + "/big.txt";
  std::ofstream(small, std::ios::binary) << "say hello\n";
  std::string prompt;
  prompt.reserve(static_cast<std::size_t>(mib) << 20);
  const std::string line = "Explain why <parse> returns & \"logs\" each line of input.txt\n";
  while (prompt.size() < (static_cast<std::size_t>(mib) << 20)) prompt += line;
  std::ofstream(big, std::ios::binary) << prompt;
  std::vector<std::string> env = {"HOME=" + h.home(), "PATH=/usr/bin:/bin",
                                  "ANTHROPIC_API_KEY=sk-ant-bench",
                                  "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl()};
  std::vector<double> extra;
  for (int r = 0; r < runs; ++r) {
    double rss[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      h.gateway().Enqueue(zedod::fakegateway::Response::Sse(zedod::e2e::TextStream(), 0));
      Sample s = zedod::bench::RunProcess(
          ZEDOD_BINARY, {"--anthropic", "--no-session-persistence", "-p", "Answer this:"}, env,
          h.project(), k == 0 ? small : big, /*own_peak=*/true);
      if (s.status != 0) {
        std::fprintf(stderr, "a prompt of %d MiB failed with status %d\n", k ? mib : 0, s.status);
        return false;
      }
      rss[k] = s.rss_mib;
    }
    extra.push_back((rss[1] - rss[0]) / mib);
  }
  const double x = Median(extra);
  std::printf("prompt of %d MiB piped to -p: peak RSS beyond a small prompt = %.2fx the prompt "
              "(goal <= 3x: held once, copied at most twice) %s   [median of %d]\n",
              mib, x, x <= 3 ? "ok" : "OVER", runs);
  return true;
}

}  // namespace

int main() {
  if (zedod::bench::SmokeMode()) return Measure(20, 1, 0.15) && MeasurePrompt(1, 1) ? 0 : 1;
  if (!MeasurePrompt(50, 3)) return 1;
  if (!Measure(10000, 5, 0.15)) return 1;
  if (!Measure(100000, 3, 1.5)) return 1;
  return 0;
}
