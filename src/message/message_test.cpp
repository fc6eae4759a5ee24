/*
 * Pins the JSON form of messages and the way a log of messages resolves to its active chain. The
 * JSON cases compare exact text, then read it back and write it again, so a change of key order,
 * escaping or omitted fields shows up. The chain cases start at the last message and follow
 * parent_uuid links back, by uuids and by indices, and a plain map version serves as the reference
 * for long random logs.
 */
#include "message/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

namespace zedod::message {
namespace {

Message Assistant(std::vector<ContentBlock> blocks) {
  return Message{.role = "assistant", .content = std::move(blocks)};
}

// Runs each case through write, read and write again. The table shows which fields vanish when
// empty, such as the text of a TextBlock, and which stay, such as content, uuid and parent_uuid.
TEST(MessageJSON, WritesEveryBlockKindInItsExactForm) {
  struct Case {
    const char* name;
    Message in;
    std::string want;
  };
  const Case cases[] = {
      {"no blocks", Message{.role = "user"},
       R"({"role":"user","content":[],"uuid":"","parent_uuid":""})"},
      {"text with source and cache",
       Message{.role = "user",
               .content = {TextBlock{.text = "a<b>&c", .reminder_source = "todo", .cache = true}},
               .uuid = "u1",
               .parent_uuid = "p0"},
       R"({"role":"user","content":[{"type":"text","text":"a\u003cb\u003e\u0026c",)"
       R"("reminder_source":"todo","cache":true}],"uuid":"u1","parent_uuid":"p0"})"},
      {"empty text", Message{.role = "user", .content = {TextBlock{}}},
       R"({"role":"user","content":[{"type":"text"}],"uuid":"","parent_uuid":""})"},
      {"tool use, input compacted",
       Assistant({ToolUseBlock{.id = "toolu_1",
                               .name = "Read",
                               .input = {R"({ "file_path" : "/a<b" })"},
                               .signature = "sig"}}),
       R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_1","name":"Read",)"
       R"("input":{"file_path":"/a\u003cb"},"signature":"sig"}],"uuid":"","parent_uuid":""})"},
      {"tool use with empty input", Assistant({ToolUseBlock{.id = "t", .name = "Glob"}}),
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Glob","input":{}}],)"
       R"("uuid":"","parent_uuid":""})"},
      {"tool result",
       Message{.role = "user",
               .content = {ToolResultBlock{.tool_use_id = "t", .content = "boom", .is_error = true},
                           ToolResultBlock{.tool_use_id = "u"}}},
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"boom",)"
       R"("is_error":true},{"type":"tool_result","tool_use_id":"u"}],"uuid":"","parent_uuid":""})"},
      {"reasoning",
       Assistant({ThinkingBlock{.thinking = "hmm", .signature = "s"},
                  RedactedThinkingBlock{.data = "opaque"}}),
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hmm","signature":"s"},)"
       R"({"type":"redacted_thinking","data":"opaque"}],"uuid":"","parent_uuid":""})"},
      {"image and command",
       Message{.role = "user",
               .content = {ImageBlock{.media_type = "image/png", .data = "iVBO"},
                           CommandBlock{.name = "init"}}},
       R"({"role":"user","content":[{"type":"image","data":"iVBO","media_type":"image/png"},)"
       R"({"type":"command","name":"init"}],"uuid":"","parent_uuid":""})"},
      {"usage and full meta",
       Message{.role = "assistant",
               .usage = TokenUsage{.input_tokens = 10,
                                   .output_tokens = 2,
                                   .cache_read_input_tokens = 5,
                                   .cache_creation_input_tokens = 7},
               .meta = MessageMeta{.kind = "user_input",
                                   .turn_id = 3,
                                   .provider = "anthropic",
                                   .model = "anthropic/ziruva-apex-4.8",
                                   .trusted_user_events =
                                       {{.kind = "ask_user_question_answer",
                                         .tool_use_id = "t9",
                                         .question_answers = {{.question = "Q?", .answer = "A"},
                                                              {.question = "R?", .notes = "n"}}},
                                        {.kind = "plan_approved", .plan_path = "/p.md"},
                                        {.kind = "user_text", .text = "no"}}},
               .uuid = "u",
               .parent_uuid = "p"},
       R"({"role":"assistant","content":[],"usage":{"input_tokens":10,"output_tokens":2,)"
       R"("cache_read_input_tokens":5,"cache_creation_input_tokens":7},"meta":{"kind":"user_input",)"
       R"("turn_id":3,"provider":"anthropic","model":"anthropic/ziruva-apex-4.8",)"
       R"("trusted_user_events":[{"kind":"ask_user_question_answer","tool_use_id":"t9",)"
       R"("question_answers":[{"question":"Q?","answer":"A"},{"question":"R?","notes":"n"}]},)"
       R"({"kind":"plan_approved","plan_path":"/p.md"},{"kind":"user_text","text":"no"}]},)"
       R"("uuid":"u","parent_uuid":"p"})"},
      {"zero usage and empty meta",
       Message{.role = "assistant", .usage = TokenUsage{}, .meta = MessageMeta{}},
       R"({"role":"assistant","content":[],"usage":{"input_tokens":0,"output_tokens":0},)"
       R"("meta":{},"uuid":"","parent_uuid":""})"},
  };
  for (const auto& c : cases) {
    auto out = MarshalJSON(c.in);
    ASSERT_TRUE(out) << c.name << ": " << out.error().What();
    EXPECT_EQ(*out, c.want) << c.name;

    auto back = UnmarshalJSON(*out);
    ASSERT_TRUE(back) << c.name << ": " << back.error().What();
    Message want = c.in;
    // Writing compacts tool input and turns an empty one into {}, so the message read back differs
    // from the original there. The expected copy gets the same change before the compare.
    for (auto& b : want.content) {
      if (auto* t = std::get_if<ToolUseBlock>(&b)) {
        t->input.text = t->input.empty() ? "{}" : *base::json::Compact(t->input.text);
      }
    }
    EXPECT_EQ(*back, want) << c.name;
    // A second write must give the same text, so repeated writing and reading does not drift.
    EXPECT_EQ(*MarshalJSON(*back), c.want) << c.name << ": not stable";
  }
}

TEST(MessageJSON, InvalidToolInputFailsTheWrite) {
  // The input is held as raw JSON text, so a malformed one such as {oops comes up when the message
  // is written, and the whole write fails.
  auto out = MarshalJSON(Assistant({ToolUseBlock{.id = "t", .input = {"{oops"}}}));
  EXPECT_FALSE(out);
}

TEST(MessageJSON, ReadKeepsToolInputAsWrittenAndIgnoresUnknownKeys) {
  // The capitalised Content and UUID still match their fields, while extra at the top and text
  // inside a tool_use block are skipped.
  auto m = UnmarshalJSON(
      R"({"role":"assistant","extra":{"x":1},"Content":[{"type":"tool_use","id":"t",)"
      R"("input":{"n":1.0,"s":"\u00e9"},"text":"ignored"},{"type":"tool_use","id":"u"}],)"
      R"("UUID":"abc"})");
  ASSERT_TRUE(m) << m.error().What();
  ASSERT_EQ(m->content.size(), 2u);
  EXPECT_EQ(std::get<ToolUseBlock>(m->content[0]).input.text, R"({"n":1.0,"s":"\u00e9"})");
  EXPECT_TRUE(std::get<ToolUseBlock>(m->content[1]).input.empty());
  EXPECT_EQ(m->uuid, "abc");
  EXPECT_EQ(*MarshalJSON(*m),
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t",)"
            R"("input":{"n":1.0,"s":"\u00e9"}},{"type":"tool_use","id":"u","input":{}}],)"
            R"("uuid":"abc","parent_uuid":""})");
}

TEST(MessageJSON, ReadFailures) {
  struct Case {
    const char* in;
    const char* want;  // exact error text, or empty for "any error"
  };
  // The first two rows fix the error text. A block without a type is reported with an empty name,
  // so its text ends right after the colon and space.
  const Case cases[] = {
      {R"({"role":"user","content":[{"type":"video"}]})", "unknown content block type: video"},
      {R"({"role":"user","content":[{"text":"no type"}]})", "unknown content block type: "},
      {R"({"role":"user","content":[{"type":"text","text":5}]})", ""},
      {R"({"role":7})", ""},
      {R"({"role":"user","content":{}})", ""},
      {R"({"role":"user")", ""},
  };
  for (const auto& c : cases) {
    auto m = UnmarshalJSON(c.in);
    ASSERT_FALSE(m) << c.in;
    if (*c.want) {
      EXPECT_EQ(m.error().What(), c.want);
    }
  }
}

Message Node(std::string uuid, std::string parent) {
  return Message{.role = "user",
                 .content = {TextBlock{.text = uuid}},
                 .uuid = uuid,
                 .parent_uuid = std::move(parent)};
}

std::vector<std::string> Uuids(const std::vector<Message>& chain) {
  std::vector<std::string> out;
  for (const auto& m : chain) out.push_back(m.uuid);
  return out;
}

TEST(ResolveActiveChain, FollowsParentsFromTheLastMessage) {
  using V = std::vector<std::string>;
  // B and C are both children of A, and the last message picks the branch: {a, b, c} starts at C,
  // goes to A and, put in order from the root, gives A, C without B.
  const auto a = Node("A", ""), b = Node("B", "A"), c = Node("C", "A");
  EXPECT_EQ(Uuids(ResolveActiveChain({a, b, c})), (V{"A", "C"}));
  EXPECT_EQ(Uuids(ResolveActiveChain({a, b})), (V{"A", "B"}));
  // The parent A is not in the log, so the walk ends at B instead of failing.
  EXPECT_EQ(Uuids(ResolveActiveChain({b})), (V{"B"}));
  EXPECT_EQ(Uuids(ResolveActiveChain({a, Node("D", "missing")})), (V{"D"}));
  EXPECT_TRUE(ResolveActiveChain({}).empty());

  // A later message with the same uuid replaces the earlier one for lookups.
  Message a2 = Node("A", "");
  a2.content = {TextBlock{.text = "second A"}};
  auto chain = ResolveActiveChain({a, a2, Node("E", "A")});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(std::get<TextBlock>(chain[0].content[0]).text, "second A");
  // The same chain as indices: the later "A" stands for both.
  using I = std::vector<std::size_t>;
  // E at index 2 names A, which resolves to index 1, the later of the two, so index 0 is left out.
  EXPECT_EQ(ActiveChainIndices({a, a2, Node("E", "A")}), (I{1, 2}));
  EXPECT_EQ(ActiveChainIndices({a, b, c}), (I{0, 2}));
  EXPECT_EQ(ActiveChainIndices({Node("X", "Y"), Node("Y", "X")}), (I{0, 1}));
  EXPECT_TRUE(ActiveChainIndices({}).empty());
}

TEST(ResolveActiveChain, IndicesMatchAPlainMapOnLongLogsWithRepeatsAndBranches) {
  // The chain as a plain map of uuid to last index finds it.
  const auto expected = [](const std::vector<Message>& messages) {
    std::map<std::string, std::size_t> last;
    // Later entries overwrite earlier ones, so a repeated uuid resolves to its last index.
    for (std::size_t i = 0; i < messages.size(); ++i) last[messages[i].uuid] = i;
    // Needs at least one message: on an empty log size() - 1 would wrap around.
    std::vector<std::size_t> chain{messages.size() - 1};
    std::set<std::size_t> seen{chain.back()};
    while (!messages[chain.back()].parent_uuid.empty()) {
      auto it = last.find(messages[chain.back()].parent_uuid);
      // An unknown parent ends the chain, and so does an index already in seen, without which a
      // cycle would loop forever.
      if (it == last.end() || !seen.insert(it->second).second) break;
      chain.push_back(it->second);
    }
    // The walk collects from the last message to the root, while the result runs from the root
    // down.
    std::reverse(chain.begin(), chain.end());
    return chain;
  };
  // A fixed seed makes the same logs on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  // Over 20000 messages a pool of 3 repeats uuids constantly, while 200000 leaves most of them
  // distinct.
  for (const std::size_t pool : {3u, 50u, 5000u, 200000u}) {
    std::vector<Message> messages;
    for (std::size_t i = 0; i < 20000; ++i) {
      const std::size_t id = rng() % pool;
      // Mostly a line, with repeated uuids, branches, empty and unknown parents.
      std::string parent;
      // Three of the eight outcomes break the line, one each for a root, an unknown parent and a
      // random uuid that may be older, newer or in no message at all. The other five link to the
      // message before.
      switch (rng() % 8) {
        case 0: parent = ""; break;
        case 1: parent = "missing-" + std::to_string(rng() % 10); break;
        case 2: parent = "u" + std::to_string(rng() % pool); break;
        default: parent = i == 0 ? "" : messages.back().uuid; break;
      }
      messages.push_back(Node("u" + std::to_string(id), parent));
    }
    EXPECT_EQ(ActiveChainIndices(messages), expected(messages)) << pool;
    // A line of distinct uuids is a chain of every message.
    for (std::size_t i = 1; i < messages.size(); ++i) {
      messages[i].uuid = "line-" + std::to_string(i);
      messages[i].parent_uuid = "line-" + std::to_string(i - 1);
    }
    // Message 0 keeps its random parent, which is empty or starts with missing- or u, so it
    // matches none of the new line- uuids and the chain ends here.
    messages[0].uuid = "line-0";
    EXPECT_EQ(ActiveChainIndices(messages).size(), messages.size());
  }
}

TEST(ResolveActiveChain, StopsOnACycleOfParentLinks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Uuids(ResolveActiveChain({Node("X", "Y"), Node("Y", "X")})), (V{"X", "Y"}));
  // A message that is its own parent appears once: the start counts as visited before its link is
  // followed.
  EXPECT_EQ(Uuids(ResolveActiveChain({Node("S", "S")})), (V{"S"}));
}

}  // namespace
}  // namespace zedod::message
