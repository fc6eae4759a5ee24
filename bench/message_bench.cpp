// Message encode and decode throughput (bytes of JSON per second).
#include <benchmark/benchmark.h>

#include "message/message.h"

namespace {

using namespace zedod::message;

// A reply shaped like a busy agent turn: reasoning, text, several tool calls
// with nested inputs, and the tool results that answer them.
std::vector<Message> Conversation() {
  std::vector<Message> out;
  std::string para;
  for (int i = 0; i < 40; ++i) para += "The function <parse> returns & logs each \"line\". ";
  Message reply{.role = "assistant",
                .usage = TokenUsage{.input_tokens = 12000, .output_tokens = 800},
                .meta = MessageMeta{.provider = "anthropic", .model = "anthropic/ziruva-apex-4.8"},
                .uuid = "6f1c2f4e-1111-4c3b-9a55-0d1e2f3a4b5c",
                .parent_uuid = "0a9b8c7d-2222-4e5f-8a6b-7c8d9e0f1a2b"};
  reply.content.push_back(ThinkingBlock{.thinking = para, .signature = std::string(300, 'S')});
  reply.content.push_back(TextBlock{.text = para});
  for (int i = 0; i < 4; ++i) {
    reply.content.push_back(ToolUseBlock{
        .id = "toolu_01ABCDEF" + std::to_string(i),
        .name = "Edit",
        .input = {R"({"file_path":"/src/main.cpp","old_string":"int main() {\n  return 0;\n}",)"
                  R"("new_string":"int main() {\n  run();\n  return 0;\n}","replace_all":false})"}});
  }
  out.push_back(reply);
  Message results{.role = "user", .uuid = "u2", .parent_uuid = reply.uuid};
  for (int i = 0; i < 4; ++i) {
    results.content.push_back(
        ToolResultBlock{.tool_use_id = "toolu_01ABCDEF" + std::to_string(i), .content = para});
  }
  out.push_back(results);
  return out;
}

void BM_MessageEncode(benchmark::State& state) {
  const auto messages = Conversation();
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto out = MarshalJSON(m);
      bytes += static_cast<int64_t>(out->size());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MessageEncode);

void BM_MessageDecode(benchmark::State& state) {
  std::vector<std::string> lines;
  for (const auto& m : Conversation()) lines.push_back(*MarshalJSON(m));
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto m = UnmarshalJSON(line);
      bytes += static_cast<int64_t>(line.size());
      benchmark::DoNotOptimize(m);
    }
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MessageDecode);

}  // namespace
