// Tracing and run-state costs, each printed beside its goal: writing the
// run-state record when nothing changed and when a queue changed, the preview
// of a 1 MiB tool input, and the wall time tracing adds to `zedod -p` (signed
// in with a stored login, spans sent to a loopback collector) over the same
// run with tracing switched off.
//
//   scripts/build.sh bench --target zedod zedod_tracing_bench
//   build/bench/bench/zedod_tracing_bench
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/trace_content.h"
#include "cli/localenv/session_store.h"
#include "e2e/harness.h"
#include "process_sample.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace fg = fakegateway;

constexpr double kUnchangedGoalMicros = 50.0;
constexpr double kAddedWallGoalMillis = 5.0;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Run-state records: an agent with an owner id writing to a real session log.
void RunStateFigures(const fs::path& root) {
  agent::Config config;
  config.session_store =
      std::make_shared<cli::localenv::SessionStore>((root / "sessions").string());
  config.session_id = "0123456789abcdef0123456789abcdef";
  config.owner_id = "bench";
  auto a = agent::New(std::move(config));
  for (int i = 0; i < 20; ++i) a->EnqueueUserInput("cron", "queued prompt " + std::to_string(i));
  a->ResolvePendingPermission("toolu_1", true);

  const int rounds = bench::SmokeOr(20'000, 10);
  // The same answer again: the state is encoded and compared, nothing written.
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) a->ResolvePendingPermission("toolu_1", true);
  const double unchanged = Micros(Clock::now() - t0) / rounds;

  // A queued interjection and its rejection: two changes, two records.
  const int changes = bench::SmokeOr(2'000, 4);
  t0 = Clock::now();
  for (int i = 0; i < changes / 2; ++i) {
    a->SendInterjectMessage("also run the linter");
    a->RejectPendingInterjects("bench");
  }
  const double changed = Micros(Clock::now() - t0) / changes;
  std::printf("run-state record, nothing changed: %8.2f us   goal <= %.0f us %s\n", unchanged,
              kUnchangedGoalMicros, unchanged <= kUnchangedGoalMicros ? "ok" : "OVER");
  std::printf("run-state record, a queue changed: %8.2f us   (appended to the log)\n", changed);
}

void PreviewFigures() {
  const std::string blob(1 << 20, 'A');
  const std::vector<std::pair<const char*, std::string>> inputs = {
      {"JSON with a 1 MiB data URL", R"({"content":"data:image/png;base64,)" + blob + R"("})"},
      {"JSON with a 1 MiB string", R"({"content":")" + std::string(1 << 20, 'w') + R"("})"},
      {"1 MiB of text, not JSON", std::string(1 << 20, 't')},
  };
  const int rounds = bench::SmokeOr(50, 1);
  for (const auto& [name, input] : inputs) {
    std::size_t out = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) out += agent::PreviewRawJSONForTracing(input).size();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("tool input preview, %-28s %8.1f MiB/s  (%zu bytes out)\n", name,
                rounds * static_cast<double>(input.size()) / (1 << 20) / secs, out / rounds);
  }
}

// `zedod -p` of a text answer, signed in; tracing to a loopback collector or off.
int ProcessFigures() {
  e2e::Harness h;
  fg::FakeGateway collector;
  collector.SetHandler([](const fg::RecordedRequest&) { return fg::Response::Json("{}"); });
  h.gateway().SetHandler([](const fg::RecordedRequest& r) {
    if (r.path == "/code/api/v1/users/info") {
      return fg::Response::Json(R"({"code":0,"data":{"user":{"user_id":1,"name":"B"}}})");
    }
    if (r.path == "/code/api/v1/workspaces") {
      return fg::Response::Json(R"({"code":0,"data":{"workspaces":[{"id":3,"name":"A"}]}})");
    }
    if (r.path.starts_with("/code/api/v1/messages")) return fg::Response::Sse(e2e::TextStream(), 0);
    return fg::Response::Error(404, "no");
  });
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/auth-dev.json")
      << R"({"access_token":"a","refresh_token":"r","expires_at":"2099-01-01T00:00:00Z"})";
  const std::vector<std::string> base = {"HOME=" + h.home(), "PATH=/usr/bin:/bin",
                                         "ZEDOD_API_BASE_URL=" + h.gateway().BaseUrl() + "/"};
  auto with = [&](std::string extra) {
    auto env = base;
    env.push_back(std::move(extra));
    return env;
  };
  const auto off = with("ZEDOD_OTEL_DISABLED=true");
  const auto on = with("OTEL_EXPORTER_OTLP_ENDPOINT=" + collector.BaseUrl());
  const std::vector<std::string> args = {"-p", "hi", "--no-session-persistence"};
  const int runs = bench::SmokeOr(15, 1);
  std::vector<double> off_ms, on_ms;
  for (int i = 0; i < runs; ++i) {
    for (auto* env : {&off, &on}) {
      auto s = bench::RunProcess(zedod::bench::ZedodBinary(), args, *env, h.project());
      if (s.status != 0) {
        std::fprintf(stderr, "zedod -p failed with status %d\n", s.status);
        return 1;
      }
      (env == &off ? off_ms : on_ms).push_back(s.wall_s * 1e3);
    }
  }
  const double added = bench::Median(on_ms) - bench::Median(off_ms);
  std::printf(
      "zedod -p, tracing on over off:     %8.2f ms   goal <= %.1f ms %s  "
      "(off %.2f ms, on %.2f ms, median of %d; %zu exports)\n",
      added, kAddedWallGoalMillis, added <= kAddedWallGoalMillis ? "ok" : "OVER",
      bench::Median(off_ms), bench::Median(on_ms), runs, collector.Requests().size());
  return 0;
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() / ("zedod-tracing-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  RunStateFigures(root);
  PreviewFigures();
  const int status = ProcessFigures();
  fs::remove_all(root);
  return status;
}
