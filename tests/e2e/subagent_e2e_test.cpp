// `zedod -p` end to end with sub-agents: the built-in Explore agent, a
// project's own definition, a skill declared "context: fork", and the
// child's records in the stream-json output.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using nlohmann::json;

// The recorded text answer with its three text pieces replaced by `text`.
std::string ChildAnswerStream(std::string_view text) {
  // The whole answer goes into the first piece and the other two become empty, so the joined
  // pieces read exactly `text`. dump() adds the quotes and escapes, which keeps the event valid
  // JSON when the text holds quotes or newlines.
  std::string s = ReplaceAll(TextStream(), R"("text":"Hello")", R"("text":)" + json(text).dump());
  s = ReplaceAll(std::move(s), R"("text":" there")", R"("text":"")");
  return ReplaceAll(std::move(s), R"("text":"!")", R"("text":"")");
}

std::string AgentInput(std::string_view type, std::string_view prompt) {
  // Returned as serialized JSON text, because the tool call in the stream carries its input as a
  // string.
  return json{{"description", "look around"}, {"prompt", prompt}, {"subagent_type", type}}.dump();
}

// With exceptions off, a body that does not parse becomes a discarded value instead of throwing
// here.
json Body(const fakegateway::RecordedRequest& r) { return json::parse(r.body, nullptr, false); }

std::string SystemText(const json& body) {
  std::string out;
  // The system prompt may be one string or an array of text blocks. The key must be present, since
  // operator[] on a const json does not insert a missing one.
  if (body["system"].is_string()) return body["system"].get<std::string>();
  for (const json& b : body["system"]) out += b.value("text", "") + "\n";
  return out;
}

std::vector<std::string> ToolNames(const json& body) {
  // Order and duplicates are kept, so callers can count a name or compare the whole list.
  std::vector<std::string> out;
  for (const json& t : body["tools"]) out.push_back(t.value("name", ""));
  return out;
}

std::string ToolDescription(const json& body, std::string_view name) {
  // The first match wins. An unknown tool gives an empty string, in which a search for a listed
  // agent finds nothing, so the expectation fails.
  for (const json& t : body["tools"]) {
    if (t.value("name", "") == name) return t.value("description", "");
  }
  return "";
}

// The text of every tool result in the last message of a request.
std::string LastResults(const json& body) {
  std::string out;
  for (const json& block : body["messages"].back()["content"]) {
    // Message content that is a plain string iterates as a single non-object element. It is
    // skipped here, before value() could throw on it.
    if (!block.is_object() || block.value("type", "") != "tool_result") continue;
    const json& c = block["content"];
    if (c.is_string()) {
      out += c.get<std::string>();
    } else {
      // Parts and results are joined without a separator, so a lone result can be compared for
      // equality.
      for (const json& part : c) out += part.value("text", "");
    }
  }
  return out;
}

// The first user message's text blocks of a request.
std::string FirstUserText(const json& body) {
  std::string out;
  const json& content = body["messages"].front()["content"];
  if (content.is_string()) return content.get<std::string>();
  for (const json& b : content) out += b.value("text", "") + "\n";
  return out;
}

