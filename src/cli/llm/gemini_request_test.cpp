/*
 * Checks the Gemini request body as exact text, without a client or a gateway. Each test fills a
 * ChatParams, or picks a schema, passes it to the pure functions of the header and compares the
 * resulting JSON string. Key order and spacing are therefore part of what is tested, and a
 * harmless reordering in the writer shows up as a failure. The tests share no state, so they can
 * run in any order.
 */
#include "cli/llm/gemini_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/llm/stream_test_util.h"

namespace zedod::cli::llm {
namespace {

using namespace testing::blocks;
using testing::Msg;

// The golden test uses this same name as the model of its assistant messages, which is what lets
// their reasoning blocks into the request.
constexpr const char* kGeminiModel = "google/gemini-3.5-flash";

// A failed build is reported with its error text and yields "", which equals no expected body, so
// the caller's comparison fails too instead of reading a missing value.
std::string GeminiBody(const provider::ChatParams& params) {
  auto body = BuildGeminiRequest(params);
  EXPECT_TRUE(body.has_value()) << body.error().What();
  return body.value_or("");
}

// One conversation takes in most block kinds at once, so the expected text also fixes how
// contents, system, tools and generation settings follow each other.
TEST(GeminiRequestTest, GoldenConversation) {
  provider::ChatParams p;
  p.model = kGeminiModel;
  // The empty middle block must vanish before joining: the result is "A\n\nB", not "A\n\n\n\nB".
  p.system = {{"A"}, {"", true}, {"B"}};
  p.max_tokens = 1000;
  p.stop_sequences = {"STOP"};
  p.temperature = 0.5;
  p.thinking_effort = "xhigh";
  // Write is listed before Bash, yet the expected body has Bash first, so the declarations are
  // sorted by name. "examples" and "not" occur in the schema both as parameter names, which stay,
  // and "examples" also as a keyword inside a parameter, which goes. Bash has neither description
  // nor schema and is sent as a bare name.
  p.tools = {
      {"Write",
       "Writes.",
       {R"({"$schema":"x","type":"object","additionalProperties":false,"properties":{)"
        R"("examples":{"type":"array","examples":[1]},"not":{"type":"string","const":"a"},)"
        R"("path":{"type":"string","default":{"if":1},"enum":["if"]}},"required":["examples","not","path"]})"}},
      {"Bash", "", {}, true},
  };
  // The tool results hold only the ids t1 and t2; the names Read and Bash in the expected
  // responses come from the assistant message before them. Only the first three messages yield a
  // content.
  p.messages = {
      Msg("user",
          {TextBlock{"hi"}, TextBlock{""}, ImageBlock{"image/jpeg", "AA=="}, CommandBlock{"x"}}),
      Msg("assistant",
          {ThinkingBlock{"plan", "sigT"}, TextBlock{"ok"},
           ToolUseBlock{"t1", "Read", {R"({"path": "a"})"}, "sigF"},
           ToolUseBlock{"t2", "Bash", {}}},
          "google", kGeminiModel),
      Msg("user", {ToolResultBlock{"t1", "data"}, ToolResultBlock{"t2", "bad <x>", true}}),
      // Another provider's reasoning goes, and the message with it.
      Msg("assistant", {ThinkingBlock{"x", "y"}, RedactedThinkingBlock{"r"}}, "anthropic", "a/b"),
      // Blocks that produce no part produce no content.
      Msg("user", {TextBlock{""}, RedactedThinkingBlock{"r"}}),
      Msg("assistant", {ThinkingBlock{"", ""}}, "google", kGeminiModel),
  };
  EXPECT_EQ(
      GeminiBody(p),
      R"({"contents":[{"role":"user","parts":[{"text":"hi"},{"inlineData":{"mimeType":"image/jpeg","data":"AA=="}}]},)"
      R"({"role":"model","parts":[{"text":"plan","thought":true,"thoughtSignature":"sigT"},{"text":"ok"},)"
      R"({"thoughtSignature":"sigF","functionCall":{"name":"Read","args":{"path":"a"}}},)"
      R"({"functionCall":{"name":"Bash","args":{}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"Read","response":{"result":"data"}}},)"
      R"({"functionResponse":{"name":"Bash","response":{"error":"bad \u003cx\u003e"}}}]}],)"
      R"("systemInstruction":{"parts":[{"text":"A\n\nB"}]},)"
      R"("tools":[{"functionDeclarations":[{"name":"Bash"},{"name":"Write","description":"Writes.",)"
      R"("parameters":{"properties":{"examples":{"type":"array"},"not":{"type":"string"},)"
      R"("path":{"default":{"if":1},"enum":["if"],"type":"string"}},"required":["examples","not","path"],"type":"object"}}]}],)"
      R"("generationConfig":{"maxOutputTokens":1000,"temperature":0.5,"stopSequences":["STOP"],)"
      R"("thinkingConfig":{"thinkingLevel":"high","includeThoughts":true}}})");
}

// With neither effort nor temperature the whole generationConfig is left out. A temperature of 0
// is still written, so a set zero is told apart from an unset value. "off" becomes "minimal", and
// an unknown effort such as "turbo" falls back to "medium".
TEST(GeminiRequestTest, GenerationConfigByEffortAndTemperature) {
  struct Case {
    std::string effort;
    std::optional<double> temperature;
    std::string config;  // "" for none
  };
  auto level = [](std::string l) {
    return R"({"thinkingConfig":{"thinkingLevel":")" + l + R"(","includeThoughts":true}})";
  };
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"", 0.0, R"({"temperature":0})"},
      {"off", std::nullopt, level("minimal")},
      {"minimal", std::nullopt, level("minimal")},
      {"low", std::nullopt, level("low")},
      {"medium", std::nullopt, level("medium")},
      {"high", std::nullopt, level("high")},
      {"xhigh", std::nullopt, level("high")},
      {"max", std::nullopt, level("high")},
      {"turbo", std::nullopt, level("medium")},
  };
  for (const Case& c : cases) {
    provider::ChatParams p;
    p.model = kGeminiModel;
    p.thinking_effort = c.effort;
    p.temperature = c.temperature;
    // Without messages the body still carries an empty "contents" array.
    std::string want = c.config.empty() ? R"({"contents":[]})"
                                        : R"({"contents":[],"generationConfig":)" + c.config + "}";
    EXPECT_EQ(GeminiBody(p), want) << c.effort;
  }
}

