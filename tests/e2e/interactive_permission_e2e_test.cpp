// The permission prompt and the worktree question of the real zedod in tmux,
// against the loopback gateway: the prompt's screens at several sizes down
// to one column; each answer checked where it lands (settings files, a
// second identical call asked again or not, the refusal the model gets);
// two calls of one reply asked in order; Ctrl+C and pasted keys; hostile
// commands, paths and escapes shown in caret form with the pane title kept;
// and the worktree kept, deleted or left open at exit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "harness.h"
#include "terminal_run.h"
#include "testkit/tmux.h"

namespace zedod::e2e::perm_e2e {
namespace {

using fakegateway::Response;
using testkit::Tmux;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kUp = "\x1b[A";
constexpr std::string_view kShiftDown = "\x1b[1;2B";
constexpr std::string_view kEsc = "\x1b";
constexpr std::string_view kCtrlC = "\x03";

// zedod in the Harness's project and home, in tmux, asking at the prompt;
// a notify-send of its own that does nothing.
std::unique_ptr<Tmux> Start(Harness& h, int rows, int cols, std::vector<std::string> args = {}) {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": []}})";
  const std::string bin = fs::path(h.home()).parent_path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/notify-send") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin + "/notify-send", fs::perms::owner_all);
  auto t = StartZedodInTmux(
      h, {.args = std::move(args), .rows = rows, .cols = cols, .path_prefix = bin});
  if (!t) return nullptr;
  EXPECT_TRUE(t->WaitForText("Zedod Code", 60s)) << t->Capture().value_or("");
  return t;
}

std::string All(Tmux& t) { return t.Capture().value_or(""); }

// The visible screen without the running indicator, trailing blanks and
// empty lines removed, the run's temporary folder's random part named.
std::string Screen(Tmux& t) {
  std::string out;
  std::istringstream in(t.CaptureScreen().value_or(""));
  for (std::string line; std::getline(in, line);) {
    // The running indicator animates while a prompt waits.
    if (line.find("awaiting permission") != std::string::npos) continue;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  while (out.size() >= 2 && out.ends_with("\n\n")) out.pop_back();
  static const std::regex kRoot("/tmp/zedod-e2e-[A-Za-z0-9]{6}");
  return std::regex_replace(out, kRoot, "/tmp/zedod-e2e-XXXXXX");
}

// The screen once it holds `text` and three reads in a row agree.
std::string Settled(Tmux& t, std::string_view text) {
  std::string last, now;
  int same = 0;
  const bool ok = PollUntil([&] {
    now = Screen(t);
    // A permission question takes keys once its answer is highlighted.
    const bool held = now.find("Esc deny") != std::string::npos &&
                      now.find("› ") == std::string::npos;
    same = (now == last && now.find(text) != std::string::npos && !held) ? same + 1 : 0;
    last = now;
    if (same < 2) std::this_thread::sleep_for(60ms);
    return same >= 2;
  });
  return ok ? now : std::string();
}

bool Send(Tmux& t, std::string_view bytes, int times = 1) {
  for (int i = 0; i < times; ++i) {
    if (!t.SendBytes(bytes).has_value()) return false;
  }
  return true;
}

std::string RequestWith(Harness& h, std::string_view needle) {
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find(needle) != std::string::npos) return r.body;
  }
  return {};
}

std::string BashCall(std::string_view command_json) {
  return "{\"command\":" + std::string(command_json) + "}";
}

// "Allow once" is offered in every question (those that save a rule only
// where one would take effect).
bool PromptOpen(Tmux& t) { return Screen(t).find("Allow once") != std::string::npos; }
// The question is up and takes keys: its answer is highlighted.
bool Answerable(Tmux& t) {
  const std::string s = Screen(t);
  return s.find("Esc deny") != std::string::npos && s.find("› ") != std::string::npos;
}

// The panel's rows of a screen: from its top rule (a line of "─" alone) to
// the end. What stands above the panel depends on when the live area was
// last committed to the scrollback, so the goldens hold the panel alone.
std::string PanelRows(const std::string& screen) {
  size_t from = std::string::npos;
  size_t at = 0;
  while (at < screen.size()) {
    const size_t end = std::min(screen.find('\n', at), screen.size());
    std::string_view line(screen.data() + at, end - at);
    bool rule = !line.empty();
    for (size_t i = 0; rule && i < line.size(); i += 3) rule = line.substr(i, 3) == "─";
    if (rule) from = at;
    at = end + 1;
  }
  return from == std::string::npos ? screen : screen.substr(from);
}

TEST(InteractivePermissionE2E, PromptScreensAtManySizes) {
  Harness h;
  h.WriteProjectFile("notes.txt", "one\n");
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("b", {ToolUse{"Bash", BashCall(R"("touch golden.txt")")}}), 64));
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("e", {ToolUse{"Edit", R"({"file_path":")" + h.project() +
                                               R"(/notes.txt","old_string":"one",)"
                                               R"("new_string":"two"})"}}),
      64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Edited it"}), 64));
  auto t = Start(h, 24, 80);
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "go")) << All(*t);
  const std::string s80 = Settled(*t, "Allow once");
  ASSERT_FALSE(s80.empty()) << All(*t);
  ExpectGolden("permission_bash_80x24.screen", PanelRows(s80));

  ASSERT_TRUE(t->Resize(12, 40).has_value());
  ExpectGolden("permission_bash_40x12.screen", PanelRows(Settled(*t, "Allow once")));
  ASSERT_TRUE(t->Resize(12, 10).has_value());
  ExpectGolden("permission_bash_10x12.screen", PanelRows(Settled(*t, "Deny")));
  for (int cols : {9, 5, 3, 2, 1}) {
    ASSERT_TRUE(t->Resize(12, cols).has_value());
    std::this_thread::sleep_for(150ms);
  }
  // Back at full size the prompt is drawn whole, once, with its choice kept.
  ASSERT_TRUE(Send(*t, kDown, 3));
  ASSERT_TRUE(t->Resize(24, 80).has_value());
  const std::string back = Settled(*t, "› Allow once");
  ASSERT_FALSE(back.empty()) << All(*t);
  EXPECT_EQ(CountOf(back, "Bash: Execute shell command"), 1u) << back;
  EXPECT_EQ(CountOf(back, "Esc deny"), 1u) << back;
  ASSERT_TRUE(Send(*t, "\r"));

  // The Edit call's file path, relative to the project.
  const std::string edit = Settled(*t, "Edit: Edit file");
  ASSERT_FALSE(edit.empty()) << All(*t);
  ExpectGolden("permission_edit_80x24.screen", PanelRows(edit));
  ASSERT_TRUE(Send(*t, kDown, 3));
  ASSERT_TRUE(Send(*t, "\r"));
  ASSERT_TRUE(t->WaitForText("Edited it", 60s)) << All(*t);
  EXPECT_EQ(h.ReadProjectFile("notes.txt"), "two\n");
}

