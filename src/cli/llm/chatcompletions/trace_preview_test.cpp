/*
 * Checks how the trace previewers of chat-completions bodies cut, flatten and re-encode what gets
 * recorded. Two tests call the string functions directly; the other two run a capture function
 * through Capture and read the recorded attributes back with Attr. Expected texts are compared
 * literally, so a different key order, truncation marker or cache mark format fails here.
 */
#include "cli/llm/chatcompletions/trace_preview.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>

#include "cli/llm/middleware/span_test_util.h"
#include "platform/trace/recorder.h"

namespace zedod::cli::llm::chatcompletions {
namespace {

namespace trace = platform::trace;

class ChatTraceTest : public ::testing::Test, protected testing::SpanRecorder {};

TEST_F(ChatTraceTest, RequestPreview) {
  // 88 bytes over the 512 that a preview keeps, which gives the "truncated 88 bytes" expected
  // below.
  const std::string result(600, 'r');
  const std::string args = "{\"path\":\"" + std::string(700, 'p') + "\"}";
  std::string args_json;
  // Tool-call arguments are JSON text carried inside a JSON string, so their own quotes must be
  // escaped before they are spliced into the body.
  base::json::AppendQuoted(args_json, args);
  const std::string body =
      R"({"model":"deepseek/x","stream":true,"messages":[)"
      R"({"role":"system","content":[{"type":"text","text":"rules","cache_control":{"type":"ephemeral"}}]},)"
      R"({"role":"user","content":"see data:image/png;base64,iVBORw0KGgo= ok"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"Read","arguments":)" +
      args_json +
      R"(}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":")" +
      result +
      R"("}],)"
      R"("tools":[{"type":"function","function":{"name":"Read"}},{"type":"function","function":{}},{"type":"function","function":{"name":"Bash"}}]})";
  auto d = Capture([&](const base::Context& ctx) { CaptureChatCompletionsRequest(ctx, body); });

  EXPECT_EQ(Attr(d, "gen_ai.system_instructions"),
            "rules\n[cache_control: {\"type\":\"ephemeral\"}]");
  std::string input = *Attr(d, "gen_ai.input.messages");
  EXPECT_EQ(input.find("\"system\""), std::string::npos);
  // The user's text is not a rule's leaf: recorded untouched.
  EXPECT_NE(input.find("data:image/png;base64,iVBORw0KGgo= ok"), std::string::npos);
  EXPECT_NE(input.find(std::string(512, 'r') + "...[truncated 88 bytes]"), std::string::npos);
  EXPECT_NE(input.find("...[truncated "), std::string::npos);
  // Of the 700 p's not even 600 in a row remain, which shows that the call arguments were cut too,
  // not just the tool result.
  EXPECT_EQ(input.find(std::string(600, 'p')), std::string::npos);
  // The user message opens the array because the system message is gone, and "content" comes
  // before "role", unlike in the body, because the keys were sorted.
  EXPECT_TRUE(input.starts_with(R"([{"content":"see)")) << input;

  std::string wire = *Attr(d, "zedod.gen_ai.wire.request");
  // The wire attribute does redact the image data that the messages attribute keeps; the payload
  // is 12 characters, counting the "=" padding.
  EXPECT_NE(wire.find("data:image/png;base64,[redacted 12 chars] ok"), std::string::npos);
  // The tool without a name counts here but adds nothing to the name list, hence 3 tools and two
  // names.
  EXPECT_EQ(Attr(d, "zedod.gen_ai.tool.count"), "3");
  EXPECT_EQ(Attr(d, "zedod.gen_ai.tool.names"), "Read,Bash");
  EXPECT_EQ(Attr(d, "gen_ai.request.params"), R"({"model":"deepseek/x","stream":true})");
}

TEST_F(ChatTraceTest, OnlyASystemMessageStillReencodes) {
  const std::string messages =
      R"([{"role":"system","content":"s"},{"role":"user","content":"u","name":"n"}])";
  // Dropping the system message counts as a change, so the user message is re-encoded and "name"
  // moves ahead of "role".
  EXPECT_EQ(PreviewChatCompletionsMessages(messages),
            R"([{"content":"u","name":"n","role":"user"}])");
  EXPECT_EQ(ExtractChatCompletionsSystem(messages), "s");
  const std::string untouched = R"([{"role":"user","content":"u"}])";
  EXPECT_EQ(PreviewChatCompletionsMessages(untouched), untouched);
  EXPECT_EQ(ExtractChatCompletionsSystem(untouched), "");
}

TEST_F(ChatTraceTest, FlattenContent) {
  EXPECT_EQ(FlattenContentForTrace(""), "");
  EXPECT_EQ(FlattenContentForTrace("null"), "");
  EXPECT_EQ(FlattenContentForTrace(R"("plain")"), "plain");
  // A null cache_control leaves no mark, so the parts join directly.
  EXPECT_EQ(FlattenContentForTrace(R"([{"text":"a"},{"text":"b","cache_control":null}])"), "ab");
  // The mark repeats the JSON as written, inner spaces included.
  EXPECT_EQ(FlattenContentForTrace(R"([{"text":"a","cache_control":{ "type" : "ephemeral" }}])"),
            "a\n[cache_control: { \"type\" : \"ephemeral\" }]");
  EXPECT_EQ(FlattenContentForTrace("42"), "42");
  // An array whose items are not objects falls back to its raw JSON.
  EXPECT_EQ(FlattenContentForTrace(R"(["x"])"), R"(["x"])");
}

TEST_F(ChatTraceTest, ResponsePreview) {
  const std::string plain =
      R"({"id":"c","choices":[{"index":0,"message":{"role":"assistant","content":"hi"}}]})";
  auto d = Capture([&](const base::Context& ctx) { CaptureChatCompletionsResponse(ctx, plain); });
  EXPECT_EQ(Attr(d, "zedod.gen_ai.wire.response"), plain);
  EXPECT_EQ(Attr(d, "gen_ai.output.messages"), plain);

  // 800 bytes less the 512 kept leaves the 288 reported as truncated.
  const std::string long_args(800, 'a');
  const std::string with_call =
      R"({"choices":[{"message":{"role":"assistant","content":")" + std::string(900, 'c') +
      R"(","tool_calls":[{"function":{"name":"Bash","arguments":")" + long_args + R"("}}]}}]})";
  d = Capture([&](const base::Context& ctx) { CaptureChatCompletionsResponse(ctx, with_call); });
  std::string out = *Attr(d, "gen_ai.output.messages");
  EXPECT_NE(out.find(std::string(512, 'a') + "...[truncated 288 bytes]"), std::string::npos);
  EXPECT_NE(out.find(std::string(900, 'c')), std::string::npos);  // message text stays whole
}

}  // namespace
}  // namespace zedod::cli::llm::chatcompletions
