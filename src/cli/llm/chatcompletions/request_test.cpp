/*
 * Checks the JSON that BuildRequest writes for a chat-completions call, and how reply usage and
 * finish reasons map back to the program's own terms. Params makes a minimal one-message input,
 * Body builds and parses the request, and Options reduces the parsed result to the members that
 * vary by vendor. Tests about content compare parsed JSON, while those about cache marks, tools
 * and limits compare the raw text, so there the order of members counts too. The tests share no
 * mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "cli/llm/chatcompletions/wire.h"
#include "provider/model_config.h"

namespace zedod::cli::llm::chatcompletions {
namespace {

namespace json = base::json;
using message::Message;
using message::TextBlock;
using message::ToolResultBlock;
using message::ToolUseBlock;

// Leaves the other fields at their defaults, so a test sees only the members caused by what it
// sets itself.
provider::ChatParams Params(std::string model) {
  provider::ChatParams p;
  p.model = std::move(model);
  p.messages = {Message{.role = "user", .content = {TextBlock{.text = "hi"}}}};
  return p;
}

// A failed build or parse is recorded with EXPECT and replaced by an empty object, so the caller
// goes on and reports its own mismatch as well. The error text is read only when the expectation
// fails, because gtest evaluates the streamed part on failure alone.
json::Json Body(bool stream, const provider::ChatParams& p) {
  auto text = BuildRequest(stream, p);
  EXPECT_TRUE(text.has_value()) << text.error().What();
  auto value = json::Parse(text.value_or("{}"));
  EXPECT_TRUE(value.has_value());
  return value.value_or(json::Json::object());
}

// The thinking and streaming members of a body, in one line.
std::string Options(const json::Json& b) {
  std::string out;
  // The order comes from this list and not from the body, so the expected strings do not depend on
  // how the members are written. Absent members add nothing, which lets a row prove that an option
  // is missing.
  for (const char* key : {"enable_thinking", "preserve_thinking", "reasoning_effort", "thinking",
                          "temperature", "stream", "stream_options", "tool_stream"}) {
    // Every entry ends in a space, including the last one, so the expected strings need that
    // trailing space too.
    if (b.contains(key)) out += std::string(key) + "=" + b[key].dump() + " ";
  }
  return out;
}

// Each row sets a temperature, so its absence from an expected string means the request dropped
// it. That happens in the rows where thinking is on, and for minimax even with thinking disabled.
TEST(ChatRequestTest, VendorOptions) {
  // Model ids the table does not know, so the effort alone decides.
  struct Case {
    std::string model;
    std::string effort;
    bool stream;
    // The exact result of Options, with string values still in their JSON quotes.
    std::string want;
  };
  // The deepseek rows cover the effort mapping: max stays max, while both high and low are written
  // as high. The tool_stream member is expected only for z-ai with streaming on.
  const Case cases[] = {
      {"minimax/m-x", "", false, R"(thinking={"type":"disabled"} )"},
      {"minimax/m-x", "high", true,
       R"(thinking={"type":"adaptive"} stream=true stream_options={"include_usage":true} )"},
      {"z-ai/glm-x", "off", false, "enable_thinking=false temperature=0.5 "},
      {"z-ai/glm-x", "low", true,
       R"(enable_thinking=true stream=true stream_options={"include_usage":true} tool_stream=true )"},
      {"alibaba/qwen-x", "", false,
       "enable_thinking=false preserve_thinking=true temperature=0.5 "},
      {"moonshotai/kimi-x", "medium", false, "enable_thinking=true preserve_thinking=true "},
      {"deepseek/ds-x", "max", false, R"(enable_thinking=true reasoning_effort="max" )"},
      {"deepseek/ds-x", "high", false, R"(enable_thinking=true reasoning_effort="high" )"},
      {"deepseek/ds-x", "low", false, R"(enable_thinking=true reasoning_effort="high" )"},
      {"deepseek/ds-x", "off", false, "enable_thinking=false temperature=0.5 "},
      // No vendor: the Anthropic default, no options at all.
      {"ziruva-x", "high", false, ""},
      {"/odd", "", false, "temperature=0.5 "},
      {"openrouter/x", "", true,
       R"(temperature=0.5 stream=true stream_options={"include_usage":true} )"},
  };
  for (const Case& c : cases) {
    provider::ChatParams p = Params(c.model);
    p.thinking_effort = c.effort;
    p.temperature = 0.5;
    // Model and effort are printed on failure because together they identify the row.
    EXPECT_EQ(Options(Body(c.stream, p)), c.want) << c.model << " " << c.effort;
  }
}

TEST(ChatRequestTest, AlwaysOnThinkingModelsThinkWithEffortOff) {
  const provider::ModelConfig* config = provider::GetModelConfig("z-ai/glm-5.2");
  // The test means something only while the model table flags this id as always thinking. Stopping
  // here keeps a table change from looking like a fault in the request.
  ASSERT_TRUE(config != nullptr && config->always_on_thinking);
  provider::ChatParams p = Params("z-ai/glm-5.2");
  p.thinking_effort = "off";
  p.temperature = 0.2;
  // The effort "off" is overruled by the table, and the temperature of 0.2 disappears as it does
  // for other thinking requests.
  EXPECT_EQ(Options(Body(false, p)), "enable_thinking=true ");
}

TEST(ChatRequestTest, ConversationBecomesChatMessages) {
  provider::ChatParams p = Params("openrouter/x");  // no cache marks
  // Non-empty blocks are joined by a blank line, and the empty one must not leave a second
  // separator: the result is one, blank line, two. The cache flag on the first block has no effect
  // on the expected text.
  p.system = {{.text = "one", .cache = true}, {.text = ""}, {.text = "two"}};
  // Covers what is lost or merged on the way: images, signatures and redacted thinking vanish, as
  // does the error flag of a tool result. Texts of one message are joined by a line feed, and so
  // are its thinking blocks, giving t1 and t2 in one reasoning_content. The provider in the meta
  // matches the model's prefix, so the reasoning is kept.
  p.messages = {
      Message{.role = "user",
              .content = {TextBlock{.text = "a"}, message::ImageBlock{"image/png", "AA=="},
                          TextBlock{.text = "b"}}},
      Message{.role = "assistant",
              .content = {message::ThinkingBlock{.thinking = "t1", .signature = "s"},
                          message::RedactedThinkingBlock{.data = "r"}, TextBlock{.text = "x"},
                          message::ThinkingBlock{.thinking = "t2"},
                          ToolUseBlock{.id = "c1", .name = "Read", .input = {R"({"p":1})"}},
                          ToolUseBlock{.id = "c2", .name = "Glob"}},
              .meta = message::MessageMeta{.provider = "openrouter"}},
      // Results and a reminder: the tool messages must follow the calls.
      Message{.role = "user",
              .content = {ToolResultBlock{.tool_use_id = "c1", .content = "r1", .is_error = true},
                          TextBlock{.text = "note"},
                          ToolResultBlock{.tool_use_id = "c2", .content = "r2"}}},
      Message{.role = "user", .content = {message::ImageBlock{"image/png", "AA=="}}},
  };
  json::Json b = Body(false, p);
  EXPECT_EQ(b["model"], "openrouter/x");
  // The third user message becomes three: both tool results first, then the note, although the
  // note stood between them. The call without input gets "{}" as its arguments, and the message
  // holding only an image stays with empty content.
  EXPECT_EQ(b["messages"].dump(), json::Json::parse(R"([
      {"role":"system","content":"one\n\ntwo"},
      {"role":"user","content":"a\nb"},
      {"role":"assistant","content":"x","reasoning_content":"t1\nt2","tool_calls":[
        {"id":"c1","type":"function","function":{"name":"Read","arguments":"{\"p\":1}"}},
        {"id":"c2","type":"function","function":{"name":"Glob","arguments":"{}"}}]},
      {"role":"tool","content":"r1","tool_call_id":"c1"},
      {"role":"tool","content":"r2","tool_call_id":"c2"},
      {"role":"user","content":"note"},
      {"role":"user","content":""}])")
                                      .dump());
  // Unset tools, limits and stop sequences are left out altogether, not written as null or empty.
  EXPECT_FALSE(b.contains("tools"));
  EXPECT_FALSE(b.contains("max_tokens"));
  EXPECT_FALSE(b.contains("stop"));
}

// Thinking goes back only to the vendor that produced it. The second message holds nothing but
// foreign thinking, so once that is dropped the whole message goes and one remains.
TEST(ChatRequestTest, ReasoningOfOtherVendorsIsDropped) {
  provider::ChatParams p = Params("deepseek/ds-x");
  p.messages = {
      Message{.role = "assistant",
              .content = {message::ThinkingBlock{.thinking = "mine"}},
              .meta = message::MessageMeta{.provider = "deepseek"}},
      Message{.role = "assistant",
              .content = {message::ThinkingBlock{.thinking = "theirs"}},
              .meta = message::MessageMeta{.provider = "anthropic"}},
  };
  json::Json b = Body(false, p);
  // Must stop the test on a mismatch, since the lines below index the first message.
  ASSERT_EQ(b["messages"].size(), 1u);
  EXPECT_EQ(b["messages"][0]["reasoning_content"], "mine");
  EXPECT_EQ(b["messages"][0]["content"], "");  // empty: left unmarked
}

// System text travels in the system field of the parameters; a message with that role makes the
// whole build fail, even after a valid user message.
TEST(ChatRequestTest, UnsupportedRoleFails) {
  provider::ChatParams p = Params("z-ai/glm-x");
  p.messages.push_back(Message{.role = "system", .content = {TextBlock{.text = "x"}}});
  auto body = BuildRequest(false, p);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().What(), "unsupported role: system");
}

// For the marking vendors the system message and the last message each carry a mark. A marked
// message has its plain string content turned into an array of one text part, because the mark
// sits on the part.
TEST(ChatRequestTest, CacheMarks) {
  const std::string kMark = R"("cache_control":{"type":"ephemeral"})";
  struct Case {
    std::string model;
    std::vector<provider::SystemBlock> system;
    std::vector<Message> messages;
    std::string want;  // the messages array
  };
  const Case cases[] = {
      {"z-ai/glm-x",
       {{.text = "sys"}},
       {Message{.role = "user", .content = {TextBlock{.text = "hi"}}}},
       R"([{"role":"system","content":[{"type":"text","text":"sys",)" + kMark +
           R"(}]},{"role":"user","content":[{"type":"text","text":"hi",)" + kMark + "}]}]"},
      // Only a system message: marked once.
      {"minimax/m-x",
       {{.text = "sys"}},
       {},
       R"([{"role":"system","content":[{"type":"text","text":"sys",)" + kMark + "}]}]"},
      // A conversation ending in a tool message: its text wrapped and marked.
      {"alibaba/q-x",
       {},
       {Message{.role = "user",
                .content = {ToolResultBlock{.tool_use_id = "c", .content = "out"}}}},
       R"([{"role":"tool","content":[{"type":"text","text":"out",)" + kMark +
           R"(}],"tool_call_id":"c"}])"},
      // Empty content stays unmarked.
      {"deepseek/ds-x",
       {},
       {Message{.role = "user", .content = {message::ImageBlock{"image/png", "AA=="}}}},
       R"([{"role":"user","content":""}])"},
      // Vendors outside the five get no marks.
      {"google/g-x",
       {{.text = "sys"}},
       {Message{.role = "user", .content = {TextBlock{.text = "hi"}}}},
       R"([{"role":"system","content":"sys"},{"role":"user","content":"hi"}])"},
  };
  for (const Case& c : cases) {
    provider::ChatParams p = Params(c.model);
    p.system = c.system;
    // Replaces the default "hi" even with an empty list, which the system-only row depends on.
    p.messages = c.messages;
    auto text = BuildRequest(false, p);
    ASSERT_TRUE(text.has_value());
    // Cuts the messages array out of the raw text. It ends where the thinking option begins, under
    // either of its two names, or else at the closing brace of the body. This works because the
    // parameters set no tools, limits or temperature that could stand in between.
    std::size_t at = text->find(R"("messages":)");
    std::size_t end = text->find(R"(,"enable_thinking")");
    if (end == std::string::npos) end = text->find(R"(,"thinking")");
    if (end == std::string::npos) end = text->size() - 1;
    // 11 is the length of the quoted key messages plus its colon, so the slice starts at the
    // opening bracket.
    EXPECT_EQ(text->substr(at + 11, end - at - 11), c.want) << c.model;
  }
}

TEST(ChatRequestTest, ToolsSortedAndLimitsWritten) {
  provider::ChatParams p = Params("moonshotai/k-x");
  // Given in reverse name order so that sorting has to move them. Bash has neither description nor
  // schema, and both members must then be missing from its entry.
  p.tools = {{.name = "Write", .description = "w", .input_schema = {R"({"type":"object"})"}},
             {.name = "Bash"}};
  p.max_tokens = 100;
  p.stop_sequences = {"END"};
  auto text = BuildRequest(false, p);
  ASSERT_TRUE(text.has_value());
  // The expected text ends in a comma, so at least one more member must follow the stop list.
  EXPECT_NE(text->find(R"("tools":[{"type":"function","function":{"name":"Bash"}},)"
                       R"({"type":"function","function":{"name":"Write","description":"w",)"
                       R"("parameters":{"type":"object"}}}],"max_tokens":100,"stop":["END"],)"),
            std::string::npos)
      << *text;
  EXPECT_EQ(p.tools[0].name, "Write");  // the caller's order is kept
  EXPECT_TRUE(text->starts_with(R"({"model":"moonshotai/k-x","messages":)")) << *text;
}

TEST(ChatRequestTest, UsageAndFinishReasonMapping) {
  EXPECT_EQ(MapUsage(std::nullopt), message::TokenUsage{});
  // Cached tokens are part of the prompt count and are taken out of the input: 100 - 80 = 20
  // input, 7 output, 80 read from cache, 0 written to it.
  EXPECT_EQ(
      MapUsage(Usage{.prompt_tokens = 100, .completion_tokens = 7, .prompt_cache_hit_tokens = 80}),
      (message::TokenUsage{20, 7, 80, 0}));
  // With details present the separate hit count of 80 is ignored: 100 - 30 - 10 = 60 input tokens.
  EXPECT_EQ(MapUsage(Usage{.prompt_tokens = 100,
                           .completion_tokens = 7,
                           .has_details = true,
                           .cached_tokens = 30,
                           .cache_creation_input_tokens = 10,
                           .prompt_cache_hit_tokens = 80}),
            (message::TokenUsage{60, 7, 30, 10}));
  // 10 - 30 - 10 would be negative, so the input is held at 0 while the cache counts stay as
  // reported.
  EXPECT_EQ(MapUsage(Usage{.prompt_tokens = 10,
                           .has_details = true,
                           .cached_tokens = 30,
                           .cache_creation_input_tokens = 10}),
            (message::TokenUsage{0, 0, 30, 10}));
  // The last pair shows that a reason without a mapping passes through unchanged.
  const std::pair<std::string, std::string> reasons[] = {
      {"stop", "end_turn"},
      {"length", "max_tokens"},
      {"tool_calls", "tool_use"},
      {"function_call", "tool_use"},
      {"content_filter", "end_turn"},
      {"insufficient_system_resource", "insufficient_system_resource"},
  };
  for (const auto& [in, want] : reasons) EXPECT_EQ(MapFinishReason(in), want) << in;
}

}  // namespace
}  // namespace zedod::cli::llm::chatcompletions