// The frame's rows: from the rule above the prompt's title to the end.
std::string FrameRows(const std::string& screen) {
  const size_t title = screen.find("Bash: Execute shell command");
  if (title == std::string::npos) return {};
  const size_t rule = screen.rfind("\n", title >= 2 ? title - 2 : 0);
  return screen.substr(rule == std::string::npos ? 0 : rule + 1);
}

// Resizes that land while the waiting indicator keeps redrawing the frame:
// back at the first size the frame is the one drawn before, row for row,
// and nothing of a frame drawn for another size is left on the screen.
TEST(InteractivePermissionE2E, AResizeStormMidFrameLeavesNoStaleRows) {
  Harness h;
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("b", {ToolUse{"Bash", BashCall(R"("touch golden.txt")")}}), 64));
  auto t = Start(h, 24, 80);
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "go")) << All(*t);
  const std::string before = FrameRows(Settled(*t, "Esc deny"));
  ASSERT_FALSE(before.empty()) << All(*t);
  for (int round = 0; round < 3; ++round) {
    for (const auto& [rows, cols] : {std::pair{30, 100}, {12, 40}, {40, 120}, {16, 50}, {24, 80}}) {
      ASSERT_TRUE(t->Resize(rows, cols).has_value());
    }
  }
  const std::string after = Settled(*t, "Esc deny");
  ASSERT_FALSE(after.empty()) << All(*t);
  EXPECT_EQ(FrameRows(after), before) << after;
  EXPECT_EQ(CountOf(after, "Bash: Execute shell command"), 1u) << after;
  EXPECT_EQ(CountOf(after, "Allow for this session"), 1u) << after;
  EXPECT_EQ(CountOf(after, "Esc deny"), 1u) << after;
  ASSERT_TRUE(Send(*t, kEsc));
  ASSERT_TRUE(PollUntil([&] { return !PromptOpen(*t); })) << All(*t);
}

