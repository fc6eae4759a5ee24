// Memory's own costs, the model excluded (it answers at once): one
// extraction's write into a 1 MiB daily log (read, header check, append;
// goal <= 2 ms) and one project review over 20 daily logs of 5 sessions
// (listing, reading, the logs text, MEMORY.md and _meta.json replaced).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/localenv/filesystem.h"
#include "memory/extractor.h"
#include "memory/review/review.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

class InstantModel final : public provider::LLM {
 public:
  explicit InstantModel(std::string text) : text_(std::move(text)) {}
  base::Result<provider::ChatResponse> Chat(const base::Context&,
                                            const provider::ChatParams&) override {
    return provider::ChatResponse{.content = {message::TextBlock{text_}},
                                  .stop_reason = "end_turn"};
  }

 private:
  std::string text_;
};

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  const int kRuns = bench::SmokeOr(50, 1);
  const std::size_t kLogBytes = bench::SmokeOr<std::size_t>(1 << 20, 4096);
  char tmpl[] = "/tmp/zedod-memory-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const auto ctx = base::Context::Background();
  auto fs = std::make_shared<cli::localenv::FS>();
  const auto now = std::chrono::system_clock::now();

  // Extraction: today's log holds 1 MiB of other sessions' observations.
  const std::filesystem::path project = dir / "project/memory";
  std::filesystem::create_directories(project / "logs");
  {
    std::string log;
    for (int s = 0; log.size() < kLogBytes; ++s) {
      log += "\n## Session other-" + std::to_string(s) + "\n";
      for (int i = 0; i < 20 && log.size() < kLogBytes; ++i) {
        log += "- [preference] prefers small focused commits with clear messages\n";
      }
    }
    std::ofstream(memory::DailyLogPath(project.string(), memory::LocalDate(now))) << log;
  }
  memory::Extractor extractor(fs, project.string(), (dir / "memory").string());
  auto model = std::make_shared<InstantModel>("- [workflow] runs the tests before each commit");
  std::vector<message::Message> convo = {
      message::Message{.role = "user", .content = {message::TextBlock{"please commit"}}}};
  std::vector<double> extract_ms;
  for (int r = 0; r < kRuns; ++r) {
    extractor.ResetCursor();
    auto start = Clock::now();
    extractor.Run(ctx, memory::ExtractParams{.llm = model,
                                             .model = "anthropic/instant",
                                             .session_id = "bench-session",
                                             .messages = convo,
                                             .forced = true});
    extract_ms.push_back(Ms(Clock::now() - start));
  }
  std::printf("%-44s %8.3f ms  (goal <= 2 ms)\n", "extraction write, 1 MiB daily log",
              MedianOf(extract_ms));

  // Review: 20 logs of 5 sessions each; MEMORY.md and _meta.json removed
  // between runs so every run is due.
  const std::filesystem::path reviewed = dir / "projects/-bench/memory";
  for (int d = 1; d <= 20; ++d) {
    std::string log;
    for (int s = 0; s < 5; ++s) {
      log += "\n## Session day" + std::to_string(d) + "-" + std::to_string(s) + "\n";
      for (int i = 0; i < 10; ++i) log += "- [convention] tests sit beside the code they test\n";
    }
    char name[32];
    std::snprintf(name, sizeof name, "2026-01-%02d.md", d);
    std::filesystem::create_directories(reviewed / "logs");
    std::ofstream(reviewed / "logs" / name) << log;
  }
  auto router = std::make_shared<provider::Router>();
  auto reviewer_model = std::make_shared<InstantModel>(
      "<!-- timezone: UTC -->\n## Tests beside the code (created: 2026-01-01, verified: "
      "2026-01-20)\nTests live next to the code they cover.");
  router->Register("anthropic", [reviewer_model] { return reviewer_model; });
  // Logs from January stay: the clock stands in mid-January.
  base::FakeClock clock(std::chrono::system_clock::from_time_t(1768996800));  // 2026-01-21
  std::vector<double> review_ms;
  for (int r = 0; r < kRuns; ++r) {
    std::filesystem::remove(reviewed / "_meta.json");
    memory::review::Reviewer reviewer(
        memory::review::ReviewEnv{.fs = fs, .on_metric = nullptr, .clock = &clock},
        reviewed.string());
    auto start = Clock::now();
    auto st = reviewer.ReviewIfNeeded(ctx, *router, {"anthropic/instant"});
    review_ms.push_back(Ms(Clock::now() - start));
    if (!st || !std::filesystem::exists(reviewed / "_meta.json")) {
      std::fprintf(stderr, "review failed\n");
      return 1;
    }
  }
  std::printf("%-44s %8.3f ms  (no goal; model excluded)\n", "project review, 20 logs",
              MedianOf(review_ms));
  std::filesystem::remove_all(dir);
  return 0;
}
