// Session-log speed: the time to load a 100,000-message log (with its size)
// and the time to append one message, each printed beside its goal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "cli/localio/session_store.h"
#include "message/message.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;

// A conversation shaped like a working session: prompts, replies with
// reasoning, text and tool calls, and tool results, each linked to the one before.
message::Message Nth(int i) {
  std::string para;
  for (int k = 0; k < 3 + i % 5; ++k) para += "The function <parse> returns & logs each \"line\". ";
  message::Message m{.uuid = "m" + std::to_string(i),
                     .parent_uuid = i == 0 ? "" : "m" + std::to_string(i - 1)};
  switch (i % 3) {
    case 0:
      m.role = "user";
      m.content.push_back(message::TextBlock{.text = "Please fix the parser. " + para});
      break;
    case 1:
      m.role = "assistant";
      m.usage = message::TokenUsage{.input_tokens = 12000, .output_tokens = 800};
      m.meta = message::MessageMeta{.provider = "anthropic", .model = "anthropic/ziruva-apex-4.8"};
      m.content.push_back(
          message::ThinkingBlock{.thinking = para, .signature = std::string(120, 'S')});
      m.content.push_back(message::TextBlock{.text = para});
      m.content.push_back(message::ToolUseBlock{
          .id = "toolu_" + std::to_string(i),
          .name = "Edit",
          .input = {
              R"({"file_path":"/src/main.cpp","old_string":"int main() {\n  return 0;\n}",)"
              R"("new_string":"int main() {\n  run();\n  return 0;\n}","replace_all":false})"}});
      break;
    default:
      m.role = "user";
      m.content.push_back(message::ToolResultBlock{.tool_use_id = "toolu_" + std::to_string(i - 1),
                                                   .content = para + para});
      break;
  }
  return m;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zedod-bench-" + std::to_string(::getpid())))
          .string();
  cli::localio::SessionStore store(dir);
  const auto ctx = base::Context::Background();

  const auto append_start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (!store.Append(ctx, "bench", Nth(i))) {
      std::fprintf(stderr, "append failed\n");
      return 1;
    }
  }
  const double append_each = Seconds(Clock::now() - append_start) / kMessages;
  const auto size = std::filesystem::file_size(store.SessionPath("bench"));

  double best_load = 1e9, best_full = 1e9, best_raw = 1e9;
  size_t loaded = 0;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    auto messages = store.Load(ctx, "bench");
    best_load = std::min(best_load, Seconds(Clock::now() - start));
    loaded = messages ? messages->size() : 0;
    start = Clock::now();
    auto full = store.LoadFull(ctx, "bench");
    best_full = std::min(best_full, Seconds(Clock::now() - start));
    start = Clock::now();
    auto raw = store.LoadRaw(ctx, "bench", "session-title");
    best_raw = std::min(best_raw, Seconds(Clock::now() - start));
  }
  std::filesystem::remove_all(dir);

  std::printf("session log: %d messages, %.1f MB (%zu loaded)\n", kMessages,
              static_cast<double>(size) / 1e6, loaded);
  std::printf("load (Load):        %.3f s    goal <= 0.3 s\n", best_load);
  std::printf("load (LoadFull):    %.3f s    goal <= 0.3 s\n", best_full);
  std::printf("  of which reading and classifying the rows (LoadRaw): %.3f s\n", best_raw);
  std::printf("append one message: %.1f us   (mean of %d appends to the growing log)\n",
              append_each * 1e6, kMessages);
  return loaded == kMessages ? 0 : 1;
}