// Where each answer lands: the rule's file, and whether the same call asks
// again. The reply calls the same command twice, then answers.
TEST(InteractivePermissionE2E, EachAnswerLandsWhereItSays) {
  const struct {
    const char* name;
    int downs;
    bool asks_again;
    bool runs;
    bool in_project;
    bool in_user;
  } cases[] = {
      {"session", 0, false, true, false, false}, {"project", 1, false, true, true, false},
      {"global", 2, false, true, false, true},   {"once", 3, true, true, false, false},
      {"deny", 4, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const std::string command = "touch " + h.project() + "/made.txt";
    const std::string call = BashCall("\"" + command + "\"");
    const std::string rule = "\"Bash(" + command + ")\"";
    h.gateway().Enqueue(Response::Sse(ToolUsesStream("a", {ToolUse{"Bash", call}}), 64));
    if (c.runs) {  // a refusal ends the turn: no second call
      h.gateway().Enqueue(Response::Sse(ToolUsesStream("b", {ToolUse{"Bash", call}}), 64));
      h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Done twice"}), 64));
    }
    auto t = Start(h, 30, 100);
    ASSERT_TRUE(t);
    ASSERT_TRUE(TypeLine(*t, "go")) << All(*t);
    ASSERT_TRUE(PollUntil([&] { return Answerable(*t); })) << All(*t);
    ASSERT_TRUE(Send(*t, kDown, c.downs));
    ASSERT_TRUE(Send(*t, "\r"));
    if (c.asks_again) {
      // The second call's request went out and its prompt is up again.
      ASSERT_TRUE(PollUntil([&] {
        return h.gateway().Requests().size() >= 2 && PromptOpen(*t) && Answerable(*t);
      })) << All(*t);
      ASSERT_TRUE(Send(*t, kDown, 3));
      ASSERT_TRUE(Send(*t, "\r"));
    }
    if (c.runs) {
      ASSERT_TRUE(t->WaitForText("Done twice", 60s)) << All(*t);
      EXPECT_FALSE(PromptOpen(*t));
      EXPECT_TRUE(fs::exists(h.project() + "/made.txt"));
    } else {
      // The model reads the refusal with the next prompt.
      ASSERT_TRUE(PollUntil([&] { return !PromptOpen(*t); })) << All(*t);
      h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Understood"}), 64));
      ASSERT_TRUE(WaitIdle(*t)) << All(*t);
      ASSERT_TRUE(TypeLine(*t, "why not")) << All(*t);
      ASSERT_TRUE(t->WaitForText("Understood", 60s)) << All(*t);
      const std::string body = RequestWith(h, "why not");
      EXPECT_NE(body.find("permission denied"), std::string::npos) << body.substr(0, 4000);
      EXPECT_FALSE(fs::exists(h.project() + "/made.txt"));
    }
    const std::string project = h.ReadProjectFile(".zedod/settings.local.json");
    const std::string user = Slurp(h.home() + "/.zedod/settings.json");
    EXPECT_EQ(project.find(rule) != std::string::npos, c.in_project) << project;
    EXPECT_EQ(user.find(rule) != std::string::npos, c.in_user) << user;
  }
}

TEST(InteractivePermissionE2E, TwoCallsOfOneReplyAreAskedInOrder) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("p", {ToolUse{"Bash", BashCall(R"("touch first-call")")},
                           ToolUse{"Bash", BashCall(R"("touch second-call")")}}),
      64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Both ran"}), 64));
  auto t = Start(h, 30, 100);
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "go")) << All(*t);
  std::string first = Settled(*t, "Allow once");
  ASSERT_NE(first.find("touch first-call"), std::string::npos) << first;
  EXPECT_EQ(first.find("command: touch second-call"), std::string::npos) << first;
  ASSERT_TRUE(Send(*t, kDown, 3));
  ASSERT_TRUE(Send(*t, "\r"));
  ASSERT_TRUE(PollUntil([&] {
    const std::string s = Screen(*t);
    return s.find("command: touch second-call") != std::string::npos &&
           s.find("› Allow for this session") != std::string::npos;
  })) << All(*t);
  ASSERT_TRUE(Send(*t, kDown, 3));
  ASSERT_TRUE(Send(*t, "\r"));
  ASSERT_TRUE(t->WaitForText("Both ran", 60s)) << All(*t);
  EXPECT_TRUE(fs::exists(h.project() + "/first-call"));
  EXPECT_TRUE(fs::exists(h.project() + "/second-call"));
}

