// Message encode and decode throughput (bytes of JSON per second) on a mix
// shaped like a session log, and parsing a wide dynamic object. Each figure's
// label names its goal.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "message/message.h"

namespace {

using namespace zedod::message;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A busy agent turn: the user's prompt (not all ASCII), reasoning with its
// signature, text, tool calls with nested inputs, and the results that answer
// them (source text full of quotes, newlines, tabs and <, >, &).
std::vector<Message> Conversation() {
  const std::string para = Repeat("The function <parse> returns & logs each \"line\". ", 40);
  const std::string prose =
      Repeat("Déjà vu: the café’s naïve résumé — 東京 の テスト, emoji 🚀 and ✓ marks. ", 12);
  const std::string code = Repeat(
      "int main(int argc, char** argv) {\n\tif (argc < 2 && argv[1] != \"-x\") {\n"
      "\t\tstd::cout << \"usage: \" << argv[0] << '\\n';\n\t}\n\treturn 0;\n}\n",
      20);
  const std::string signature = Repeat("EqQBCkgIARABGAIiQK7mZ1x9+/QxZ3T", 10);
  std::vector<Message> out;

  out.push_back(Message{.role = "user",
                        .content = {TextBlock{.text = prose}},
                        .meta = MessageMeta{.kind = "user_input", .turn_id = 7},
                        .uuid = "0a9b8c7d-2222-4e5f-8a6b-7c8d9e0f1a2b",
                        .parent_uuid = "9f8e7d6c-3333-4a5b-8c7d-6e5f4a3b2c1d"});

  Message reply{.role = "assistant",
                .usage = TokenUsage{.input_tokens = 12000,
                                    .output_tokens = 800,
                                    .cache_read_input_tokens = 11000},
                .meta = MessageMeta{.provider = "anthropic", .model = "anthropic/ziruva-apex-4.8"},
                .uuid = "6f1c2f4e-1111-4c3b-9a55-0d1e2f3a4b5c",
                .parent_uuid = "0a9b8c7d-2222-4e5f-8a6b-7c8d9e0f1a2b"};
  reply.content.push_back(ThinkingBlock{.thinking = para + prose, .signature = signature});
  reply.content.push_back(TextBlock{.text = para});
  for (int i = 0; i < 3; ++i) {
    reply.content.push_back(ToolUseBlock{
        .id = "toolu_01ABCDEF" + std::to_string(i),
        .name = "Edit",
        .input = {R"({"file_path":"/src/main.cpp","old_string":"int main() {\n  return 0;\n}",)"
                  R"("new_string":"int main() {\n  run(\"caf\u00e9\");\n  return 0;\n}",)"
                  R"("replace_all":false})"}});
  }
  reply.content.push_back(ToolUseBlock{
      .id = "toolu_01ABCDEF3",
      .name = "TodoWrite",
      .input = {R"({"todos":[{"content":"Read the parser","status":"completed","priority":"high",)"
                R"("id":"1"},{"content":"Fix \"depth\" < 10000 & test","status":"in_progress",)"
                R"("priority":"medium","id":"2","meta":{"tags":["json","speed"],"n":1.5e3}},)"
                R"({"content":"Benchmark","status":"pending","priority":"low","id":"3"}]})"}});
  out.push_back(reply);

  Message results{.role = "user", .uuid = "u2", .parent_uuid = reply.uuid};
  for (int i = 0; i < 4; ++i) {
    results.content.push_back(ToolResultBlock{.tool_use_id = "toolu_01ABCDEF" + std::to_string(i),
                                              .content = i == 0 ? code : para});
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
  state.SetLabel("goal >= 1 GB/s");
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
  state.SetLabel("goal >= 1 GB/s");
}
BENCHMARK(BM_MessageDecode);

void BM_ParseWideObject(benchmark::State& state) {
  std::string text = "{";
  for (int i = 0; i < 50000; ++i) {
    if (i > 0) text += ',';
    text += "\"key" + std::to_string(i) + "\":" + std::to_string(i);
  }
  text += '}';
  for (auto _ : state) {
    auto value = zedod::base::json::Parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetLabel("50,000 keys; goal < 50 ms");
}
BENCHMARK(BM_ParseWideObject)->Unit(benchmark::kMillisecond);

}  // namespace
