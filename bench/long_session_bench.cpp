// Long sessions as a user feels them: `zedod -p --continue` on a stored log
// of 10,000 and of 100,000 messages (one Read call, then the answer) against
// the loopback fake gateway, wall time, CPU and peak resident size beside
// their goals; our own CPU per model call in a 10,000-message session, beside the
// request's encoding alone; and a large piped prompt.
//
//   scripts/build.sh bench --target zedod zedod_long_session_bench
//   build/bench/bench/zedod_long_session_bench
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/llm/ziruva/encode.h"
#include "conversation.h"
#include "e2e/harness.h"
#include "platform/anthropic/anthropic.h"
#include "process_sample.h"
#include "smoke.h"

extern char** environ;

namespace {

using zedod::e2e::Harness;

using Sample = zedod::bench::ProcessSample;

Sample RunOnce(const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& cwd) {
  return zedod::bench::RunProcess(zedod::bench::ZedodBinary(), args, env, cwd, "/dev/null", /*own_peak=*/true);
}

using zedod::bench::Median;

std::string LogOf(int n) {
  std::string log;
  for (int i = 0; i < n; ++i) {
    auto line = zedod::message::MarshalJSON(zedod::bench::Nth(i));
    if (!line) return "";
    log += *line;
    log += '\n';
  }
  return log;
}

// The request body of a call on the conversation of `n` messages, encoded as
// the Anthropic client encodes it; prints the encoding's speed beside its goal,
// and the speed of the pass that counts a streamed body's bytes before it is
// sent, and returns the body's size.
std::size_t MeasureEncoding(int n, int runs) {
  zedod::provider::ChatParams params{.model = "anthropic/ziruva-apex-4.8", .max_tokens = 32000};
  std::vector<zedod::message::Message> messages;
  for (int i = 0; i < n; ++i) messages.push_back(zedod::bench::Nth(i));
  params.messages = std::move(messages);
  // The median time of `runs` calls of `pass`, or a negative time when one fails.
  const auto median_time = [&](auto&& pass) {
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      if (!pass()) return -1.0;
      seconds.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return Median(seconds);
  };
  std::size_t size = 0;
  const double encoding = median_time([&] {
    auto body = zedod::platform::anthropic::EncodeMessageNewParams(
        zedod::cli::llm::ziruva::BuildBorrowingParams(params, false), true);
    if (body) size = body->size();
    return body.has_value();
  });
  if (encoding < 0) return 0;
  const double gbs = static_cast<double>(size) / encoding / 1e9;
  std::printf(
      "encoding the request of %d messages (%.1f MB): %6.2f ms = %.2f GB/s "
      "(goal >= 1 GB/s) %s   [median of %d]\n",
      n, static_cast<double>(size) / 1e6, encoding * 1e3, gbs, gbs >= 1 ? "ok" : "UNDER", runs);
  const double counting = median_time([&] {
    auto body = zedod::platform::anthropic::StreamMessageNewParams(
        zedod::cli::llm::ziruva::BuildBorrowingParams(params, false), true);
    return body && body->size() == size;
  });
  if (counting < 0) {
    std::fprintf(stderr, "the counted size of the request differs from its encoding\n");
    return 0;
  }
  std::printf(
      "counting the same request's bytes before streaming it: %6.2f ms = %.2f GB/s   "
      "[median of %d]\n",
      counting * 1e3, static_cast<double>(size) / counting / 1e9, runs);
  return size;
}

// Our own CPU per model call in a session of `n` messages: a continued run
// that makes `extra` more tool calls (each one more model call) against one
// that makes one, the difference per call, beside 2 ms plus the request's
// encoding at 1 GB/s.
bool MeasurePerCall(int n, int extra, int runs, std::size_t body_bytes) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  std::filesystem::create_directories(h.SessionsDir());
  const std::string path = h.SessionsDir() + "/0123456789abcdef0123456789abcdef.jsonl";
  const std::string log = LogOf(n);
  if (log.empty()) return false;
  std::vector<std::string> env = {"HOME=" + h.home(), "PATH=/usr/bin:/bin",
                                  "ANTHROPIC_API_KEY=sk-ant-bench",
                                  "ANTHROPIC_BASE_URL=" + h.gateway().BaseUrl()};
  const std::string read_input = "{\"file_path\": \"" + h.project() + "/notes.txt\"}";
  std::vector<double> per_call;
  for (int r = 0; r < runs; ++r) {
    double cpu[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << log;
      const int tools = k == 0 ? 1 : 1 + extra;
      for (int t = 0; t < tools; ++t) {
        h.gateway().Enqueue(
            zedod::fakegateway::Response::Sse(zedod::e2e::ToolUseStream("Read", read_input), 0));
      }
      h.gateway().Enqueue(zedod::fakegateway::Response::Sse(zedod::e2e::TextStream(), 0));
      Sample s = RunOnce({"--anthropic", "-p", "carry on", "--continue"}, env, h.project());
      if (s.status != 0) {
        std::fprintf(stderr, "continue of %d messages with %d calls failed with status %d\n", n,
                     tools + 1, s.status);
        return false;
      }
      cpu[k] = s.cpu_s;
    }
    per_call.push_back((cpu[1] - cpu[0]) / extra);
  }
  const double ms = Median(per_call) * 1e3;
  const double goal = 2.0 + static_cast<double>(body_bytes) / 1e9 * 1e3;
  std::printf(
      "our own CPU per model call in a %d-message session: %6.2f ms (goal <= 2 ms + "
      "encoding %.1f MB at 1 GB/s = %.2f ms) %s   [median of %d]\n",
      n, ms, static_cast<double>(body_bytes) / 1e6, goal, ms <= goal ? "ok" : "OVER", runs);
  return true;
}