// A refusal interrupts the turn: the prompt queued behind it for the same
// reply is closed unasked, its command never runs, and the box is back.
TEST(InteractivePermissionE2E, AnInterruptedTurnClosesTheQueuedPrompt) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("p", {ToolUse{"Bash", BashCall(R"("touch first-call")")},
                           ToolUse{"Bash", BashCall(R"("touch second-call")")}}),
      64));
  auto t = Start(h, 30, 100);
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "go")) << All(*t);
  ASSERT_FALSE(Settled(*t, "command: touch first-call").empty()) << All(*t);
  ASSERT_TRUE(Send(*t, kEsc));
  ASSERT_TRUE(PollUntil([&] { return !PromptOpen(*t); })) << All(*t);
  // Long enough for a second prompt to have come up had it been left open.
  std::this_thread::sleep_for(800ms);
  const std::string after = Screen(*t);
  EXPECT_EQ(after.find("command: touch second-call"), std::string::npos) << after;
  EXPECT_FALSE(PromptOpen(*t)) << after;
  EXPECT_FALSE(fs::exists(h.project() + "/first-call"));
  EXPECT_FALSE(fs::exists(h.project() + "/second-call"));
  EXPECT_EQ(h.gateway().Requests().size(), 1u);

  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Stopped then"}), 64));
  ASSERT_TRUE(WaitIdle(*t)) << All(*t);
  ASSERT_TRUE(TypeLine(*t, "next")) << All(*t);
  ASSERT_TRUE(t->WaitForText("Stopped then", 60s)) << All(*t);
}

// Keys that must not answer: a bracketed paste holding Enter or "y";
// Ctrl+C then closes the prompt with a refusal and the session goes on.
TEST(InteractivePermissionE2E, PastesAnswerNothingAndCtrlCDenies) {
  Harness h;
  const std::string made = h.project() + "/made.txt";
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("a", {ToolUse{"Bash", BashCall("\"touch " + made + "\"")}}),
                    64));
  auto t = Start(h, 24, 80);
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "go")) << All(*t);
  ASSERT_TRUE(PollUntil([&] { return Answerable(*t); })) << All(*t);
  for (std::string_view paste : {"\r", "y\n", "\x1b", "\r\n\r"}) {
    ASSERT_TRUE(t->Paste(paste).has_value());
  }
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(PromptOpen(*t)) << All(*t);
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(h.gateway().Requests().size(), 1u);

  ASSERT_TRUE(Send(*t, kCtrlC));
  ASSERT_TRUE(PollUntil([&] { return !PromptOpen(*t); })) << All(*t);
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Fine then"}), 64));
  ASSERT_TRUE(WaitIdle(*t)) << All(*t);
  ASSERT_TRUE(TypeLine(*t, "after")) << All(*t);
  ASSERT_TRUE(t->WaitForText("Fine then", 60s)) << All(*t);
  // The word alone is in the system prompt too: find the user's message.
  const std::string body = RequestWith(h, R"("text":"after")");
  EXPECT_NE(body.find("permission denied"), std::string::npos) << body.substr(0, 4000);
  EXPECT_FALSE(fs::exists(made));
}

