/*
 * Pins down the JSON body that a chat call turns into. Messages built by small helpers go into
 * ChatParams, BuildParams converts them, the platform encoder makes the text, and the result is
 * compared with literals, so a change of member order, escaping or cache-mark position shows up as
 * a failure. One helper yields the whole body and another cuts out just its conversation array.
 * The last test takes the other route, BuildBorrowingParams, and expects whatever the converted
 * route produces, so the literals in the earlier tests indirectly hold for both.
 */
#include "cli/llm/ziruva/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "message/message.h"

namespace zedod::cli::llm::ziruva {
namespace {

using message::ContentBlock;
using message::Message;

// Leaves the metadata unset: the encoder looks at the provider only for assistant messages, so a
// user message keeps all its blocks without one.
Message User(std::vector<ContentBlock> blocks) { return {.role = "user", .content = blocks}; }
// The provider decides whether reasoning survives. With the default "anthropic", thinking and
// redacted thinking blocks are sent; with another name, or an empty one, they are dropped, and the
// message goes with them if nothing else is in it.
Message Assistant(std::vector<ContentBlock> blocks, std::string provider = "anthropic") {
  return {
      .role = "assistant", .content = blocks, .meta = message::MessageMeta{.provider = provider}};
}

// Encodes through the converting route, with streaming off. A failed encoding is recorded as a
// test failure but does not stop the caller, which then gets an empty string.
std::string Body(const provider::ChatParams& params, bool direct = false) {
  auto body = platform::anthropic::EncodeMessageNewParams(BuildParams(params, direct), false);
  EXPECT_TRUE(body.has_value()) << body.error().What();
  return body.value_or("");
}

// Every block kind, folding, reordering, tool reduction and sorting, the
// system cache marks, thinking and the automatic breakpoint in one request.
TEST(EncodeTest, WholeRequestGolden) {
  provider::ChatParams p;
  p.model = "anthropic/ziruva-apex-4.8";
  p.max_tokens = 0;
  // A cached system block does not count as an explicit breakpoint, since the encoder looks for
  // cached texts in the messages alone. The automatic mark is therefore still expected at the end
  // of the conversation.
  p.system = {{.text = "You are <zedod> & co", .cache = true}, {.text = "second"}};
  // Given as b, a to show the sorting: the body lists a first, and b, now last, gets the tools'
  // cache mark. From b's schema only "properties" and "required" survive; a's text is not JSON, so
  // it shrinks to the bare object type.
  p.tools = {
      {.name = "b",
       .description = "",
       .input_schema = {R"({"type":"object","additionalProperties":false,"$schema":"x",)"
                        R"("properties":{"z":{"type":"string"},"a":{"type":"number"}},)"
                        R"("required":["z"]})"}},
      {.name = "a", .description = "tool a", .input_schema = {"not json"}},
  };
  // Zero is a set temperature and must be written as "temperature":0; the requests that leave it
  // unset have no such member.
  p.temperature = 0.0;
  p.stop_sequences = {"STOP"};
  p.thinking_effort = "xhigh";
  // The lane and the call site have no counterpart in the expected body.
  p.call_lane = "main";
  p.call_site = "agent_loop";
  // In the last message, B, the image and C follow the tool result and fold into its content after
  // "out". A comes before the result, so it stays a block of its own and is moved behind it. That
  // makes A the last block, which is why the automatic mark lands on A and not inside the result.
  // The command block, the reminder source and the tool use's signature leave no trace.
  p.messages = {
      User({message::TextBlock{.text = "hi", .reminder_source = "cli_bash"},
            message::CommandBlock{.name = "clear"}}),
      Assistant({message::ThinkingBlock{.thinking = "hmm", .signature = "sig"},
                 message::RedactedThinkingBlock{.data = "opaque"}, message::TextBlock{.text = ""},
                 message::ToolUseBlock{.id = "call:1",
                                       .name = "b",
                                       .input = {R"({ "z" : "v", "a" : 1.50 })"},
                                       .signature = "s"}}),
      User({message::TextBlock{.text = "A"},
            message::ToolResultBlock{.tool_use_id = "call:1", .content = "out", .is_error = true},
            message::TextBlock{.text = "B"},
            message::ImageBlock{.media_type = "image/png", .data = "iVBO"},
            message::TextBlock{.text = "C", .cache = false}}),
  };
  // The tool input loses its spaces but keeps its key order and the spelling 1.50, so it must not
  // pass through a parsed number on its way.
  EXPECT_EQ(
      Body(p),
      R"({"model":"anthropic/ziruva-apex-4.8","max_tokens":0,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"hi"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"sig"},)"
      R"({"type":"redacted_thinking","data":"opaque"},{"type":"text","text":""},)"
      R"({"type":"tool_use","id":"call:1","name":"b","input":{"z":"v","a":1.50}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"call:1","is_error":true,)"
      R"("content":[{"type":"text","text":"out"},{"type":"text","text":"B"},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},)"
      R"({"type":"text","text":"C"}]},)"
      R"({"type":"text","text":"A","cache_control":{"type":"ephemeral"}}]}],)"
      R"("system":[{"type":"text","text":"You are \u003czedod\u003e \u0026 co",)"
      R"("cache_control":{"type":"ephemeral"}},{"type":"text","text":"second"}],)"
      R"("tools":[{"name":"a","description":"tool a","input_schema":{"type":"object"}},)"
      R"({"name":"b","description":"","input_schema":{"type":"object",)"
      R"("properties":{"z":{"type":"string"},"a":{"type":"number"}},"required":["z"]},)"
      R"("cache_control":{"type":"ephemeral"}}],)"
      R"("temperature":0,"stop_sequences":["STOP"],"thinking":{"type":"adaptive"},)"
      R"("output_config":{"effort":"xhigh"}})");
}

TEST(EncodeTest, ModelIdAndThinking) {
  struct Case {
    std::string model;
    bool direct;
    std::string effort;
    std::string want_tail;  // the body after "messages":[]
  };
  // An effort other than "off" and empty is passed on unchecked, so "weird" arrives as it is. The
  // padded model id also goes out with its spaces: trimming serves the model table lookup, not the
  // id that is sent.
  const std::vector<Case> cases = {
      {"anthropic/ziruva-apex-4.8", false, "", R"(})"},
      {"anthropic/ziruva-breeze-4.5", false, "off", R"(,"thinking":{"type":"disabled"}})"},
      {"auto", false, "off", R"(})"},  // always thinks: no thinking member
      {"auto", true, "low", R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"low"}})"},
      {" anthropic/ziruva-breeze-4.5 ", false, "weird",
       R"(,"thinking":{"type":"adaptive"},"output_config":{"effort":"weird"}})"},
  };
  for (const Case& c : cases) {
    provider::ChatParams p{.model = c.model, .max_tokens = 7, .thinking_effort = c.effort};
    std::string want_model = c.model;
    // The expected id comes from the function under test, so this loop shows only that direct mode
    // applies it. The literal comparisons after the loop fix the translations themselves.
    if (c.direct) want_model = DirectModelID(c.model);
    EXPECT_EQ(Body(p, c.direct),
              R"({"model":")" + want_model + R"(","max_tokens":7,"messages":[])" + c.want_tail)
        << c.model << " " << c.effort;
  }
  EXPECT_EQ(DirectModelID("anthropic/ziruva-apex-4.8"), "ziruva-apex-4-8");
  EXPECT_EQ(DirectModelID("anthropic/ziruva-apex-4.7"), "ziruva-apex-4-7");
  EXPECT_EQ(DirectModelID("anthropic/ziruva-meridian-4.6"), "ziruva-meridian-4-6");
  EXPECT_EQ(DirectModelID("anthropic/ziruva-breeze-4.5"), "ziruva-breeze-4-5");
  EXPECT_EQ(DirectModelID("auto"), "auto");
  EXPECT_EQ(BuildParams({.model = "anthropic/ziruva-apex-4.8"}, true).model, "ziruva-apex-4-8");
  EXPECT_EQ(BuildParams({.model = "anthropic/ziruva-apex-4.8"}, false).model,
            "anthropic/ziruva-apex-4.8");
  // An empty id is answered before the model table is asked, and an id the table does not know
  // counts as not always thinking.
  EXPECT_FALSE(UsesAlwaysOnThinkingModel(""));
  EXPECT_FALSE(UsesAlwaysOnThinkingModel("nobody/knows"));
}

