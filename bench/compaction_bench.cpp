// Compaction's own time on a long conversation: 2,000 messages of about
// 180,000 tokens in a 200,000-token window, with a summarizer that answers at
// once, per turn (Compact) and before a model call (EmergencyCompact), each
// with the checkpoint record written to a session log. Printed beside the
// goal of 20 ms.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/localenv/session_store.h"
#include "compactor/compactor.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

class InstantSummarizer final : public agent::Summarizer {
 public:
  base::Result<agent::Summary> Summarize(const base::Context&,
                                         const agent::SummaryRequest&) override {
    return agent::Summary{"The user asked for a refactor; the files were read and edited.", 20};
  }
};

// Pairs of a Read call and its result, a user input every 50 messages; the
// last reply reports the whole conversation.
std::vector<message::Message> Conversation(int count, int64_t tokens) {
  std::vector<message::Message> out;
  const std::size_t result_bytes = static_cast<std::size_t>(tokens * 3 * 2 / count);
  for (int i = 0; out.size() < static_cast<std::size_t>(count); ++i) {
    if (i % 25 == 0) {
      message::Message in = message::Message{.role = "user", .content = {message::TextBlock{"next step " + std::to_string(i)}}};
      in.meta.emplace().kind = std::string(message::kKindUserInput);
      out.push_back(std::move(in));
      continue;
    }
    std::string id = "toolu_" + std::to_string(i);
    out.push_back(message::Message{
        .role = "assistant",
        .content = {message::ToolUseBlock{id, "Read",
                                          base::json::RawJson{R"({"file_path":"/src/f)" + std::to_string(i) + R"(.cpp"})"},
                                          ""}}});
    out.push_back(message::Message{
        .role = "user",
        .content = {message::ToolResultBlock{id, std::string(result_bytes, 'x'), false}}});
  }
  out.resize(static_cast<std::size_t>(count));
  out.back().usage = message::TokenUsage{.input_tokens = tokens};
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int kMessages = bench::SmokeOr(2000, 40);
  const int64_t kTokens = 180000;
  const int kRuns = bench::SmokeOr(15, 1);
  char tmpl[] = "/tmp/zedod-compaction-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  cli::localenv::SessionStore store(dir);
  const auto conversation = Conversation(kMessages, kTokens);
  const auto ctx = base::Context::Background();

  auto measure = [&](bool emergency, bool summary) {
    std::vector<double> ms;
    std::string kind;
    for (int r = 0; r < kRuns; ++r) {
      compactor::SummarizingCompactor c(std::make_shared<InstantSummarizer>(), nullptr,
                                        {.context_window = 200000, .max_output_tokens = 32000});
      agent::CompactInput in{.messages = conversation, .turn = 10, .force_semantic = summary};
      auto start = Clock::now();
      auto res = emergency ? c.EmergencyCompact(ctx, in) : c.Compact(ctx, in);
      if (!res || !store.Checkpoint(ctx, "s" + std::to_string(r), res->messages, "p", "c", res->kind)) {
        std::fprintf(stderr, "compaction failed\n");
        std::exit(1);
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      kind = res->kind;
    }
    std::printf("%-44s %8.2f ms  (goal <= 20 ms, %s)\n",
                emergency ? "emergency compaction + checkpoint"
                          : (summary ? "per-turn forced summary + checkpoint"
                                     : "per-turn compaction + checkpoint"),
                Median(ms), kind.c_str());
  };
  std::printf("%d messages, %lld tokens, window 200000\n", kMessages,
              static_cast<long long>(kTokens));
  measure(false, false);
  measure(false, true);
  measure(true, false);
  std::filesystem::remove_all(dir);
  return 0;
}