// Requests made to hurt: a command of 10,000 lines, one of a megabyte on
// one line, and escapes, CR, BEL, invalid UTF-8, CJK and emoji in the
// command and the file path. Each is shown, and nothing acts on the terminal;
// each refusal ends its turn.
TEST(InteractivePermissionE2E, HostileRequestsAreShownNotObeyed) {
  Harness h;
  std::string tall;
  for (int i = 1; i <= 10000; ++i) tall += (i > 1 ? "\\n" : "") + ("echo l" + std::to_string(i));
  const std::string wide = "echo " + std::string(1 << 20, 'w');
  const std::string nasty =
      R"("printf ok\u001b[2J\u001b[H\u001b]0;owned\u0007\rhidden \u4e2d\u6587 \ud83d\ude00")";
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("t", {ToolUse{"Bash", BashCall("\"" + tall + "\"")}}), 64));
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("w", {ToolUse{"Bash", BashCall("\"" + wide + "\"")}}), 64));
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("n", {ToolUse{"Bash", BashCall(nasty)}}), 64));
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("f", {ToolUse{"Write", R"({"file_path":")" + h.project() +
                                                R"(/x\u001b]0;owned\u0007\r\u00ff.txt",)"
                                                R"("content":"x"})"}}),
      64));
  auto t = Start(h, 24, 80);
  ASSERT_TRUE(t);
  const std::string title = t->PaneTitle().value_or("");

  ASSERT_TRUE(TypeLine(*t, "tall")) << All(*t);
  ASSERT_TRUE(t->WaitForText("more lines, Shift+↓ to scroll)", 60s)) << All(*t);
  ASSERT_TRUE(PollUntil([&] { return Answerable(*t); })) << All(*t);
  ASSERT_TRUE(Send(*t, kShiftDown));
  ASSERT_TRUE(t->WaitForText("(lines 2-", 60s)) << All(*t);
  EXPECT_NE(Screen(*t).find("echo l2\n"), std::string::npos) << Screen(*t);
  ASSERT_TRUE(Send(*t, kEsc));
  ASSERT_TRUE(PollUntil([&] { return !PromptOpen(*t); })) << All(*t);

  ASSERT_TRUE(WaitIdle(*t)) << All(*t);
  ASSERT_TRUE(TypeLine(*t, "wide")) << All(*t);
  ASSERT_TRUE(t->WaitForText("command: echo wwww", 60s)) << All(*t);
  ASSERT_TRUE(PollUntil([&] { return Answerable(*t); })) << All(*t);
  EXPECT_TRUE(PromptOpen(*t));
  ASSERT_TRUE(Send(*t, kEsc));
  ASSERT_TRUE(PollUntil([&] { return !PromptOpen(*t); })) << All(*t);

  ASSERT_TRUE(WaitIdle(*t)) << All(*t);
  ASSERT_TRUE(TypeLine(*t, "nasty")) << All(*t);
  ASSERT_TRUE(PollUntil([&] { return Answerable(*t); })) << All(*t);
  const std::string nasty_screen = Settled(*t, "Allow once");
  EXPECT_NE(nasty_screen.find("printf ok^[[2J^[[H^[]0;owned^G^Mhidden 中文 😀"), std::string::npos)
      << nasty_screen;
  ASSERT_TRUE(Send(*t, kEsc));
  ASSERT_TRUE(PollUntil([&] { return !PromptOpen(*t); })) << All(*t);

  ASSERT_TRUE(WaitIdle(*t)) << All(*t);
  ASSERT_TRUE(TypeLine(*t, "path")) << All(*t);
  const std::string path_screen = Settled(*t, "Allow once");
  EXPECT_NE(path_screen.find("file: x^[]0;owned^G^M\u00ff.txt"), std::string::npos)
      << path_screen;
  ASSERT_TRUE(Send(*t, kEsc));
  ASSERT_TRUE(PollUntil([&] { return !PromptOpen(*t); })) << All(*t);

  // The session may name the window itself, never the request.
  EXPECT_EQ(t->PaneTitle().value_or("").find("owned"), std::string::npos);
  EXPECT_EQ(title.find("owned"), std::string::npos);
  // The earlier lines were not cleared away by an escape.
  const std::string all = All(*t);
  EXPECT_NE(all.find("Zedod Code v"), std::string::npos) << all.substr(0, 6000);
  EXPECT_NE(all.find("\n  tall"), std::string::npos) << all.substr(0, 6000);
}

