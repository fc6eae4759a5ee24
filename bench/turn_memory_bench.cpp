// Memory that follows the conversation: the real zedod in a pseudo-terminal
// against the loopback fake gateway, 300 turns that each run a Bash command
// printing 2,000 lines and then answer in a line. Printed beside their goals:
// the resident size after the 300 turns (with its growth per turn from the
// first turn on, and the size of the largest request sent to the model).
//
//   build/bench/bench/zedod_turn_memory_bench
// ZEDOD_BENCH_BINARY names another build to measure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "smoke.h"
#include "testkit/pty_terminal.h"

namespace {

using zedod::e2e::Harness;
using zedod::fakegateway::FakeGateway;
using zedod::fakegateway::GatewayOptions;
using zedod::fakegateway::Response;
using zedod::testkit::PtyTerminal;
using namespace std::chrono_literals;

// The program measured: the one built beside this benchmark, or another
// build of it named by ZEDOD_BENCH_BINARY (to compare two builds).
std::string Binary() {
  const char* other = std::getenv("ZEDOD_BENCH_BINARY");
  return other != nullptr && *other != 0 ? other : zedod::e2e::ZedodBinary();
}

// A /proc/<pid>/status figure in MiB ("VmRSS", "VmHWM"); 0 when unreadable.
double StatusMiB(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// The recorded answer "Hello there!" with "there" replaced by "turn <n>".
std::string AnswerOf(int n) {
  return zedod::e2e::ReplaceAll(zedod::e2e::TextStream(), "\"text\":\" there\"",
                                "\"text\":\" turn " + std::to_string(n) + "\"");
}

// The model: a prompt "turn <n> please" is answered with the Bash call,
// the call's result with the line "Hello turn <n>!". Requests the session
// makes on its own (a title, a suggestion) get that line too.
Response Model(const zedod::fakegateway::RecordedRequest& r) {
  const std::string_view body = r.body;
  const size_t prompt = body.rfind(" please");
  int n = 0;
  if (prompt != std::string_view::npos) {
    size_t start = prompt;
    while (start > 0 && body[start - 1] >= '0' && body[start - 1] <= '9') --start;
    for (size_t i = start; i < prompt; ++i) n = n * 10 + (body[i] - '0');
  }
  const size_t result = body.rfind("\"tool_result\"");
  if (prompt != std::string_view::npos && (result == std::string_view::npos || result < prompt)) {
    return Response::Sse(
        zedod::e2e::ToolUsesStream(
            "toolu_t" + std::to_string(n) + "_",
            {{"Bash", R"({"command":"seq 2000","description":"Print 2,000 lines"})"}}),
        0);
  }
  return Response::Sse(AnswerOf(n), 0);
}

// Types `line` and sends it once the input box shows it.
bool Send(PtyTerminal& t, const std::string& line) {
  t.Write(line);
  if (!t.WaitFor(
          [&](const zedod::testkit::VirtualTerminal& vt) {
            return vt.ScreenText().find(line) != std::string::npos;
          },
          30s)) {
    return false;
  }
  t.Write("\r");
  return true;
}

}  // namespace

int main() {
  const int turns = zedod::bench::SmokeOr(300, 3);
  Harness h;
  // The requests' bodies are not kept: 600 of them would hold gigabytes here.
  FakeGateway gw(GatewayOptions{.keep_bodies = false});
  gw.SetHandler(Model);
  auto started = PtyTerminal::Start(
      {.argv = {"/usr/bin/env", "-C", h.project(), Binary(), "--anthropic",
                "--dangerously-skip-permissions"},
       .rows = 30,
       .cols = 100,
       .env = {"HOME=" + h.home(), "SHELL=/bin/bash", "LANG=C.UTF-8",
               "ANTHROPIC_API_KEY=sk-ant-bench", "ANTHROPIC_BASE_URL=" + gw.BaseUrl()}});
  if (!started) {
    std::fprintf(stderr, "cannot start zedod: %s\n", started.error().What().c_str());
    return 1;
  }
  PtyTerminal& t = **started;
  if (!t.WaitForText("Zedod Code", 60s)) {
    std::fprintf(stderr, "no header\n");
    return 1;
  }
  const double at_start = StatusMiB(t.pid(), "VmRSS");
  double after_first = 0;
  for (int i = 1; i <= turns; ++i) {
    if (!Send(t, "turn " + std::to_string(i) + " please")) {
      std::fprintf(stderr, "turn %d: the prompt never showed\n", i);
      return 1;
    }
    if (!t.WaitForText("Hello turn " + std::to_string(i) + "!", 60s)) {
      std::fprintf(stderr, "turn %d never ended; the screen:\n%s\n", i,
                   t.term().ScreenText().c_str());
      return 1;
    }
    if (i == 1) {
      std::this_thread::sleep_for(1s);  // at rest, as at the end
      after_first = StatusMiB(t.pid(), "VmRSS");
    }
  }
  // The session at rest: the work it starts after a turn (a suggestion, a
  // memory extraction, each a model call) has ended.
  for (size_t seen = gw.Requests().size();;) {
    std::this_thread::sleep_for(1s);
    const size_t now = gw.Requests().size();
    if (now == seen) break;
    seen = now;
  }
  const double at_end = StatusMiB(t.pid(), "VmRSS");
  const double peak = StatusMiB(t.pid(), "VmHWM");
  size_t conversation = 0;
  for (const auto& r : gw.Requests()) conversation = std::max(conversation, r.body_size);
  t.Write("\x03\x03");
  (void)t.WaitExit(30s);

  std::printf("%d turns of a command printing 2,000 lines; the largest request sent %.2f MB\n",
              turns, static_cast<double>(conversation) / 1e6);
  std::printf("resident at start %.1f MiB, after the first turn %.1f MiB, peak %.1f MiB\n",
              at_start, after_first, peak);
  std::printf("resident after %d turns: %.1f MiB (goal <= 60 MiB) %s\n", turns, at_end,
              at_end <= 60 ? "ok" : "OVER");
  std::printf("  growth per turn after the first: %.1f KiB\n",
              turns > 1 ? (at_end - after_first) * 1024.0 / (turns - 1) : 0.0);
  return 0;
}
