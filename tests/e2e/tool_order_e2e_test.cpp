// `zedod -p` end to end with replies that hold several tool calls: the calls
// keep the reply's order wherever one depends on another, parallel-capable
// calls side by side still run together, and a tool that cut its own output
// keeps its own note, with figures about the whole output.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using nlohmann::json;

// One tool result of a model request.
struct SeenResult {
  std::string id;
  std::string text;
  bool is_error = false;
};

// The tool results of the last message of a recorded model request, in the
// order sent.
std::vector<SeenResult> LastResults(const fakegateway::RecordedRequest& request) {
  std::vector<SeenResult> out;
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) return out;
  const json& content = body["messages"].back()["content"];
  if (!content.is_array()) return out;
  for (const json& block : content) {
    if (block.value("type", "") != "tool_result") continue;
    SeenResult r{block.value("tool_use_id", ""), "", block.value("is_error", false)};
    const json& c = block["content"];
    if (c.is_string()) {
      r.text = c.get<std::string>();
    } else if (c.is_array()) {
      for (const json& part : c) r.text += part.value("text", "");
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string Quoted(std::string_view text) { return json(std::string(text)).dump(); }

std::string ReadCall(const Harness& h, std::string_view name) {
  return "{\"file_path\": " + Quoted(h.project() + "/" + std::string(name)) + "}";
}

std::string EditCall(const Harness& h, std::string_view name, std::string_view from,
                     std::string_view to) {
  return "{\"file_path\": " + Quoted(h.project() + "/" + std::string(name)) +
         ", \"old_string\": " + Quoted(from) + ", \"new_string\": " + Quoted(to) + "}";
}

std::string BashCall(std::string_view command) { return "{\"command\": " + Quoted(command) + "}"; }

std::string Mark(int n) { return "<v" + std::to_string(n) + ">"; }

// The reply that made the scheduler's order show: two edits, the second
// depending on the first, then a command and a read that must see both.
// Twenty rounds in one run, each with the same outcome.
TEST(ToolOrderE2E, DependentCallsOfOneReplyKeepItsOrder) {
  constexpr int kRounds = 20;
  Harness h;
  h.WriteProjectFile("app.py", "VALUE = '" + Mark(0) + "'\n");
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", ReadCall(h, "app.py")), 0));
  for (int k = 0; k < kRounds; ++k) {
    h.gateway().Enqueue(Response::Sse(
        ToolUsesStream("toolu_r" + std::to_string(k) + "_",
                       {{"Edit", EditCall(h, "app.py", Mark(2 * k), Mark(2 * k + 1))},
                        {"Edit", EditCall(h, "app.py", Mark(2 * k + 1), Mark(2 * k + 2))},
                        {"Bash", BashCall("grep -c '" + Mark(2 * k + 2) + "' app.py")},
                        {"Read", ReadCall(h, "app.py")}}),
        0));
  }
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "edit and test", "--permission-mode", "acceptEdits",
                           "--allowed-tools", "Bash(grep:*)"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(h.ReadProjectFile("app.py"), "VALUE = '" + Mark(2 * kRounds) + "'\n");

  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), static_cast<size_t>(kRounds + 2));
  for (int k = 0; k < kRounds; ++k) {
    SCOPED_TRACE("round " + std::to_string(k));
    auto results = LastResults(requests[k + 2]);
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(results[i].id, "toolu_r" + std::to_string(k) + "_" + std::to_string(i));
    }
    EXPECT_FALSE(results[0].is_error) << results[0].text;
    EXPECT_FALSE(results[1].is_error) << results[1].text;
    EXPECT_EQ(results[2].text, "1\n");
    EXPECT_NE(results[3].text.find("     1\tVALUE = '" + Mark(2 * k + 2) + "'\n"),
              std::string::npos)
        << results[3].text;
  }
}

// A script that leaves its mark, then waits (at most 15 s) for its
// partner's: it prints "<name> together" only when both ran at once, which
// one after the other they cannot. Then the marker it finds in app.py. (A
// script, so that the command line stays simple enough to be allowed by rule
// in a run that cannot ask.)
constexpr std::string_view kMeetScript =
    "touch \".$1\"\n"
    "i=0\n"
    "while [ ! -e \".$2\" ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n"
    "if [ -e \".$2\" ]; then printf '%s together ' \"$1\"; else printf '%s alone ' \"$1\"; fi\n"
    "grep -o '<v[0-9]*>' app.py\n";

std::string Meet(std::string_view name, std::string_view partner) {
  return BashCall("bash meet.sh " + std::string(name) + " " + std::string(partner));
}

