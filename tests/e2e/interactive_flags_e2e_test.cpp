// What the interactive session's start and its side questions hold to, with
// the real zedod in a pseudo-terminal against the loopback gateway: the
// --permission-mode flag sets the mode the session starts in (a bypass
// still subject to the settings' ban); a run the user stopped is not taken
// up again by --continue; a side question asked while a tool runs sends a
// request in which every tool call is answered; without a token the metrics
// uploader tries nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "harness.h"
#include "terminal_run.h"

namespace zedod::e2e::flags_e2e {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void WriteSettings(const Harness& h, std::string_view json) {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json") << json;
}

// Requests of the main conversation: the side calls a finished turn makes
// on its own (the suggestion) left out.
std::vector<std::string> TurnBodies(Harness& h) {
  std::vector<std::string> out;
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find(kSuggestionAsk) != std::string::npos) continue;
    out.push_back(r.body);
  }
  return out;
}

TEST(InteractiveFlagsE2E, ThePermissionModeFlagSetsTheStartingMode) {
  struct Case {
    std::vector<std::string> args;
    const char* settings;
    const char* placeholder;
  };
  const Case cases[] = {
      {{"--permission-mode", "default"}, "{}", "Type your message..."},
      {{"--permission-mode", "plan"}, "{}", "Plan mode: describe"},
      {{"--permission-mode", "bypassPermissions"}, "{}", "Bypass mode: all tool"},
      {{"--permission-mode", "acceptEdits"}, R"({"permissions":{"defaultMode":"default"}})",
       "Auto mode: project edits"},
      // The settings' ban holds against the flag: their own mode stays.
      {{"--permission-mode", "bypassPermissions"},
       R"({"permissions":{"defaultMode":"default","disableBypassPermissionsMode":"disable"}})",
       "Type your message..."},
      {{"--dangerously-skip-permissions", "--permission-mode", "default"}, "{}",
       "Bypass mode: all tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.settings);
    Harness h;
    WriteSettings(h, c.settings);
    auto t = StartInTerminal(h, {.args = c.args});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, c.placeholder)) << TerminalText(*t);
    EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
  }
}

// In mode "default" every call is put to the user, the settings' "auto"
// notwithstanding; the refused command does not run.
TEST(InteractiveFlagsE2E, DefaultModeFromTheFlagAsksForEveryCall) {
  Harness h;
  WriteSettings(h, R"({"permissions":{"defaultMode":"auto"}})");
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("m", {ToolUse{"Bash", R"({"command":"touch made.txt"})"}}), 64));
  auto t = StartInTerminal(h, {.args = {"--permission-mode", "default"}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Type your message...")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "make the file"));
  // The panel takes answers once its highlight shows.
  ASSERT_TRUE(ScreenShows(*t, "› Allow for this session")) << TerminalText(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "permission denied")) << TerminalText(*t);
  ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
  EXPECT_FALSE(fs::exists(h.project() + "/made.txt"));
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

TEST(InteractiveFlagsE2E, AnUnknownPermissionModeEndsTheStart) {
  Harness h;
  auto t = StartInTerminal(h, {.args = {"--permission-mode", "Auto\x01"}});
  ASSERT_TRUE(t);
  const auto st = t->WaitExit(60s);
  ASSERT_TRUE(st.has_value()) << TerminalText(*t);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st;
  EXPECT_NE(TerminalText(*t).find("invalid --permission-mode"), std::string::npos)
      << TerminalText(*t);
}

// Stopped with Ctrl+C, a run stays stopped: --continue shows the stored
// exchange and waits for the user, whose next prompt is the next request.
TEST(InteractiveFlagsE2E, ARunStoppedByTheUserIsNotTakenUpAgainOnContinue) {
  struct Case {
    const char* name;
    bool in_tool;  // stopped while a tool ran, else while the model answered
  };
  for (const Case& c : {Case{"model call", false}, Case{"tool call", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::atomic<int> answered{0};
    h.gateway().SetHandler([&](const RecordedRequest& r) {
      if (r.body.find("NEXT-PROMPT") != std::string::npos) {
        return Response::Sse(TextPiecesStream({"next-answered"}), 0);
      }
      if (r.body.find("STOP-ME") != std::string::npos) {
        if (c.in_tool && answered.fetch_add(1) == 0) {
          return Response::Sse(
              ToolUsesStream("s", {ToolUse{"Bash", R"({"command":"sleep 600"})"}}), 64);
        }
        return Response::Sse(std::vector<fakegateway::Chunk>{}).Hang();
      }
      return Response::Error(404, "{}");
    });
    {
      auto t = StartInTerminal(
          h, {.args = {"--dangerously-skip-permissions"}});
      ASSERT_TRUE(t);
      ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
      ASSERT_TRUE(TypeLine(*t, "STOP-ME please"));
      if (c.in_tool) {
        ASSERT_TRUE(ScreenShows(*t, "sleep 600")) << TerminalText(*t);
      } else {
        ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal&) {
          return !TurnBodies(h).empty();
        })) << TerminalText(*t);
      }
      t->Write("\x03");
      ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
      EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
    }
    const size_t before = TurnBodies(h).size();
    auto t = StartInTerminal(h, {.args = {"--continue", "--dangerously-skip-permissions"}});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "STOP-ME please")) << TerminalText(*t);
    ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
    ASSERT_TRUE(TypeLine(*t, "NEXT-PROMPT"));
    ASSERT_TRUE(t->WaitForText("next-answered", 60s)) << TerminalText(*t);
    const std::vector<std::string> bodies = TurnBodies(h);
    ASSERT_GT(bodies.size(), before);
    // The first request of the continued session is the user's own.
    EXPECT_NE(bodies[before].find("NEXT-PROMPT"), std::string::npos) << bodies[before];
    ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
    EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
  }
}