// "exit" in a worktree session asks; each answer leaves the folder and its
// branch as it says.
TEST(InteractivePermissionE2E, WorktreeKeptDeletedOrLeftOpen) {
  const struct {
    const char* name;
    std::vector<std::string_view> keys;
    bool removed;
  } cases[] = {
      {"enter keeps", {"\r"}, false},
      {"delete", {kUp, "\r"}, true},
      {"ctrl+c keeps", {kUp, kCtrlC}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto t = Start(h, 24, 80, {"--worktree", "w"});
    ASSERT_TRUE(t);
    const std::string tree = h.project() + "/.zedod/worktrees/w";
    ASSERT_TRUE(fs::is_directory(tree));
    ASSERT_TRUE(TypeLine(*t, "exit")) << All(*t);
    ASSERT_TRUE(t->WaitForText("Delete this worktree?", 60s)) << All(*t);
    const std::string panel = Settled(*t, "Esc keep");
    EXPECT_NE(panel.find("Worktree: w\n"), std::string::npos) << panel;
    EXPECT_NE(panel.find("› Keep"), std::string::npos) << panel;
    for (std::string_view k : c.keys) ASSERT_TRUE(Send(*t, k));
    RunResult branch;
    if (c.removed) {
      EXPECT_TRUE(PollUntil([&] { return !fs::exists(tree); })) << All(*t);
    } else {
      ASSERT_TRUE(t->WaitForText("To resume this session in the worktree:", 60s)) << All(*t);
      EXPECT_NE(All(*t).find("--worktree=w"), std::string::npos) << All(*t);
      EXPECT_TRUE(fs::is_directory(tree));
    }
    const RunResult heads =
        RunPython("import subprocess,sys; print(subprocess.run(['git','-C',sys.argv[1],"
                  "'branch','--list','w'],capture_output=True,text=True).stdout)",
                  {h.project()});
    EXPECT_EQ(heads.out.find(" w\n") != std::string::npos, !c.removed) << heads.out;
  }
}

TEST(InteractivePermissionE2E, EscInTheWorktreeQuestionGoesBackToThePrompt) {
  Harness h;
  auto t = Start(h, 24, 80, {"--worktree", "w"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(TypeLine(*t, "exit")) << All(*t);
  ASSERT_TRUE(t->WaitForText("Delete this worktree?", 60s)) << All(*t);
  ASSERT_TRUE(Send(*t, kEsc));
  ASSERT_TRUE(PollUntil([&] {
    return Screen(*t).find("Delete this worktree?") == std::string::npos;
  })) << All(*t);
  // The session goes on: a turn runs.
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Still here"}), 16));
  ASSERT_TRUE(TypeLine(*t, "hello")) << All(*t);
  ASSERT_TRUE(t->WaitForText("Still here", 60s)) << All(*t);
  EXPECT_TRUE(fs::is_directory(h.project() + "/.zedod/worktrees/w"));
}

}  // namespace
}  // namespace zedod::e2e::perm_e2e