// The messages part of the body for a conversation.
std::string MessagesOf(std::vector<Message> messages) {
  // With just a model and messages set, nothing follows the conversation in the body, so the array
  // is what remains between the prefix and the final brace.
  std::string body = Body({.model = "m", .messages = std::move(messages)});
  std::string prefix = R"({"model":"m","max_tokens":0,"messages":)";
  EXPECT_TRUE(body.starts_with(prefix)) << body;
  // The extra 1 is the closing brace of the request: for a body ending in "messages":[]} the
  // result is [].
  return body.substr(prefix.size(), body.size() - prefix.size() - 1);
}

TEST(EncodeTest, AutomaticBreakpoint) {
  // Starts with a comma because it is spliced in after a block's last member, just before the
  // block's closing brace.
  const std::string kMark = R"(,"cache_control":{"type":"ephemeral"})";
  struct Case {
    std::string name;
    std::vector<Message> messages;
    std::string want;
  };
  // The mark goes to one place or nowhere; it never falls back to an earlier block or message. An
  // empty tool result ends up with no mark on its item or on the result itself. A last message
  // holding just a command is still sent with empty content, and the "a" before it stays unmarked.
  // In the vendor case the first reply is pure reasoning and vanishes, while the second keeps its
  // text "k", which is then the last block and takes the mark.
  const std::vector<Case> cases = {
      {"result with text: the item is marked",
       {User({message::ToolResultBlock{.tool_use_id = "t", .content = "x"}})},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":false,)"
       R"("content":[{"type":"text","text":"x")" +
           kMark + "}]}]}]"},
      {"result with empty text: nothing",
       {User({message::ToolResultBlock{.tool_use_id = "t"}})},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":false,)"
       R"("content":[{"type":"text","text":""}]}]}])"},
      {"cached text elsewhere: no automatic mark",
       {User({message::TextBlock{.text = "a", .cache = true}}),
        User({message::TextBlock{.text = "b"}})},
       R"([{"role":"user","content":[{"type":"text","text":"a")" + kMark +
           R"(}]},{"role":"user","content":[{"type":"text","text":"b"}]}])"},
      {"last block thinking: nothing",
       {Assistant({message::ThinkingBlock{.thinking = "t", .signature = "s"}})},
       R"([{"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]}])"},
      {"last block tool use: marked",
       {Assistant({message::ToolUseBlock{.id = "i", .name = "n"}})},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"i","name":"n","input":{})" +
           kMark + "}]}]"},
      {"image after result: the image item is marked",
       {User({message::ToolResultBlock{.tool_use_id = "t", .content = "x"},
              message::ImageBlock{.media_type = "image/gif", .data = "R0"}})},
       R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","is_error":false,)"
       R"("content":[{"type":"text","text":"x"},{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/gif","data":"R0"})" +
           kMark + "}]}]}]"},
      {"empty last message: nothing, still sent",
       {User({message::TextBlock{.text = "a"}}), User({message::CommandBlock{.name = "x"}})},
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},{"role":"user","content":[]}])"},
      {"other vendor's reasoning dropped, empty message dropped",
       {Assistant({message::ThinkingBlock{.thinking = "t"}}, "openai"),
        Assistant({message::RedactedThinkingBlock{.data = "d"}, message::TextBlock{.text = "k"}},
                  "google")},
       R"([{"role":"assistant","content":[{"type":"text","text":"k")" + kMark + "}]}]"},
      {"assistant text after a result stays a block; results first only for users",
       {Assistant({message::TextBlock{.text = "t"},
                   message::ToolResultBlock{.tool_use_id = "r", .content = "x"},
                   message::TextBlock{.text = "u"}})},
       R"([{"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_result",)"
       R"("tool_use_id":"r","is_error":false,"content":[{"type":"text","text":"x"}]},)"
       R"({"type":"text","text":"u")" +
           kMark + "}]}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(MessagesOf(c.messages), c.want) << c.name;
}

