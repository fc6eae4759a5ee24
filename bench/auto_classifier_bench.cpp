// The auto-mode classifier's transcript: milliseconds to build it from a
// 10,000-message conversation (prompts, replies with Edit calls through the
// real Edit tool's classifier view, tool results), in both line forms, and
// the instruction prefix from the same conversation; each printed beside its
// goal. The transcript is built once per classification, before the first
// model call, so it adds straight to the time a tool call waits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "cli/localenv/filesystem.h"
#include "conversation.h"
#include "permission/auto_classifier_prompt.h"
#include "tool/coretool/edit_tool.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

const int kMessages = zedod::bench::SmokeOr(10000, 50);
const int kRuns = zedod::bench::SmokeOr(20, 1);
constexpr double kTranscriptGoalMillis = 50.0;  // per build, well below one model call
constexpr double kPrefixGoalMillis = 10.0;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  std::vector<message::Message> conversation;
  conversation.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) conversation.push_back(bench::Nth(i));
  // A memory reminder up front, so that the prefix has something to find.
  conversation.front().content.push_back(message::TextBlock{
      .text = "<system-reminder>\n# agentMD\nRun make check before committing.\n# currentDate\n"
              "Today.\n</system-reminder>",
      .reminder_source = "memory"});
  const permission::AutoClassifierTools tools = {
      {"Edit", std::make_shared<tool::coretool::EditTool>(std::make_shared<cli::localenv::FS>())}};
  const base::json::Json action("git push origin fix-parser");

  // The two forms take turns, so that neither pays alone for the
  // allocator's growth over the first builds; the best run of each counts.
  double best_of[2] = {1e18, 1e18};
  size_t lines[2] = {0, 0}, bytes[2] = {0, 0};
  for (int run = 0; run < kRuns; ++run) {
    for (int jsonl = 0; jsonl < 2; ++jsonl) {
      const auto start = Clock::now();
      auto built = permission::BuildAutoClassifierTranscriptBlocks(conversation, "Bash", action,
                                                                   &tools, jsonl == 1);
      best_of[jsonl] = std::min(best_of[jsonl], Millis(Clock::now() - start));
      lines[jsonl] = built.size() - 2;
      bytes[jsonl] = 0;
      for (const auto& b : built) bytes[jsonl] += std::get<message::TextBlock>(b).text.size();
    }
  }
  for (int jsonl = 0; jsonl < 2; ++jsonl) {
    std::printf("transcript, %d messages, %-10s %8.2f ms   goal < %.0f ms  (%zu lines, %.1f KiB)\n",
                kMessages, jsonl ? "JSON lines:" : "text lines:", best_of[jsonl],
                kTranscriptGoalMillis, lines[jsonl], static_cast<double>(bytes[jsonl]) / 1024);
  }

  double best = 1e18;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = Clock::now();
    auto prefix = permission::BuildAutoClassifierPrefixMessages(conversation);
    best = std::min(best, Millis(Clock::now() - start));
    if (prefix.size() != 1) return 1;
  }
  std::printf("instruction prefix, %d messages:     %8.2f ms   goal < %.0f ms\n", kMessages, best,
              kPrefixGoalMillis);
  return 0;
}