// Writes a log of `n` messages and continues it `runs` times (each run starts
// from the same log), printing the medians beside the goals: wall time, the
// run's CPU (none when `cpu_goal_s` is 0) and the peak resident size in logs.
bool Measure(int n, int runs, double wall_goal_s, double rss_goal_x, double cpu_goal_s = 0) {
  Harness h;
  h.WriteProjectFile("notes.txt", "alpha\nbeta\n");
  std::filesystem::create_directories(h.SessionsDir());
  const std::string path = h.SessionsDir() + "/0123456789abcdef0123456789abcdef.jsonl";
  const std::string log = LogOf(n);
  if (log.empty()) return false;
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
  const double w = Median(wall), c = Median(cpu), r = *std::max_element(rss.begin(), rss.end());
  std::string cpu_goal;
  if (cpu_goal_s > 0) {
    cpu_goal = fmt::format(" (goal <= {:.1f} s) {}", cpu_goal_s, c <= cpu_goal_s ? "ok  " : "OVER");
  }
  std::printf(
      "--continue of %6d messages (%5.1f MiB log): wall %6.3f s (goal <= %.2f s) %s   cpu %6.3f s%s"
      "   peak RSS %6.1f MiB = %.1fx the log (goal <= %.1fx) %s   [median of %d]\n",
      n, log_mib, w, wall_goal_s, w <= wall_goal_s ? "ok  " : "OVER", c, cpu_goal.c_str(), r,
      r / log_mib, rss_goal_x, r <= rss_goal_x * log_mib ? "ok" : "OVER", runs);
  return true;
}

// One prompt of `mib` MiB piped to `zedod -p`: what the run holds beyond a
// run with a one-line prompt, in prompts. Held once and copied at most twice
// (the agent's two lists of messages and the request body) is 3 prompts.
// Without a session log, which refuses records over 10 MiB. A prompt beyond
// the model's context window (about 2.5 MiB) is `refused` before any call:
// its figure is what reading it and the check cost.
bool MeasurePrompt(int mib, int runs, bool refused) {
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
      const bool sent = k == 0 || !refused;
      if (sent) {
        h.gateway().Enqueue(zedod::fakegateway::Response::Sse(zedod::e2e::TextStream(), 0));
      }
      Sample s = zedod::bench::RunProcess(
          zedod::bench::ZedodBinary(), {"--anthropic", "--no-session-persistence", "-p", "Answer this:"}, env,
          h.project(), k == 0 ? small : big, /*own_peak=*/true);
      if (s.status != (sent ? 0 : 1)) {
        std::fprintf(stderr, "a prompt of %d MiB failed with status %d\n", k ? mib : 0, s.status);
        return false;
      }
      rss[k] = s.rss_mib;
    }
    extra.push_back((rss[1] - rss[0]) / mib);
  }
  const double x = Median(extra);
  std::printf(
      "prompt of %d MiB piped to -p (%s): peak RSS beyond a small prompt = %.2fx the "
      "prompt (goal <= 3x: held once, copied at most twice) %s   [median of %d]\n",
      mib, refused ? "refused, over the context window" : "sent", x, x <= 3 ? "ok" : "OVER", runs);
  return true;
}

}  // namespace

int main() {
  if (zedod::bench::SmokeMode()) {
    const std::size_t body = MeasureEncoding(20, 1);
    return body > 0 && MeasurePerCall(20, 2, 1, body) && Measure(20, 1, 0.15, 3) &&
                   MeasurePrompt(1, 1, false)
               ? 0
               : 1;
  }
  const std::size_t body = MeasureEncoding(10000, 9);
  if (body == 0 || !MeasurePerCall(10000, 20, 3, body)) return 1;
  if (!MeasurePrompt(2, 5, false) || !MeasurePrompt(50, 3, true)) return 1;
  if (!Measure(10000, 5, 0.15, 3)) return 1;
  if (!Measure(100000, 5, 1.5, 2.5, 0.5)) return 1;
  return 0;
}
