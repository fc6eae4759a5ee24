/*
 * Pins the request body as exact JSON text, so key order, escaping and omitted keys all count. One
 * golden conversation covers the item conversion, a table covers the reasoning options by effort
 * and model, and two short tests cover unusual bytes in text and a broken tool schema. The tests
 * call BuildResponsesParams directly and need no gateway.
 */
#include "cli/llm/responses_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/llm/stream_test_util.h"

namespace zedod::cli::llm {
namespace {

using namespace testing::blocks;
using testing::Msg;

// Also stamped on the golden assistant messages whose reasoning must survive; with another id
// there the model filter would drop it.
constexpr const char* kResponsesModel = "openai/gpt-5.5";

// A failed build is recorded as a test failure and yields an empty string, so the caller's
// comparison still runs instead of reading a missing value.
std::string ResponsesBody(const provider::ChatParams& params, bool stream) {
  auto body = BuildResponsesParams(params, stream);
  EXPECT_TRUE(body.has_value()) << body.error().What();
  return body.value_or("");
}

// Runs every kind of content block through one body, with reasoning from this model, from another
// model and from another provider.
TEST(ResponsesRequestTest, GoldenConversation) {
  provider::ChatParams p;
  p.model = kResponsesModel;
  // The empty middle block must leave no trace: the two others are joined by exactly one blank
  // line.
  p.system = {{"Be brief."}, {"", true}, {"Use <tools> & care."}};
  p.max_tokens = 4096;
  // Neither the temperature nor the stop sequences appear in the expected body; they are set to
  // show that they are not sent.
  p.temperature = 0.3;
  p.stop_sequences = {"END"};
  p.thinking_effort = "high";
  // Given as Write, Bash, Read and expected as Bash, Read, Write. Read has no description and no
  // schema, so only its type and name are written.
  p.tools = {{"Write", "Writes.", {R"({"type":"object"})"}},
             {"Bash",
              "Runs.",
              {R"({"type": "object", "properties": {"command": {"type": "string"}}})"},
              true},
             {"Read", "", {}}};
  // The third message puts text between two tool results, which must split into three items in
  // that order. The call without input must be sent with "{}" as its arguments.
  p.messages = {
      Msg("user", {TextBlock{"hi"}, ImageBlock{"image/png", "QUJD"}, TextBlock{""}}),
      Msg("assistant",
          {ThinkingBlock{"plan", "enc1"}, TextBlock{"ok"},
           ToolUseBlock{"call_1", "Read", {R"({"path": "a"})"}},
           ToolUseBlock{"call_2", "Bash", {}}},
          "openai", kResponsesModel),
      Msg("user", {ToolResultBlock{"call_1", "data"}, TextBlock{"and"},
                   ToolResultBlock{"call_2", "boom", true}}),
      // Another provider's reasoning is dropped, and a message left empty too.
      Msg("assistant", {ThinkingBlock{"other", "s"}, TextBlock{"x"}}, "anthropic", "a/b"),
      Msg("assistant", {ThinkingBlock{"other", "s"}}, "anthropic", "a/b"),
      // So is the reasoning of another model of the same provider.
      Msg("assistant", {ThinkingBlock{"old", "s"}}, "openai", "openai/gpt-5.4"),
      Msg("assistant",
          {ThinkingBlock{"", "enc2"}, RedactedThinkingBlock{"red"}, ThinkingBlock{"t", ""},
           CommandBlock{"x"}},
          "openai", kResponsesModel),
  };
  // Kept to show at the end that sorting the tools did not touch the caller's list.
  const auto tools_before = p.tools;
  EXPECT_EQ(
      ResponsesBody(p, true),
      R"({"model":"openai/gpt-5.5","instructions":"Be brief.\n\nUse \u003ctools\u003e \u0026 care.","input":[)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hi"},{"type":"input_image","image_url":"data:image/png;base64,QUJD"}]},)"
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"plan"}],"encrypted_content":"enc1"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]},)"
      R"({"type":"function_call","call_id":"call_1","name":"Read","arguments":"{\"path\": \"a\"}"},)"
      R"({"type":"function_call","call_id":"call_2","name":"Bash","arguments":"{}"},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"data"},)"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"and"}]},)"
      R"({"type":"function_call_output","call_id":"call_2","output":"[error] boom"},)"
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"x"}]},)"
      R"({"type":"reasoning","summary":[],"encrypted_content":"enc2"},)"
      R"({"type":"reasoning","summary":[],"encrypted_content":"red"},)"
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"t"}]}],)"
      R"("tools":[{"type":"function","name":"Bash","description":"Runs.","parameters":{"type":"object","properties":{"command":{"type":"string"}}}},)"
      R"({"type":"function","name":"Read"},)"
      R"({"type":"function","name":"Write","description":"Writes.","parameters":{"type":"object"}}],)"
      R"("max_output_tokens":4096,"reasoning":{"effort":"high","summary":"auto"},"store":false,"stream":true,)"
      R"("include":["reasoning.encrypted_content"]})");
  EXPECT_EQ(p.tools, tools_before);
}