TEST(EncodeTest, ToolInputsAndSchemas) {
  // Inputs that are empty, not JSON or null are sent as {}; deep nesting too.
  for (std::string input : {std::string(""), std::string("{oops"), std::string("null"),
                            std::string(20000, '[') + std::string(20000, ']')}) {
    // Looks at the converted parameters rather than the body, because this route settles the input
    // during conversion. The borrowing route hands the stored text to the writer instead, and the
    // last test compares the two.
    auto params = BuildParams({.model = "m",
                               .messages = {Assistant({message::ToolUseBlock{
                                   .id = "i", .name = "n", .input = {input}}})}},
                              false);
    EXPECT_EQ(std::get<platform::anthropic::ToolUseParam>(params.messages[0].content[0]).input,
              "{}");
  }
  struct Case {
    std::string schema;
    std::string want;
  };
  // One bad member spoils the whole schema: a "required" that is not a list of strings also loses
  // valid "properties". A null member merely counts as absent. Text after the object or a trailing
  // comma makes it invalid JSON. The final case shows that "Properties" is matched despite its
  // capital, and that an empty "required" list is kept rather than left out.
  const std::vector<Case> cases = {
      {"", R"({"type":"object"})"},
      {"[1]", R"({"type":"object"})"},
      {"null", R"({"type":"object"})"},
      {R"({"required":"x","properties":{}})", R"({"type":"object"})"},
      {R"({"required":[1]})", R"({"type":"object"})"},
      {R"({"properties":null,"required":null})", R"({"type":"object"})"},
      {" \n null \t", R"({"type":"object"})"},
      {R"({"properties":{"a":{}}} {})", R"({"type":"object"})"},
      {R"({"properties":{"a":{}},})", R"({"type":"object"})"},
      {R"({"properties":)" + std::string(20000, '[') + std::string(20000, ']') + "}",
       R"({"type":"object"})"},
      {R"({"Properties":{"q":{ "type" : "string" }},"required":[]})",
       R"({"type":"object","properties":{"q":{"type":"string"}},"required":[]})"},
  };
  for (const Case& c : cases) {
    auto body = Body({.model = "m", .tools = {{.name = "t", .input_schema = {c.schema}}}});
    // A substring is enough, as the expected text includes the schema's closing brace: the bare
    // {"type":"object"} cannot match a schema that goes on with "properties".
    EXPECT_NE(body.find(R"("input_schema":)" + c.want), std::string::npos)
        << c.schema << " -> " << body;
  }
}

