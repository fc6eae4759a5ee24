// A rewind of the real zedod in a pseudo-terminal holds: the session log is
// cut at once, so quitting and --continue, and /fork, carry on from the
// rewound conversation. The log is read back with a parser of its own (the
// active chain followed from the last message by its parent links) and the
// next request's messages are checked.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "terminal_run.h"

namespace zedod::e2e {
namespace rewind_log_e2e {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using nlohmann::json;
using testkit::PtyTerminal;

constexpr std::string_view kUpKey = "\x1b[A";
constexpr std::string_view kRightKey = "\x1b[C";

// Every text of a message's content, joined.
std::string TextOf(const json& message) {
  std::string out;
  const json& content = message.value("content", json::array());
  if (content.is_string()) return content.get<std::string>();
  for (const json& block : content) {
    if (block.is_object() && block.value("type", "") == "text") {
      out += block.value("text", "") + "\n";
    }
  }
  return out;
}

// The conversation a reload of the log sees: message rows (no "type", no
// "checkpoint") indexed by uuid, the chain followed back from the last one.
std::vector<std::string> ActiveChainTexts(const std::string& log) {
  std::vector<json> messages;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    json row = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!row.is_object() || row.contains("checkpoint")) continue;
    if (row.contains("type") && !row["type"].get<std::string>().empty()) continue;
    messages.push_back(std::move(row));
  }
  if (messages.empty()) return {};
  std::map<std::string, const json*> by_id;
  for (const json& m : messages) by_id[m.value("uuid", "")] = &m;
  std::vector<std::string> chain;
  const json* at = &messages.back();
  for (size_t guard = 0; at != nullptr && guard <= messages.size(); ++guard) {
    chain.insert(chain.begin(), TextOf(*at));
    auto next = by_id.find(at->value("parent_uuid", ""));
    at = next == by_id.end() ? nullptr : next->second;
  }
  return chain;
}

bool Holds(const std::vector<std::string>& texts, std::string_view needle) {
  for (const auto& t : texts) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The messages of the first turn request (one that offers tools) whose last
// message holds `prompt`.
std::vector<std::string> RequestTexts(Harness& h, std::string_view prompt) {
  for (const RecordedRequest& r : h.gateway().Requests()) {
    json body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("tools") || !body.contains("messages") ||
        !body["messages"].is_array() || body["messages"].empty()) {
      continue;
    }
    if (TextOf(body["messages"].back()).find(prompt) == std::string::npos) continue;
    std::vector<std::string> out;
    for (const json& m : body["messages"]) out.push_back(TextOf(m));
    return out;
  }
  return {};
}

// Answers each prompt with "answer to <prompt>", the prompt given last in
// the body deciding.
fakegateway::FakeGateway::Handler Answers(std::vector<std::string> prompts) {
  return [prompts = std::move(prompts)](const RecordedRequest& r) {
    size_t best = 0;
    const std::string* chosen = nullptr;
    for (const std::string& p : prompts) {
      const size_t at = r.body.rfind(p);
      if (at != std::string::npos && (chosen == nullptr || at > best)) best = at, chosen = &p;
    }
    return Response::Sse(TextPiecesStream({chosen ? "answer to " + *chosen : "ok"}), 0);
  };
}

std::string SessionIDOf(Harness& h, std::string_view prompt) {
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find(prompt) != std::string::npos) return r.Header("X-Session-ID");
  }
  return {};
}

std::string LogOf(Harness& h, const std::string& id) {
  return Slurp(h.SessionsDir() + "/" + id + ".jsonl");
}

// Waits for the turn to end, opens /rewind, moves `ups` entries up and `rights` actions right, and
// confirms; true once the prompt `back` is in the input box again.
bool Rewind(PtyTerminal& t, int ups, int rights, std::string_view back) {
  if (!WaitIdle(t) || !TypeLine(t, "/rewind") || !t.WaitForText("Enter confirm")) return false;
  for (int i = 0; i < ups; ++i) t.Write(kUpKey);
  if (!t.WaitForText("› " + std::string(back))) return false;
  for (int i = 0; i < rights; ++i) t.Write(kRightKey);
  if (rights == 2 && !t.WaitForText("Conversation only")) return false;
  t.Write("\r");
  return ScreenShows(t, "> " + std::string(back));
}

