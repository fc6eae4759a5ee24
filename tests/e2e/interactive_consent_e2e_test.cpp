// The permission question of the real zedod in a terminal (the pty and
// libvterm harness) against the loopback gateway, at the small sizes a user
// meets: a command taller or wider than the rows left for it says that part
// of it is hidden and how to scroll to it, scrolling reaches its end and the
// reason under it, and the answer keys still work: "Allow once" runs it.
// The Enter that ends a line typed as the question comes up answers nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "stdio_mcp_server.h"
#include "terminal_run.h"

namespace zedod::e2e::consent_e2e {
namespace {

using fakegateway::Response;
using testkit::PtyTerminal;
namespace fs = std::filesystem;

constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kShiftDown = "\x1b[1;2B";

bool ScreenHasBoth(PtyTerminal& t, std::string_view a, std::string_view b) {
  return t.WaitFor([&](const testkit::VirtualTerminal& vt) {
    const std::string s = vt.ScreenText();
    return s.find(a) != std::string::npos && s.find(b) != std::string::npos;
  });
}

// "Allow once" on the open question, once it takes keys: the fourth answer,
// or the first where no rule would take effect and only it and "Deny" are
// offered.
void AllowOnce(PtyTerminal& t) {
  ASSERT_TRUE(ScreenShows(t, "› Allow")) << t.term().ScreenText();
  const bool saves = t.term().ScreenText().find("Allow for this session") != std::string::npos;
  for (int i = 0; saves && i < 3; ++i) t.Write(kDown);
  ASSERT_TRUE(ScreenShows(t, "› Allow once")) << t.term().ScreenText();
  t.Write("\r");
}

// "touch line-1" to "touch line-40", one a line (JSON-escaped).
std::string FortyLines() {
  std::string cmd;
  for (int i = 1; i <= 40; ++i) cmd += (i > 1 ? "\\n" : "") + ("touch line-" + std::to_string(i));
  return cmd;
}

TEST(PermissionHintE2E, HiddenPartsAreNamedScrolledToAndTheAnswerRuns) {
  const struct {
    const char* name;
    std::string command;  // JSON-escaped
    const char* first;    // the command's start, as its first row shows it
    const char* reason_end;  // the last word of the reason the question gives
    const char* made;        // the file running it makes
  } commands[] = {
      {"forty lines", FortyLines(), "command: touch line-1", "confirmation", "line-40"},
      {"one long line", "touch made-by-bash.txt && echo " + std::string(600, 'q') + " >/dev/null",
       "command: touch made-by-bash", "validate", "made-by-bash.txt"},
  };
  const std::pair<int, int> sizes[] = {{15, 40}, {12, 30}};
  for (const auto& c : commands) {
    for (const auto& [rows, cols] : sizes) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(cols) + "x" +
                   std::to_string(rows));
      Harness h;
      fs::create_directories(h.home() + "/.zedod");
      std::ofstream(h.home() + "/.zedod/settings.json")
          << R"({"permissions": {"defaultMode": "default", "allow": []}})";
      h.gateway().Enqueue(Response::Sse(
          ToolUsesStream("b", {ToolUse{"Bash", R"({"command":")" + c.command + R"("})"}}), 64));
      h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Ran-it"}), 64));
      auto t = StartInTerminal(h, {.rows = rows, .cols = cols});
      ASSERT_TRUE(t);
      ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
      ASSERT_TRUE(TypeLine(*t, "go"));
      // The first row of the command, the hint and the keys' line, whole.
      ASSERT_TRUE(ScreenHasBoth(*t, c.first, "Shift+↓")) << t->term().ScreenText();
      EXPECT_TRUE(ScreenShows(*t, "Enter confirm  Esc deny")) << t->term().ScreenText();
      // The answers take keys once highlighted.
      ASSERT_TRUE(ScreenShows(*t, "› Allow")) << t->term().ScreenText();
      // Scrolled to the end: the hint turns back, the reason is there.
      for (int i = 0; i < 120; ++i) t->Write(kShiftDown);
      ASSERT_TRUE(ScreenHasBoth(*t, c.reason_end, "Shift+↑")) << t->term().ScreenText();
      EXPECT_EQ(t->term().ScreenText().find("Shift+↓"), std::string::npos)
          << t->term().ScreenText();
      // "Allow once" runs the command.
      AllowOnce(*t);
      ASSERT_TRUE(ScreenShows(*t, "Ran-it")) << t->term().ScreenText();
      EXPECT_TRUE(fs::exists(fs::path(h.project()) / c.made));
      EXPECT_EQ(QuitWithCtrlC(*t), 0);
    }
  }
}

