// A large tool input streaming into the interactive session: the real zedod
// in a pseudo-terminal against the loopback fake gateway, whose model asks
// for a Write of 8 MB and then of 16 MB, the input in 256-byte pieces as a
// model sends it, edits accepted. Each figure is the program's CPU time
// from the tool call's request being served to the next model request, the
// median of three runs; the goal is that it grows linearly with the input
// (16 MB <= 2.2x 8 MB).
//
//   build/bench/bench/zedod_tool_stream_bench [MB ...]
//
// Sizes given as arguments (in MB) are measured instead, each on its own
// line. ZEDOD_BENCH_BINARY names another build to measure.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "e2e/harness.h"
#include "fixture_files.h"
#include "process_sample.h"
#include "pty_session.h"
#include "smoke.h"

namespace {

using zedod::e2e::Harness;
using zedod::fakegateway::RecordedRequest;
using zedod::fakegateway::Response;
using namespace std::chrono_literals;

constexpr size_t kPiece = 256;
constexpr std::string_view kPrompt = "write the big file";

// The model's reply asking for a Write of `bytes` of text lines, each
// different, to the project's big.txt.
std::string WriteReply(const Harness& h, size_t bytes) {
  const std::string content = zedod::bench::ReportLines(bytes);
  std::string input = "{\"file_path\": ";
  zedod::base::json::AppendQuoted(input, h.project() + "/big.txt");
  input += ", \"content\": ";
  zedod::base::json::AppendQuoted(input, content);
  input += "}";
  return zedod::e2e::ToolUseStreamInPieces("Write", input, kPiece);
}

// CPU seconds of one session from serving the Write's reply to the model's
// next request; exits on failure.
double WriteCpu(size_t bytes) {
  Harness h;
  const std::string reply = WriteReply(h, bytes);
  std::atomic<int> pid{0};
  std::mutex mu;
  double start = -1, end = -1;
  h.gateway().SetHandler([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    // Only the turn's own requests carry the tools; side requests (a title,
    // a suggestion) get a short answer.
    const bool turn =
        r.body.find(kPrompt) != std::string::npos && r.body.find("\"tools\"") != std::string::npos;
    if (turn && start < 0) {
      start = zedod::bench::ProcessCpuSeconds(pid);
      return Response::Sse(reply, 0);
    }
    if (turn && end < 0 && r.body.find("tool_result") != std::string::npos) {
      end = zedod::bench::ProcessCpuSeconds(pid);
    }
    return Response::Sse(zedod::e2e::TextStream(), 0);
  });
  const auto t = zedod::bench::StartInPty(h, zedod::bench::ZedodBinary(),
                                          {"--permission-mode", "acceptEdits"});
  pid = t->pid();
  if (!t->WaitForText("Zedod Code", 60s)) {
    std::fprintf(stderr, "no header\n");
    std::exit(1);
  }
  t->Write(std::string(kPrompt));
  if (!t->WaitForText(std::string("> ") + std::string(kPrompt), 60s)) std::exit(1);
  t->Write("\r");
  if (!t->WaitForText("Hello there!", 600s)) {
    std::fprintf(stderr, "the turn did not end\n");
    std::exit(1);
  }
  t->Write("\x03\x03");
  (void)t->WaitExit(30s);
  std::lock_guard lock(mu);
  if (start < 0 || end < 0) {
    std::fprintf(stderr, "the Write's requests were not seen\n");
    std::exit(1);
  }
  return end - start;
}

double MedianWriteCpu(size_t bytes, int runs) {
  std::vector<double> cpus;
  for (int i = 0; i < runs; ++i) cpus.push_back(WriteCpu(bytes));
  return zedod::bench::Median(cpus);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = zedod::bench::SmokeOr(3, 1);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      const double mb = std::atof(argv[i]);
      std::printf("interactive Write of %g MB: %.2f s CPU\n", mb,
                  MedianWriteCpu(static_cast<size_t>(mb * 1e6), runs));
    }
    return 0;
  }
  const size_t small = zedod::bench::SmokeOr<size_t>(8'000'000, 80'000);
  const double cpu_small = MedianWriteCpu(small, runs);
  const double cpu_large = MedianWriteCpu(2 * small, runs);
  const double growth = cpu_large / cpu_small;
  std::printf(
      "interactive Write in %zu-byte pieces: %.0f MB %.2f s CPU, %.0f MB %.2f s CPU = %.2fx "
      "(goal 16 MB <= 2.2x 8 MB) %s\n",
      kPiece, static_cast<double>(small) / 1e6, cpu_small, static_cast<double>(2 * small) / 1e6,
      cpu_large, growth, growth <= 2.2 ? "ok" : "OVER");
  return 0;
}