TEST(InteractiveRewindLogE2E, ARewindHoldsAcrossQuitContinueAndFork) {
  Harness h;
  h.gateway().SetHandler(
      Answers({"turn-one", "turn-two", "turn-three", "after-continue", "after-fork"}));
  std::string id;
  {
    auto t = StartInTerminal(h, {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    for (const char* prompt : {"turn-one", "turn-two", "turn-three"}) {
      ASSERT_TRUE(TypeLine(*t, prompt)) << TerminalText(*t);
      ASSERT_TRUE(t->WaitForText("answer to " + std::string(prompt))) << TerminalText(*t);
      ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);  // else the next prompt joins this turn
    }
    id = SessionIDOf(h, "turn-one");
    ASSERT_FALSE(id.empty());
    // Conversation only, back to before turn-two; then quit at once.
    ASSERT_TRUE(Rewind(*t, 2, 2, "turn-two")) << TerminalText(*t);
    const std::vector<std::string> chain = ActiveChainTexts(LogOf(h, id));
    EXPECT_TRUE(Holds(chain, "answer to turn-one")) << LogOf(h, id);
    EXPECT_FALSE(Holds(chain, "turn-two")) << LogOf(h, id);
    EXPECT_FALSE(Holds(chain, "turn-three")) << LogOf(h, id);
    t->Write("\x15");  // the prompt the rewind put back, cleared
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
  }

  // --continue loads the cut conversation and the next request carries it.
  auto t = StartInTerminal(h, {.args = {"--continue"}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("answer to turn-one")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "after-continue")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("answer to after-continue")) << TerminalText(*t);
  std::vector<std::string> sent = RequestTexts(h, "after-continue");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(Holds(sent, "answer to turn-one")) << ::testing::PrintToString(sent);
  EXPECT_FALSE(Holds(sent, "turn-two")) << ::testing::PrintToString(sent);
  EXPECT_FALSE(Holds(sent, "turn-three")) << ::testing::PrintToString(sent);

  // Both, back to before after-continue, then /fork at once: the branch
  // continues from the cut conversation.
  ASSERT_TRUE(Rewind(*t, 1, 0, "after-continue")) << TerminalText(*t);
  t->Write("\x15");
  ASSERT_TRUE(TypeLine(*t, "/fork")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Branched conversation. You are now in the branch."))
      << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "after-fork")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("answer to after-fork")) << TerminalText(*t);
  sent = RequestTexts(h, "after-fork");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(Holds(sent, "answer to turn-one")) << ::testing::PrintToString(sent);
  EXPECT_FALSE(Holds(sent, "after-continue")) << ::testing::PrintToString(sent);
  EXPECT_FALSE(Holds(sent, "turn-three")) << ::testing::PrintToString(sent);
  const std::string fork_id = SessionIDOf(h, "after-fork");
  EXPECT_NE(fork_id, id);
  const std::vector<std::string> fork_chain = ActiveChainTexts(LogOf(h, fork_id));
  EXPECT_TRUE(Holds(fork_chain, "answer to after-fork")) << LogOf(h, fork_id);
  EXPECT_FALSE(Holds(fork_chain, "after-continue")) << LogOf(h, fork_id);
  // The source session holds the cut too.
  const std::vector<std::string> source_chain = ActiveChainTexts(LogOf(h, id));
  EXPECT_FALSE(Holds(source_chain, "after-continue")) << LogOf(h, id);
  EXPECT_TRUE(Holds(source_chain, "answer to turn-one")) << LogOf(h, id);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace rewind_log_e2e
}  // namespace zedod::e2e