// The model's replies, the first held until the test lets it go; the
// suggestion calls a turn makes on its own get none.
class HeldReplies {
 public:
  explicit HeldReplies(std::vector<Response> replies) : replies_(replies.begin(), replies.end()) {}
  fakegateway::FakeGateway::Handler Handler() {
    return [this](const fakegateway::RecordedRequest& r) {
      if (r.body.find(kSuggestionAsk) != std::string::npos) {
        return Response::Error(404, "no suggestion scripted");
      }
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      if (replies_.empty()) return Response::Error(500, "no reply scripted");
      Response next = std::move(replies_.front());
      replies_.pop_front();
      return next;
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::deque<Response> replies_;
};

// A line is being typed when the question comes up, and the Enter that ends
// it arrives as the question is drawn: it answers nothing (before, it
// answered "Allow for this session", a rule nobody chose). The typed line
// stays in the input box; the answers take keys a moment later, and as no
// rule was recorded, the identical call that follows is asked about again.
TEST(DeliberateConsentE2E, TheEnterThatEndsATypedLineAnswersNothing) {
  Harness h;
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": []}})";
  const std::string call = R"({"command":"touch raced.txt"})";
  HeldReplies replies({
      Response::Sse(ToolUsesStream("a", {ToolUse{"Bash", call}}), 64),
      Response::Sse(ToolUsesStream("b", {ToolUse{"Bash", call}}), 64),
  });
  h.gateway().SetHandler(replies.Handler());
  auto t = StartInTerminal(h, {.rows = 24, .cols = 80});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "go"));
  // The turn waits for the model; meanwhile a line is typed, not sent.
  t->Write("half typed");
  ASSERT_TRUE(ScreenShows(*t, "> half typed")) << t->term().ScreenText();
  replies.Release();
  // The question comes up; the Enter that ends the line follows at once.
  ASSERT_TRUE(ScreenShows(*t, "Bash: Execute shell command")) << t->term().ScreenText();
  t->Write("\r");
  // A moment later the answers take keys (the highlight shows); the first
  // question is still open, nothing ran.
  ASSERT_TRUE(ScreenShows(*t, "› Allow for this session")) << t->term().ScreenText();
  EXPECT_NE(t->term().ScreenText().find("command: touch raced.txt"), std::string::npos)
      << t->term().ScreenText();
  EXPECT_FALSE(fs::exists(fs::path(h.project()) / "raced.txt"));
  for (int i = 0; i < 3; ++i) t->Write(kDown);
  ASSERT_TRUE(ScreenShows(*t, "› Allow once")) << t->term().ScreenText();
  t->Write("\r");
  // The identical call is asked about again: no rule was recorded.
  ASSERT_TRUE(ScreenHasBoth(*t, "› Allow for this session", "command: touch raced.txt"))
      << t->term().ScreenText();
  EXPECT_TRUE(fs::exists(fs::path(h.project()) / "raced.txt"));
  t->Write("\x1b");  // Esc: deny, which ends the turn
  ASSERT_TRUE(ScreenShows(*t, "permission denied")) << t->term().ScreenText();
  ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();
  // The typed line waits in the input box.
  EXPECT_NE(t->term().ScreenText().find("> half typed"), std::string::npos)
      << t->term().ScreenText();
  // The settings hold no rule either.
  EXPECT_EQ(Slurp(h.home() + "/.zedod/settings.json").find("touch"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(h.project()) / ".zedod" / "settings.local.json"));
}

// The request whose body carries the result of tool call `id`; empty when
// none has come.
std::string ConsentResultRequest(Harness& h, std::string_view id) {
  const std::string needle = "\"tool_use_id\":\"" + std::string(id) + "\"";
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find(needle) != std::string::npos) return r.body;
  }
  return {};
}