TEST(ToolOrderE2E, ParallelCapableCallsBetweenOrderedOnesStillRunTogether) {
  Harness h;
  h.WriteProjectFile("app.py", "VALUE = '" + Mark(0) + "'\n");
  h.WriteProjectFile("meet.sh", kMeetScript);
  h.gateway().Enqueue(Response::Sse(ToolUseStream("Read", ReadCall(h, "app.py")), 0));
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("toolu_p_", {{"Edit", EditCall(h, "app.py", Mark(0), Mark(1))},
                                                {"Bash", Meet("a", "b")},
                                                {"Bash", Meet("b", "a")},
                                                {"Edit", EditCall(h, "app.py", Mark(1), Mark(2))},
                                                {"Bash", Meet("c", "d")},
                                                {"Read", ReadCall(h, "app.py")},
                                                {"Bash", Meet("d", "c")}}),
                    0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "edit and check", "--permission-mode", "acceptEdits",
                           "--allowed-tools", "Bash"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 3u);
  auto results = LastResults(requests[2]);
  ASSERT_EQ(results.size(), 7u);
  EXPECT_FALSE(results[0].is_error) << results[0].text;
  EXPECT_EQ(results[1].text, "a together " + Mark(1) + "\n");
  EXPECT_EQ(results[2].text, "b together " + Mark(1) + "\n");
  EXPECT_FALSE(results[3].is_error) << results[3].text;
  EXPECT_EQ(results[4].text, "c together " + Mark(2) + "\n");
  EXPECT_NE(results[5].text.find(Mark(2)), std::string::npos) << results[5].text;
  EXPECT_EQ(results[6].text, "d together " + Mark(2) + "\n");
}

bool EndsWith(const std::string& text, const std::string& tail) { return text.ends_with(tail); }

// Read and Bash cut their own output; the agent's caps apply to the rest.
// Each cap, just under and just over, in one reply.
TEST(ToolOrderE2E, TruncationNotesTellTheWholeOutput) {
  Harness h;
  std::string big;  // 200,000 bytes, 4,000 lines of 57 numbered bytes
  for (int i = 0; i < 4000; ++i) big += std::string(49, 'b') + "\n";
  h.WriteProjectFile("big.txt", big);
  std::string fifty;  // 50 numbered lines of exactly 1,000 bytes
  for (int i = 0; i < 50; ++i) fifty += std::string(992, 'f') + (i < 49 ? "\n" : "");
  h.WriteProjectFile("fifty.txt", fifty);
  h.WriteProjectFile("fifty1.txt", fifty + "\nz");
  std::string lines;  // 2,000 lines and 2,001 lines
  for (int i = 1; i <= 2000; ++i) lines += "l" + std::to_string(i) + "\n";
  h.WriteProjectFile("l2000.txt", lines.substr(0, lines.size() - 1));
  h.WriteProjectFile("l2001.txt", lines + "l2001");
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("toolu_t_",
                                                   {
                                                       {"Read", ReadCall(h, "big.txt")},
                                                       {"Read", ReadCall(h, "fifty.txt")},
                                                       {"Read", ReadCall(h, "fifty1.txt")},
                                                       {"Read", ReadCall(h, "l2000.txt")},
                                                       {"Read", ReadCall(h, "l2001.txt")},
                                                       {"Bash", BashCall("seq 1 20000")},
                                                       {"Bash", BashCall("head -c 30000 big.txt")},
                                                       {"Bash", BashCall("head -c 30001 big.txt")},
                                                       {"Bash", BashCall("seq 1 2000")},
                                                       {"Bash", BashCall("seq 1 2001")},
                                                   }),
                                    0));
  h.gateway().Enqueue(Response::Sse(TextStream(), 0));
  auto r = h.Run({.args = {"-p", "look", "--allowed-tools", "Bash"}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = h.gateway().Requests();
  ASSERT_EQ(requests.size(), 2u);
  auto results = LastResults(requests[1]);
  ASSERT_EQ(results.size(), 10u);
  for (const SeenResult& res : results) {
    EXPECT_FALSE(res.is_error) << res.text.substr(0, 200);
    // The agent's own cap never cuts a tool's note.
    EXPECT_EQ(res.text.find("[Output truncated: exceeded 50KB"), std::string::npos);
  }
  const std::string b49(49, 'b');
  // Read of 200 KB: its own note, with the file's line count and where to go on.
  EXPECT_TRUE(EndsWith(results[0].text, "   877\t" + b49 +
                                            "\n\n[Content truncated: exceeded 50KB byte limit; "
                                            "showing lines 1-877 of 4001, continue with offset "
                                            "878]"))
      << results[0].text.substr(results[0].text.size() - 300);
  // Exactly 50,000 bytes is whole; one more line is cut by Read itself.
  EXPECT_EQ(results[1].text.size(), 50000u);
  EXPECT_TRUE(EndsWith(results[2].text, "showing lines 1-50 of 51, continue with offset 51]"));
  // 2,000 lines are whole; the 2,001st is left to the next read.
  EXPECT_TRUE(EndsWith(results[3].text, "  2000\tl2000\n"));
  EXPECT_TRUE(EndsWith(results[4].text,
                       "  2000\tl2000\n\n[Content truncated: exceeded 2000 line limit; showing "
                       "lines 1-2000 of 2001, continue with offset 2001]"));
  // Bash counts the command's output, not what it kept.
  EXPECT_TRUE(EndsWith(results[5].text, "\n6221\n62\n\n... [13779 of 20000 lines truncated] ..."))
      << results[5].text.substr(results[5].text.size() - 200);
  EXPECT_EQ(results[6].text.size(), 30000u);
  EXPECT_EQ(results[7].text.substr(0, 30000), big.substr(0, 30000));
  EXPECT_EQ(results[7].text.substr(30000), "\n\n... [1 of 601 lines truncated] ...");
  // The agent's line cap: 2,000 lines pass, 2,001 are cut with the right count.
  EXPECT_TRUE(EndsWith(results[8].text, "\n1999\n2000\n"));
  EXPECT_TRUE(
      EndsWith(results[9].text, "\n2000\n\n[Output truncated: showing 2000 of 2001 lines]"));
}

}  // namespace
}  // namespace zedod::e2e