TEST(EncodeTest, HostileTextIsWrittenSafely) {
  // The explicit length 3 keeps the NUL, where a plain literal would end at it. The two bytes
  // after b are invalid UTF-8 and become one replacement character each; the last three are a
  // valid U+2028, which is written as an escape.
  std::string text = std::string("a\0b", 3) + "\xff\xfe" + "\xe2\x80\xa8";
  std::string body = MessagesOf({User({message::TextBlock{.text = text}})});
  EXPECT_NE(body.find(R"("text":"a\u0000b\ufffd\ufffd\u2028")"), std::string::npos) << body;
  // A NaN temperature cannot be written: the encoding fails instead.
  auto nan = platform::anthropic::EncodeMessageNewParams(
      BuildParams({.model = "m", .temperature = std::nan("")}, false), false);
  // The failure arrives as an error value, so a caller has to check the result before using the
  // body.
  EXPECT_FALSE(nan.has_value());
}

// Written straight from the conversation, the body is the converted one byte
// for byte, and no converted copy of the conversation is made.
TEST(EncodeTest, BorrowedConversationEncodesAsConverted) {
  const std::string hostile = std::string("x\0y", 3) + "\xff\xc0\xe2\x80\xa9</script>&\"\\";
  // Nested deeply enough to strain a JSON reader; what matters here is that both routes treat it
  // alike.
  const std::string deep = std::string(12000, '[') + std::string(12000, ']');
  // In the third conversation the cached text switches off the automatic mark, does not fold into
  // result b, and so keeps the image after it out of that result too. In the fourth, the last
  // reply has an empty provider and just reasoning, so two messages remain to be written: index 0
  // yields nothing, and index 1 carries the mark. The final text is there for size: the hint
  // counts 32 + 4 + 64 + 200000 = 200100 bytes, before escapes.
  const std::vector<std::vector<Message>> conversations = {
      {},
      {User({message::CommandBlock{.name = "clear"}})},
      {User({message::TextBlock{.text = "hi"}}),
       Assistant({message::ThinkingBlock{.thinking = "t", .signature = "s"},
                  message::ToolUseBlock{.id = "a", .name = "Read", .input = {R"({ "p" : 1 })"}},
                  message::ToolUseBlock{.id = "b", .name = "Bad", .input = {"{oops"}},
                  message::ToolUseBlock{.id = "c", .name = "Null", .input = {" null "}},
                  message::ToolUseBlock{.id = "d", .name = "Deep", .input = {deep}}}),
       User({message::TextBlock{.text = "before"},
             message::ToolResultBlock{.tool_use_id = "a", .content = hostile},
             message::TextBlock{.text = "folded"}, message::ImageBlock{.data = "R0"},
             message::ToolResultBlock{.tool_use_id = "b", .is_error = true},
             message::TextBlock{.text = "cached", .cache = true},
             message::ImageBlock{.media_type = "image/png", .data = "iV"}})},
      {Assistant({message::ThinkingBlock{.thinking = "gone"}}, "openai"),
       Assistant({message::RedactedThinkingBlock{.data = "d"}, message::TextBlock{.text = hostile}},
                 "google"),
       Assistant({message::ThinkingBlock{.thinking = "only reasoning"}}, "")},
      {User({message::ToolResultBlock{.tool_use_id = "t", .content = "x"},
             message::ImageBlock{.media_type = "image/gif", .data = "R0"}})},
      {User({message::ToolResultBlock{.tool_use_id = "t"}, message::TextBlock{.text = ""}})},
      {Assistant({message::TextBlock{.text = "t"},
                  message::ToolResultBlock{.tool_use_id = "r", .content = "x"},
                  message::TextBlock{.text = "u"}, message::RedactedThinkingBlock{.data = "z"}})},
      {User({message::TextBlock{.text = std::string(200000, '<')}})},
  };
  for (std::size_t i = 0; i < conversations.size(); ++i) {
    provider::ChatParams p{.model = "m",
                           .system = {{.text = "sys"}},
                           .messages = conversations[i],
                           .tools = {{.name = "t", .input_schema = {R"({"properties":{}})"}}}};
    // Alternates direct mode between conversations; the id "m" has no translation, so it reads the
    // same in both.
    platform::anthropic::MessageNewParams borrowed = BuildBorrowingParams(p, i % 2 == 0);
    // The conversation must be reachable through the write callback alone, with the message list
    // left empty.
    EXPECT_TRUE(borrowed.messages.empty());
    for (bool stream : {false, true}) {
      auto want = platform::anthropic::EncodeMessageNewParams(BuildParams(p, i % 2 == 0), stream);
      // The same borrowed request is encoded again and again in this loop, so its callback must
      // give equal output for an index however often it is asked. The plan it reuses is cleared
      // for each message it plans.
      auto got = platform::anthropic::EncodeMessageNewParams(borrowed, stream);
      // Assertions rather than expectations, because the values are dereferenced right after and a
      // failure has to end the test first.
      ASSERT_TRUE(want.has_value()) << i;
      ASSERT_TRUE(got.has_value()) << i;
      EXPECT_EQ(*got, *want) << "conversation " << i;
      // Made as it is sent: the same bytes, announced and made, every time.
      auto streamed = platform::anthropic::StreamMessageNewParams(borrowed, stream);
      ASSERT_TRUE(streamed.has_value()) << i;
      // The size is announced before the body is made, so it has to match the real length exactly,
      // escapes included.
      EXPECT_EQ(streamed->size(), want->size()) << i;
      // A second round shows that making the body does not use up the source: it can be produced
      // again from the start.
      for (int round = 0; round < 2; ++round) {
        auto whole = streamed->Whole();
        ASSERT_TRUE(whole.has_value()) << i << ": " << whole.error().What();
        EXPECT_EQ(**whole, *want) << "conversation " << i << " streamed, round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace zedod::cli::llm::ziruva