// Empty when every tool_use of an Anthropic request body is answered by a
// tool_result at the head of the next message and every tool_result answers
// a call of the message before; else what is wrong.
std::string UnansweredCalls(const std::string& body) {
  auto doc = base::json::Parse(body);
  if (!doc || !doc->is_object() || !(*doc)["messages"].is_array()) return "not a request";
  const auto& messages = (*doc)["messages"];
  std::set<std::string> open;
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    const auto& content = m["content"];
    std::set<std::string> answered;
    bool past_results = false;
    if (content.is_array()) {
      for (const auto& b : content) {
        const std::string type = b.value("type", "");
        if (type == "tool_result") {
          const std::string id = b.value("tool_use_id", "");
          if (past_results) return "tool_result after other content in message " + std::to_string(i);
          if (!open.contains(id)) return "tool_result " + id + " answers no open call";
          answered.insert(id);
        } else {
          past_results = true;
        }
      }
    }
    if (answered != open) return "a call left unanswered before message " + std::to_string(i);
    open.clear();
    if (m.value("role", "") == "assistant" && content.is_array()) {
      for (const auto& b : content) {
        if (b.value("type", "") == "tool_use") open.insert(b.value("id", ""));
      }
    }
  }
  return open.empty() ? "" : "the request ends in an unanswered call";
}

TEST(InteractiveFlagsE2E, ASideQuestionDuringAToolCallAnswersTheOpenCall) {
  // The validator itself, on the forms a vendor refuses.
  EXPECT_EQ(UnansweredCalls(R"({"messages":[{"role":"user","content":"hi"},)"
                            R"({"role":"assistant","content":[{"type":"tool_use","id":"a"}]},)"
                            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a"},)"
                            R"({"type":"text","text":"q"}]}]})"),
            "");
  EXPECT_NE(UnansweredCalls(R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"}]},)"
                            R"({"role":"user","content":[{"type":"text","text":"q"}]}]})"),
            "");
  EXPECT_NE(UnansweredCalls(R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a"}]}]})"),
            "");
  EXPECT_NE(UnansweredCalls(R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"x"}]}]})"),
            "");

  Harness h;
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find("SIDE-Q") != std::string::npos) {
      return Response::Sse(TextPiecesStream({"side-answered"}), 0);
    }
    if (r.body.find("tool_result") != std::string::npos) {
      return Response::Sse(TextPiecesStream({"main-done"}), 0);
    }
    return Response::Sse(
        ToolUsesStream("w", {ToolUse{"Bash", R"({"command":"while [ ! -e release ]; do sleep 0.05; done"})"},
                             ToolUse{"Read", R"({"file_path":"notes.txt"})"}}),
        64);
  });
  h.WriteProjectFile("notes.txt", "notes\n");
  auto t = StartInTerminal(h, {.args = {"--dangerously-skip-permissions"}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "wait for it"));
  ASSERT_TRUE(ScreenShows(*t, "release")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/btw SIDE-Q what runs?"));
  ASSERT_TRUE(ScreenShows(*t, "side-answered")) << TerminalText(*t);
  h.WriteProjectFile("release", "");
  ASSERT_TRUE(t->WaitForText("main-done", 60s)) << TerminalText(*t);

  std::string side;
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find("SIDE-Q") != std::string::npos) side = r.body;
  }
  ASSERT_FALSE(side.empty());
  EXPECT_NE(side.find("\"tool_use\""), std::string::npos) << side;
  EXPECT_EQ(UnansweredCalls(side), "") << side;
  ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

// With the user's own key there is no token: the metrics uploader tries no
// upload and says so once, however many samples the session made. The last
// upload, at the exit, stands for the ten-second ticks: it meets the same
// missing token.
TEST(InteractiveFlagsE2E, MetricsWithoutATokenAreNotTried) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest&) { return Response::Sse(TextStream(), 0); });
  auto t = StartInTerminal(h, {.env = {{"ZEDOD_DATADOG_DEV", "1"}}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
  for (std::string_view prompt : {"one", "two"}) {
    ASSERT_TRUE(TypeLine(*t, prompt));
    ASSERT_TRUE(PollUntil([&] { return TurnBodies(h).size() >= (prompt == "one" ? 1u : 2u); }));
    ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
  }
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
  const std::string log = Slurp(h.home() + "/.zedod/metrics/upload.log");
  EXPECT_EQ(CountOf(log, "no token (empty); samples are dropped until there is one"), 1u) << log;
  EXPECT_EQ(CountOf(log, "flush batch failed"), 0u) << log;
  for (const auto& r : h.gateway().Requests()) {
    EXPECT_EQ(r.path.find("/metrics/"), std::string::npos) << r.path;
  }
}

}  // namespace
}  // namespace zedod::e2e::flags_e2e