TEST(ResponsesRequestTest, ReasoningOptionsByEffort) {
  // Expected whenever no effort is named: the summary is still requested and the encrypted content
  // still included.
  const std::string with_summary =
      R"("reasoning":{"summary":"auto"},"store":false,"stream":false,"include":["reasoning.encrypted_content"]})";
  struct Case {
    std::string model;
    std::string effort;
    std::string tail;  // after "input":[],
  };
  // An unknown effort such as "whatever" is passed on unchecked. A model missing from the table is
  // treated like one that does not list "off".
  const Case cases[] = {
      {kResponsesModel, "", with_summary},
      {kResponsesModel, "high",
       R"("reasoning":{"effort":"high","summary":"auto"},"store":false,"stream":false,"include":["reasoning.encrypted_content"]})"},
      {kResponsesModel, "whatever",
       R"("reasoning":{"effort":"whatever","summary":"auto"},"store":false,"stream":false,"include":["reasoning.encrypted_content"]})"},
      // "off" is sent as no reasoning only to a model that lists it.
      {"anthropic/ziruva-breeze-4.5", "off", R"("store":false,"stream":false})"},
      {kResponsesModel, "off", with_summary},
      {"openai/not-in-the-table", "off", with_summary},
  };
  for (const Case& c : cases) {
    provider::ChatParams p;
    p.model = c.model;
    p.thinking_effort = c.effort;
    // Two empty system blocks must produce no "instructions" key, which the expected prefix checks
    // by going straight from the model to the input.
    p.system = {{""}, {""}};
    EXPECT_EQ(ResponsesBody(p, false), R"({"model":")" + c.model + R"(","input":[],)" + c.tail)
        << c.model << " " << c.effort;
  }
}

TEST(ResponsesRequestTest, HostileTextIsWrittenAsValidJSON) {
  provider::ChatParams p;
  p.model = kResponsesModel;
  // The explicit length of 9 bytes keeps the zero byte; without it the string would end after "a".
  // Each of the two invalid bytes is expected as its own replacement character.
  p.messages = {Msg("user", {TextBlock{std::string("a\0b\xff\xfe<\u2028", 9)}})};
  std::string body = ResponsesBody(p, false);
  EXPECT_NE(body.find(R"("text":"a\u0000b\ufffd\ufffd\u003c\u2028")"), std::string::npos) << body;
  EXPECT_TRUE(base::json::Valid(body));
}

// The schema is copied in raw, so the whole body has to fail rather than carry broken JSON to the
// gateway.
TEST(ResponsesRequestTest, InvalidToolSchemaFailsTheBody) {
  provider::ChatParams p;
  p.model = kResponsesModel;
  p.tools = {{"Bad", "", {"{not json"}}};
  EXPECT_FALSE(BuildResponsesParams(p, false).has_value());
}

}  // namespace
}  // namespace zedod::cli::llm