TEST(SubAgentE2E, ExploreAnswersAsTheToolResultWithItsOwnPromptAndTools) {
  Harness h;
  // The replies are queued in the order the requests should come: the parent calls Agent, the
  // child answers, then the parent finishes. That is why requests[1] is read as the child's below.
  h.gateway().Enqueue(Response::Sse(
      ToolCallsStream({{"toolu_a1", "Agent", AgentInput("Explore", "find the entry point")}}), 0));
  h.gateway().Enqueue(Response::Sse(ChildAnswerStream("main is in src/main.cc"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "where is main?", "--allowed-tools", "Agent", "--output-format",
                           "stream-json", "--verbose"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = h.gateway().Requests();
  // Fatal on a mismatch, because the next line indexes all three requests.
  ASSERT_EQ(requests.size(), 3u);
  json parent = Body(requests[0]), child = Body(requests[1]), last = Body(requests[2]);

  EXPECT_NE(ToolDescription(parent, "Agent").find("- Explore: "), std::string::npos);
  EXPECT_NE(ToolDescription(parent, "Agent").find("- general-purpose: "), std::string::npos);
  EXPECT_NE(child.value("model", "").find("breeze"), std::string::npos) << child.value("model", "");
  EXPECT_NE(SystemText(child).find("STRICTLY READ-ONLY"), std::string::npos);
  // The child must not carry the parent's whole prompt inside its own. An empty parent prompt
  // fails this too, as an empty string is found at position 0.
  EXPECT_EQ(SystemText(child).find(SystemText(parent)), std::string::npos);
  std::vector<std::string> names = ToolNames(child);
  // Without Agent the child cannot start children of its own, and without Write and Edit it has no
  // file-editing tools.
  for (std::string_view gone : {"Agent", "Write", "Edit", "Skill", "Summarize", "TaskCreate"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  }
  for (std::string_view kept : {"Read", "Glob", "Grep", "Bash"}) {
    // Exactly one, so a tool offered twice fails as well as a missing one.
    EXPECT_EQ(std::count(names.begin(), names.end(), kept), 1) << kept;
  }
  EXPECT_NE(FirstUserText(child).find("find the entry point"), std::string::npos);
  // Equality, not a search: the parent gets the child's text with nothing added around it.
  EXPECT_EQ(LastResults(last), "main is in src/main.cc");

  // The child's text is streamed but is not the answer.
  bool child_streamed = false;
  std::string result;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    json rec = json::parse(line, nullptr, false);
    if (!rec.is_object()) continue;
    // The subtype is tested first, since value() throws when "content" exists but is not a string.
    if (rec.value("subtype", "") == "content" &&
        rec.value("content", "").find("main is in") != std::string::npos) {
      child_streamed = true;
    }
    if (rec.value("type", "") == "result") result = rec.value("result", "");
  }
  EXPECT_TRUE(child_streamed) << r.out;
  // The parent's own last answer, joined from the pieces "Hello", " there" and "!".
  EXPECT_EQ(result, "Hello there!");
}

TEST(SubAgentE2E, AProjectDefinitionIsOfferedAndRuns) {
  Harness h;
  std::filesystem::create_directories(h.project() + "/.zedod/agents");
  // The front matter supplies the listed name, description and tools, and the text below it is
  // expected in the child's system prompt.
  h.WriteProjectFile(".zedod/agents/helper.md",
                     "---\nname: helper\ndescription: Checks spelling\ntools: Read, Grep\n---\n"
                     "You are HELPER, a careful proofreader.\n");
  h.gateway().Enqueue(
      Response::Sse(ToolCallsStream({{"toolu_h1", "Agent", AgentInput("helper", "proofread")}}), 0));
  h.gateway().Enqueue(Response::Sse(ChildAnswerStream("no typos"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  // The folder's own agents load only where the user trusts it.
  auto r = h.Run({.args = {"-p", "check it", "--allowed-tools", "Agent"},
                  .env = {{"ZEDOD_TRUST_WORKSPACE", "1"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 3u);
  json parent = Body(requests[0]), child = Body(requests[1]);
  EXPECT_NE(ToolDescription(parent, "Agent").find("- helper: Checks spelling"), std::string::npos);
  EXPECT_NE(SystemText(child).find("You are HELPER, a careful proofreader."), std::string::npos);
  // The definition says "Read, Grep", but the request is expected to list Grep first, so this pins
  // the order as well as the set.
  EXPECT_EQ(ToolNames(child), (std::vector<std::string>{"Grep", "Read"}));
  // The definition names no model, so the child uses the parent's.
  EXPECT_EQ(child.value("model", ""), parent.value("model", ""));
  EXPECT_EQ(LastResults(Body(requests[2])), "no typos");
}

TEST(SubAgentE2E, AForkedSkillRunsAsAGeneralPurposeChild) {
  Harness h;
  std::filesystem::create_directories(h.project() + "/.zedod/skills/tidy");
  h.WriteProjectFile(".zedod/skills/tidy/SKILL.md",
                     "---\nname: tidy\ndescription: Tidies up\ncontext: fork\n---\n"
                     "Sort the imports of every file.\n");
  // The model calls Skill, not Agent; "context: fork" in the skill file is what makes the second
  // request a child's.
  h.gateway().Enqueue(Response::Sse(
      ToolCallsStream({{"toolu_s1", "Skill", R"({"skill": "tidy", "args": "src/"})"}}), 0));
  h.gateway().Enqueue(Response::Sse(ChildAnswerStream("imports sorted"), 0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "tidy up", "--allowed-tools", "Skill"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 3u);
  json child = Body(requests[1]);
  // The skill becomes the child's first user message, with the call's arguments on a line before
  // its body and a blank line between.
  EXPECT_NE(FirstUserText(child).find("Arguments: src/\n\nSort the imports of every file."),
            std::string::npos)
      << FirstUserText(child);
  std::vector<std::string> names = ToolNames(child);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Skill"), 0);
  // Unlike the Explore child above, this one keeps Write, though Skill itself is withheld.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Write"), 1);
  const std::string results = LastResults(Body(requests[2]));
  // Only containment is checked, so the Skill result may hold more than the child's text.
  EXPECT_NE(results.find("imports sorted"), std::string::npos) << results;
}

}  // namespace
}  // namespace zedod::e2e