// A question or a plan to approve comes up while a line is being typed, and
// "ok thanks" with its Enter arrives in the same step that the panel is
// first seen: it answers nothing (before, the first option was taken: the
// question got "PostgreSQL", the plan "Yes", and the agent could edit). The
// panel shows no highlight until it takes keys; the typed text waits in the
// input box for after the answer; the Enter pressed then is taken at once.
TEST(DeliberateConsentE2E, NoRequestPanelIsAnsweredByKeysTypedAsItOpens) {
  const std::string question =
      R"({"questions":[{"question":"Which database?","header":"DB","multiSelect":false,)"
      R"("options":[{"label":"PostgreSQL","description":"big"},)"
      R"({"label":"SQLite","description":"small"}]}]})";
  const struct {
    const char* name;
    std::vector<Response> replies;  // the last tool call's id is "q0"
    const char* shown;              // text of the panel's first frame
    const char* first;              // the first option
    const char* answered;           // in the result the model gets
  } cases[] = {
      {"question",
       {Response::Sse(ToolUsesStream("q", {ToolUse{"AskUserQuestion", question}}), 64),
        Response::Sse(TextPiecesStream({"Answer-taken"}), 64)},
       "Which database?",
       "1. PostgreSQL",
       R"(\"Which database?\"=\"PostgreSQL\")"},
      {"plan",
       {Response::Sse(ToolUsesStream("e", {ToolUse{"EnterPlanMode", "{}"}}), 64),
        Response::Sse(ToolUsesStream("q", {ToolUse{"ExitPlanMode", "{}"}}), 64),
        Response::Sse(TextPiecesStream({"Answer-taken"}), 64)},
       "Exit plan mode?",
       "Yes",
       "You have exited plan mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    fs::create_directories(h.home() + "/.zedod");
    std::ofstream(h.home() + "/.zedod/settings.json")
        << R"({"permissions": {"defaultMode": "default", "allow": ["EnterPlanMode"]}})";
    HeldReplies replies(c.replies);
    h.gateway().SetHandler(replies.Handler());
    auto t = StartInTerminal(h, {.rows = 24, .cols = 80});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    ASSERT_TRUE(TypeLine(*t, "go"));
    replies.Release();
    // The keys go out in the same step that the panel's first frame is seen.
    bool written = false;
    ASSERT_TRUE(t->WaitFor([&](const testkit::VirtualTerminal& vt) {
      if (vt.ScreenText().find(c.shown) == std::string::npos) return false;
      if (!written) t->Write("ok thanks\r");
      written = true;
      return true;
    })) << t->term().ScreenText();
    // A moment later the answers take keys; nothing was answered.
    ASSERT_TRUE(ScreenShows(*t, std::string("› ") + c.first)) << t->term().ScreenText();
    EXPECT_TRUE(ConsentResultRequest(h, "q0").empty());
    t->Write("\r");
    ASSERT_TRUE(ScreenShows(*t, "Answer-taken")) << t->term().ScreenText();
    const std::string body = ConsentResultRequest(h, "q0");
    EXPECT_NE(body.find(c.answered), std::string::npos) << body;
    ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();
    EXPECT_NE(t->term().ScreenText().find("> ok thanks"), std::string::npos)
        << t->term().ScreenText();
  }
}

// Whether `body` carries the result of tool call `id`.
bool CarriesResult(const std::string& body, std::string_view id) {
  return body.find("\"tool_use_id\":\"" + std::string(id) + "\"") != std::string::npos;
}

// A sub-agent runs "touch sub.marker" twice, then the main agent runs it
// once. The user answers the sub-agent's first question with a grant (for
// this session, or for this project, which writes the rule): the
// sub-agent's second call and the main agent's call run unasked (before,
// the sub-agent was asked again). Any further question would wait for ever,
// so reaching the end proves none came.
TEST(DeliberateConsentE2E, AGrantReachesTheSubAgentThatAsked) {
  const struct {
    const char* name;
    int downs;
    bool writes_rule;
  } cases[] = {{"this session", 0, false}, {"this project", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    fs::create_directories(h.home() + "/.zedod");
    std::ofstream(h.home() + "/.zedod/settings.json")
        << R"({"permissions": {"defaultMode": "default", "allow": ["Agent"]}})";
    const std::string touch = R"({"command":"touch sub.marker"})";
    h.gateway().SetHandler([&](const fakegateway::RecordedRequest& r) {
      const std::string& b = r.body;
      if (b.find(kSuggestionAsk) != std::string::npos) {
        return Response::Error(404, "no suggestion scripted");
      }
      if (b.find("grant-go") != std::string::npos) {  // the main agent
        if (!CarriesResult(b, "ag0")) {
          return Response::Sse(
              ToolUsesStream("ag", {ToolUse{"Agent", R"({"description":"touch twice",)"
                                                     R"("prompt":"sub-agent-touch",)"
                                                     R"("subagent_type":"general-purpose"})"}}),
              64);
        }
        if (!CarriesResult(b, "mt0")) {
          return Response::Sse(ToolUsesStream("mt", {ToolUse{"Bash", touch}}), 64);
        }
        return Response::Sse(TextPiecesStream({"Main-done"}), 64);
      }
      if (b.find("sub-agent-touch") != std::string::npos) {
        if (!CarriesResult(b, "s10")) {
          return Response::Sse(ToolUsesStream("s1", {ToolUse{"Bash", touch}}), 64);
        }
        if (!CarriesResult(b, "s20")) {
          return Response::Sse(ToolUsesStream("s2", {ToolUse{"Bash", touch}}), 64);
        }
        return Response::Sse(TextPiecesStream({"Sub-done"}), 64);
      }
      return Response::Error(404, "not scripted");
    });
    auto t = StartInTerminal(h, {.rows = 24, .cols = 80});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    ASSERT_TRUE(TypeLine(*t, "grant-go"));
    ASSERT_TRUE(ScreenHasBoth(*t, "› Allow for this session", "command: touch sub.marker"))
        << t->term().ScreenText();
    for (int i = 0; i < c.downs; ++i) t->Write(kDown);
    ASSERT_TRUE(
        ScreenShows(*t, c.downs == 0 ? "› Allow for this session" : "› Allow for this project"))
        << t->term().ScreenText();
    t->Write("\r");
    ASSERT_TRUE(t->WaitForText("Main-done")) << TerminalText(*t);
    ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();
    for (const auto& r : h.gateway().Requests()) {
      for (const char* id : {"s20", "mt0"}) {
        if (CarriesResult(r.body, id)) {
          EXPECT_EQ(r.body.find("\"is_error\":true"), std::string::npos) << id << r.body;
        }
      }
    }
    EXPECT_TRUE(fs::exists(fs::path(h.project()) / "sub.marker"));
    const std::string local = Slurp(h.project() + "/.zedod/settings.local.json");
    EXPECT_EQ(local.find("touch sub.marker") != std::string::npos, c.writes_rule) << local;
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
  }
}

// A stdio MCP server of one tool, "lookup", that answers "looked-up".
std::string WriteLookupServer(const Harness& h) {
  return WriteStdioMcpServer(
      fs::path(h.home()).parent_path() / "lookup.js", "srv",
      "[{name: 'lookup', description: 'looks up', inputSchema: {type: 'object'}}]",
      "result = {content: [{type: 'text', text: 'looked-up'}]};");
}

// Whether `want` shows on the screen at once or after Shift+Down presses,
// and whether every screen that hides part of what is approved says so.
bool ReachedWithHints(PtyTerminal& t, std::string_view want, std::string& why) {
  std::string last;
  for (int press = 0; press < 60; ++press) {
    const std::string screen = t.term().ScreenText();
    if (screen.find(want) != std::string::npos) return true;
    if (screen.find("Shift+") == std::string::npos) {
      why = "hidden without a hint:\n" + screen;
      return false;
    }
    t.Write(kShiftDown);
    // The next frame: the screen changes, or scrolling has ended.
    t.WaitFor([&](const testkit::VirtualTerminal& vt) { return vt.ScreenText() != screen; },
              std::chrono::milliseconds(2000));
    if (t.term().ScreenText() == last) break;
    last = t.term().ScreenText();
  }
  why = "never shown:\n" + t.term().ScreenText();
  return false;
}

// The question shows what is approved: an MCP call's arguments, the lines
// an edit replaces and what replaces them, a path too long for the row
// (wrapped, never cut), and a scrolled command keeps its ends.
TEST(InformedConsentE2E, TheQuestionShowsWhatWouldBeSentOrChanged) {
  const std::string deep = "src/" + std::string(24, 'd') + "/" + std::string(20, 'e') +
                           "/target-file-name.txt";
  const std::pair<int, int> sizes[] = {{24, 80}, {15, 40}};
  for (const auto& [rows, cols] : sizes) {
    SCOPED_TRACE(std::to_string(cols) + "x" + std::to_string(rows));
    Harness h;
    fs::create_directories(h.home() + "/.zedod");
    std::ofstream(h.home() + "/.zedod/settings.json")
        << R"({"permissions": {"defaultMode": "default", "allow": []}, "mcpServers": {"srv": )"
        << R"({"command": "node", "args": [")" << WriteLookupServer(h) << R"("]}}})";
    fs::create_directories((fs::path(h.project()) / deep).parent_path());
    std::ofstream(fs::path(h.project()) / deep) << "int old_value = 1;\n";
    const std::string edit = R"({"file_path":")" + (fs::path(h.project()) / deep).string() +
                             R"(","old_string":"int old_value = 1;","new_string":"long new_value = 2;"})";
    const std::string long_command =
        "touch " + std::string(40, 'w') + " " + std::string(40, 'z') + " last-bit";
    // Each call allowed once, the edit denied (which ends the turn).
    h.gateway().Enqueue(Response::Sse(
        ToolUsesStream("m", {ToolUse{"mcp__srv__lookup", R"({"q":"secret-arg"})"}}), 64));
    h.gateway().Enqueue(Response::Sse(
        ToolUsesStream("b", {ToolUse{"Bash", R"({"command":")" + long_command + R"("})"}}), 64));
    h.gateway().Enqueue(Response::Sse(ToolUsesStream("e", {ToolUse{"Edit", edit}}), 64));
    auto t = StartInTerminal(h, {.rows = rows, .cols = cols});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    // The server's tool is there before the turn.
    ASSERT_TRUE(TypeLine(*t, "/mcp"));
    ASSERT_TRUE(t->WaitForText("srv  ● connected", std::chrono::seconds(30)))
        << t->term().ScreenText();
    t->Write("\x1b");
    ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();
    ASSERT_TRUE(TypeLine(*t, "go"));
    std::string why;
    // The MCP call: its arguments. (The answers take keys once highlighted.)
    ASSERT_TRUE(ScreenShows(*t, "mcp__srv__lookup")) << t->term().ScreenText();
    ASSERT_TRUE(ScreenShows(*t, "› Allow for this session")) << t->term().ScreenText();
    EXPECT_NE(t->term().ScreenText().find("arguments: {"), std::string::npos)
        << t->term().ScreenText();
    EXPECT_TRUE(ReachedWithHints(*t, "\"q\": \"secret-arg\"", why)) << why;
    AllowOnce(*t);
    // The command: scrolled by a line, its first row keeps one indent and
    // its end.
    ASSERT_TRUE(ScreenShows(*t, "command: touch")) << t->term().ScreenText();
    ASSERT_TRUE(ScreenShows(*t, "› Allow for this session")) << t->term().ScreenText();
    EXPECT_TRUE(ReachedWithHints(*t, "last-bit", why)) << why;
    for (const std::string& line : t->term().ScreenLines()) {
      EXPECT_EQ(line.find("command:  "), std::string::npos) << t->term().ScreenText();
    }
    AllowOnce(*t);
    // The edit: the line it replaces and the replacement, and the path.
    ASSERT_TRUE(ScreenShows(*t, "Edit: Edit file")) << t->term().ScreenText();
    ASSERT_TRUE(ScreenShows(*t, "› Allow for this session")) << t->term().ScreenText();
    EXPECT_TRUE(ReachedWithHints(*t, "-int old_value = 1;", why)) << why;
    EXPECT_TRUE(ReachedWithHints(*t, "+long new_value = 2;", why)) << why;
    EXPECT_TRUE(ReachedWithHints(*t, "name.txt", why)) << why;
    t->Write("\x1b");  // denied: the turn ends, the file stays as it was
    ASSERT_TRUE(ScreenShows(*t, "✗ Edit")) << t->term().ScreenText();
    ASSERT_TRUE(WaitIdle(*t)) << t->term().ScreenText();
    EXPECT_EQ(Slurp((fs::path(h.project()) / deep).string()), "int old_value = 1;\n");
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
  }
}

}  // namespace
}  // namespace zedod::e2e::consent_e2e