// The id ends in a newline so that the message shows it quoted and escaped, keeping the error on
// one line.
TEST(GeminiRequestTest, ToolResultWithoutItsToolUseFails) {
  provider::ChatParams p;
  p.model = kGeminiModel;
  p.messages = {Msg("user", {ToolResultBlock{"nope\n", "x"}})};
  auto body = BuildGeminiRequest(p);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(
      body.error().What(),
      R"(gemini: ToolResultBlock references unknown ToolUseID "nope\n" (no prior assistant tool_use))");
}

TEST(GeminiRequestTest, SchemaCleaning) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Text that does not parse passes through untouched, while a valid schema comes back with sorted
  // keys. The last case has an array at the top: its objects are cleaned and its plain values,
  // even the string "const", are kept.
  const Case cases[] = {
      {"", ""},
      {"{not json", "{not json"},
      {R"({"type":"object","properties":{"if":{"type":"string","not":{}},"then":{"$ref":"#/x"}}})",
       R"({"properties":{"if":{"type":"string"},"then":{}},"type":"object"})"},
      // A parameter named "properties" is a name too; its schema is cleaned.
      {R"({"properties":{"properties":{"type":"object","properties":{"const":{"const":1}}}}})",
       R"({"properties":{"properties":{"properties":{"const":{}},"type":"object"}}})"},
      {R"({"anyOf":[{"$defs":{},"type":"integer","exclusiveMinimum":0},{"type":"null"}],"items":{"readOnly":true}})",
       R"({"anyOf":[{"type":"integer"},{"type":"null"}],"items":{}})"},
      {R"([{"if":1},2,"const"])", R"([{},2,"const"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeGeminiSchema(c.in), c.out) << c.in;

  // Nesting as deep as a dynamic value may be is cleaned without trouble;
  // one level more comes back unchanged.
  auto nested = [](std::size_t depth) {
    // Writes depth - 1 wrappers around one innermost object, so depth 3 gives
    // {"items":{"items":{"const":1}}}.
    std::string deep;
    for (std::size_t i = 1; i < depth; ++i) deep += R"({"items":)";
    deep += R"({"const":1})";
    for (std::size_t i = 1; i < depth; ++i) deep += "}";
    return deep;
  };
  const std::string deep = nested(base::json::kMaxValueDepth);
  std::string cleaned = SanitizeGeminiSchema(deep);
  EXPECT_EQ(cleaned.find("const"), std::string::npos);
  // The input has no spaces and one key per object, so the removed member is the only possible
  // difference in length.
  EXPECT_EQ(cleaned.size(), deep.size() - std::string(R"("const":1)").size());
  const std::string deeper = nested(base::json::kMaxValueDepth + 1);
  EXPECT_EQ(SanitizeGeminiSchema(deeper), deeper);
}

}  // namespace
}  // namespace zedod::cli::llm
