// The interactive session in a second real terminal (tmux), the real zedod
// against the loopback gateway: the start screen at two sizes against golden
// captures and a storm of resizes that leaves one header and one live area;
// turns whose tool blocks, a 10,000-line output cut to four lines, an
// interrupted command and a payment error reach the scrollback in order,
// each turn's end a desktop notification; a call allowed for the project is
// saved and not asked again, a rule that cannot be saved is shown and the
// call denied; a plan is printed above its panel and a question answered;
// a shell-mode line runs without the model and reaches the next prompt raw;
// quitting a worktree session asks, and "Delete" removes the worktree; a
// scheduled prompt due at start is announced and runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "golden.h"
#include "harness.h"
#include "terminal_run.h"
#include "testkit/tmux.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using testkit::Tmux;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kDown = "\x1b[B";
constexpr std::string_view kUp = "\x1b[A";

struct TmuxOptions {
  std::vector<std::string> args;
  int rows = 24;
  int cols = 80;
};

// A notify-send first on the search path that appends "title|body" lines
// to <root>/notified, as the desktop would show them.
std::string NotifyBin(const Harness& h) {
  const std::string bin = fs::path(h.home()).parent_path() / "bin";
  fs::create_directories(bin);
  const std::string script = bin + "/notify-send";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$2\" \"$3\" >> \"" + bin +
                               "/../notified\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return bin;
}

std::string Notified(const Harness& h) {
  return Slurp((fs::path(h.home()).parent_path() / "notified").string());
}

// zedod in the Harness's project and home, in tmux, with a notify-send of
// the test's own.
std::unique_ptr<Tmux> StartInTmux(Harness& h, TmuxOptions options) {
  return StartZedodInTmux(h, {.args = std::move(options.args),
                              .rows = options.rows,
                              .cols = options.cols,
                              .path_prefix = NotifyBin(h)});
}

// The user's own settings: ask at the prompt, with these rules allowed.
void UserSettings(const Harness& h, std::string_view allow_json = "[]") {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": )" << allow_json << "}}";
}

std::string Capture(Tmux& t) { return t.Capture().value_or(""); }

// The requests the gateway has served, one line each with the end of the
// body, for a failure to show what the program asked.
std::string Served(Harness& h) {
  std::string out = "requests served:\n";
  for (const auto& r : h.gateway().Requests()) {
    out += "  " + r.method + " " + r.target;
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (body.is_object() && body.contains("messages") && body["messages"].is_array() &&
        !body["messages"].empty()) {
      const std::string last = body["messages"].back().dump();
      out += " (" + std::to_string(body["messages"].size()) + " messages, the last " +
             last.substr(0, 200) + ")";
    }
    out += "\n";
  }
  return out;
}

// The tidied capture once `done` holds for it and two reads in a row agree
// (the frame is complete); the last capture read when that does not happen
// within a minute, for the failure to show.
std::string SettledCaptureWhen(Tmux& t, const std::function<bool(const std::string&)>& done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    std::string now = TidyPane(Capture(t));
    if (now == last && done(now)) return now;
    last = std::move(now);
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// The tidied capture once it holds `text` and two reads in a row agree.
std::string SettledCapture(Tmux& t, std::string_view text) {
  return SettledCaptureWhen(
      t, [text](const std::string& s) { return s.find(text) != std::string::npos; });
}

// The first model request whose body holds `needle`; empty when none.
std::string RequestWith(Harness& h, std::string_view needle) {
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find(needle) != std::string::npos) return r.body;
  }
  return {};
}

TEST(InteractiveTmuxE2E, StartScreenGoldensAndAResizeStorm) {
  const struct {
    int rows, cols;
    const char* golden;
    bool storm;
  } cases[] = {{24, 80, "start_80x24.screen", true}, {10, 20, "start_20x10.screen", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    Harness h;
    UserSettings(h);
    auto t = StartInTmux(h, {.rows = c.rows, .cols = c.cols});
    ASSERT_TRUE(t);
    // The branch name comes last, from a git run after the first frame.
    const std::string screen = SettledCapture(*t, "git(main)");
    ExpectGolden(c.golden, screen);
    if (!c.storm) continue;

    ASSERT_TRUE(t->SendBytes("storm").has_value());
    ASSERT_TRUE(t->WaitForText("storm", 60s));
    const std::pair<int, int> sizes[] = {{20, 60},  {30, 100}, {12, 40}, {24, 80},
                                         {40, 120}, {16, 50},  {24, 80}};
    for (const auto& [rows, cols] : sizes) ASSERT_TRUE(t->Resize(rows, cols).has_value());
    ASSERT_TRUE(t->SendBytes("!").has_value());
    // The last size's frame, however long the resizes take to arrive: one
    // of an earlier size can hold still for two reads on a busy machine.
    const auto first_line_columns = [](const std::string& s) {
      size_t n = 0;  // code points; the header box's are one column each
      for (size_t i = 0; i < s.size() && s[i] != '\n'; ++i) {
        n += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
      }
      return n;
    };
    const std::string after = SettledCaptureWhen(*t, [&](const std::string& s) {
      return s.find("storm!") != std::string::npos && s.starts_with("╭─") &&
             CountOf(s, "Zedod Code") == 1 && first_line_columns(s) == 80 &&
             s.find("manual approve") != std::string::npos;
    });
    EXPECT_EQ(CountOf(after, "Zedod Code"), 1u) << after;
    EXPECT_EQ(CountOf(after, "storm"), 1u) << after;
    EXPECT_EQ(CountOf(after, "manual approve"), 1u) << after;
    // The final frame is the one for 80 columns: the header box's top is
    // the screen's first line and the box is 80 columns wide.
    EXPECT_TRUE(after.starts_with("╭─")) << after;
  }
}

TEST(InteractiveTmuxE2E, TypedPromptsRunTurnsIntoTheScrollback) {
  Harness h;
  UserSettings(h, R"(["Bash"])");
  h.WriteProjectFile("notes.txt", "one\ntwo\nthree\n");
  auto t = StartInTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Zedod Code", 60s)) << Capture(*t) << Served(h);

  // 1: Read, then the answer.
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("r", {ToolUse{"Read", R"({"file_path":")" + h.project() + R"(/notes.txt"})"}}),
      64));
  h.gateway().Enqueue(Response::Sse(TextStream(), 16));
  ASSERT_TRUE(TypeLine(*t, "read my notes")) << Capture(*t) << Served(h);
  ASSERT_TRUE(t->WaitForText("Hello there!", 60s)) << Capture(*t) << Served(h);
  ASSERT_TRUE(WaitIdle(*t)) << Capture(*t) << Served(h);
  std::string screen = TidyPane(Capture(*t));
  const size_t user = screen.find("read my notes");
  const size_t tool = screen.find("● Read(notes.txt)");
  const size_t count = screen.find(" lines\n", tool);  // the count of lines read
  const size_t answer = screen.find("Hello there!");
  ASSERT_NE(user, std::string::npos) << screen << Served(h);
  ASSERT_NE(tool, std::string::npos) << screen << Served(h);
  EXPECT_LT(user, tool);
  EXPECT_LT(tool, count);
  EXPECT_LT(count, answer) << screen << Served(h);

  // 2: a command of 10,000 lines, shown cut to its first four.
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("b", {ToolUse{"Bash", R"({"command":"seq 1 10000"})"}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Counted it"}), 16));
  ASSERT_TRUE(TypeLine(*t, "count")) << Capture(*t) << Served(h);
  ASSERT_TRUE(t->WaitForText("Counted it", 60s)) << Capture(*t) << Served(h);
  ASSERT_TRUE(WaitIdle(*t)) << Capture(*t) << Served(h);
  screen = TidyPane(Capture(*t));
  const size_t seq = screen.find("● Bash(seq 1 10000)");
  ASSERT_NE(seq, std::string::npos) << screen << Served(h);
  EXPECT_NE(screen.find("└ 1\n", seq), std::string::npos) << screen << Served(h);
  EXPECT_NE(screen.find("  4\n", seq), std::string::npos) << screen << Served(h);
  EXPECT_NE(screen.find("… +9996 lines", seq), std::string::npos) << screen << Served(h);
  EXPECT_EQ(screen.find("  5\n", seq), std::string::npos) << screen << Served(h);

  // 3: a command interrupted with Esc, then a payment error, then an answer.
  h.gateway().Enqueue(
      Response::Sse(ToolUsesStream("s", {ToolUse{"Bash", R"({"command":"sleep 30"})"}}), 64));
  ASSERT_TRUE(TypeLine(*t, "wait a bit")) << Capture(*t) << Served(h);
  ASSERT_TRUE(t->WaitForText("Bash(sleep 30)", 60s)) << Capture(*t) << Served(h);
  ASSERT_TRUE(t->SendBytes("\x1b").has_value());
  ASSERT_TRUE(t->WaitForText("Interrupted.", 60s)) << Capture(*t) << Served(h);
  ASSERT_TRUE(WaitIdle(*t)) << Capture(*t) << Served(h);
  h.gateway().Enqueue(Response::Error(
      402, R"({"type":"error","error":{"type":"billing_error","message":"no credit"}})"));
  ASSERT_TRUE(TypeLine(*t, "pay")) << Capture(*t) << Served(h);
  ASSERT_TRUE(t->WaitForText("Purchase more at:", 60s)) << Capture(*t) << Served(h);
  ASSERT_TRUE(WaitIdle(*t)) << Capture(*t) << Served(h);
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Welcome back there!"}), 16));
  ASSERT_TRUE(TypeLine(*t, "again")) << Capture(*t) << Served(h);
  ASSERT_TRUE(t->WaitForText("Welcome back there!", 60s)) << Capture(*t) << Served(h);
  screen = TidyPane(Capture(*t));
  // The interrupted call was finished and printed; everything after it too.
  const size_t sleep_block = screen.find("● Bash(sleep 30)");
  ASSERT_NE(sleep_block, std::string::npos) << screen << Served(h);
  EXPECT_LT(sleep_block, screen.find("Interrupted."));
  EXPECT_LT(screen.find("Interrupted."), screen.find("Purchase more at:"));
  EXPECT_LT(screen.find("Purchase more at:"), screen.find("Welcome back there!"))
      << screen << Served(h);

  // A desktop notification at each turn's end, the last naming the answer.
  EXPECT_TRUE(PollUntil([&] {
    return Notified(h).find("Welcome back there!") != std::string::npos;
  })) << Notified(h);
  const std::string notified = Notified(h);
  EXPECT_NE(notified.find("Zedod|Hello there!\n"), std::string::npos) << notified;
  EXPECT_NE(notified.find("Zedod|Interrupted.\n"), std::string::npos) << notified;
  EXPECT_NE(notified.find("Zedod|Welcome back there!\n"), std::string::npos) << notified;
}

TEST(InteractiveTmuxE2E, ACallAllowedForTheProjectIsSavedAndNotAskedAgain) {
  Harness h;
  UserSettings(h);
  const std::string command = "touch " + h.project() + "/made.txt";
  const std::string call = "{\"command\":\"" + command + "\"}";
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("a", {ToolUse{"Bash", call}}), 64));
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("b", {ToolUse{"Bash", call}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"All made"}), 64));
  auto t = StartInTmux(h, {.rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Zedod Code", 60s)) << Capture(*t);
  ASSERT_TRUE(TypeLine(*t, "go")) << Capture(*t);
  // The answers take keys once highlighted.
  ASSERT_TRUE(t->WaitForText("› Allow for this session", 60s)) << Capture(*t);
  const std::string screen = Capture(*t);
  EXPECT_NE(screen.find("Bash: Execute shell command"), std::string::npos) << screen;
  EXPECT_NE(screen.find(command), std::string::npos) << screen;
  ASSERT_TRUE(t->SendBytes(kDown).has_value());
  ASSERT_TRUE(t->SendBytes("\r").has_value());

  // The second, identical call runs without a prompt: the turn ends.
  ASSERT_TRUE(t->WaitForText("All made", 60s)) << Capture(*t);
  EXPECT_EQ(CountOf(Capture(*t), "Allow for this project"), 0u);
  EXPECT_TRUE(fs::exists(h.project() + "/made.txt"));
  const std::string settings = h.ReadProjectFile(".zedod/settings.local.json");
  EXPECT_NE(settings.find("\"Bash(" + command + ")\""), std::string::npos) << settings;
  EXPECT_TRUE(PollUntil([&] {
    return Notified(h).find("Permission Required|Bash: Execute shell command\n") !=
           std::string::npos;
  })) << Notified(h);
}

TEST(InteractiveTmuxE2E, ARuleThatCannotBeSavedIsShownAndTheCallDenied) {
  Harness h;
  UserSettings(h);
  // A folder where the settings file should be: it can be neither read nor
  // replaced (the tests may run as root, for whom modes do not stop writes).
  fs::create_directories(h.project() + "/.zedod/settings.local.json");
  const std::string call = "{\"command\":\"touch " + h.project() + "/made.txt\"}";
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("a", {ToolUse{"Bash", call}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Understood"}), 64));
  auto t = StartInTmux(h, {.rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Zedod Code", 60s)) << Capture(*t);
  ASSERT_TRUE(TypeLine(*t, "go")) << Capture(*t);
  // The answers take keys once highlighted.
  ASSERT_TRUE(t->WaitForText("› Allow for this session", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes(kDown).has_value());
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("Failed to save project permission rule: ", 60s)) << Capture(*t);
  // The call ends refused: its result reaches the screen, nothing ran.
  ASSERT_TRUE(t->WaitForText("● Bash(touch", 60s)) << Capture(*t);
  EXPECT_FALSE(fs::exists(h.project() + "/made.txt"));
  EXPECT_TRUE(fs::is_directory(h.project() + "/.zedod/settings.local.json"));
}

// A plan-mode session as the model leads it: it enters plan mode, writes
// its plan file and asks for approval; then it asks a question.
TEST(InteractiveTmuxE2E, APlanIsPrintedAboveItsPanelAndAQuestionIsAnswered) {
  Harness h;
  UserSettings(h, R"(["EnterPlanMode", "Write"])");
  const std::string plan = h.home() + "/.zedod/plans/fence.md";
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("e", {ToolUse{"EnterPlanMode", "{}"}}), 64));
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("w",
                     {ToolUse{"Write", R"({"file_path":")" + plan +
                                           R"(","content":"# Steps\n\n1. Paint the fence\n"})"}}),
      64));
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("p", {ToolUse{"ExitPlanMode", "{}"}}), 64));
  h.gateway().Enqueue(Response::Sse(
      ToolUsesStream("q",
                     {ToolUse{"AskUserQuestion",
                              R"({"questions":[{"question":"Which colour?","header":"Colour",)"
                              R"("options":[{"label":"red","description":"warm"},)"
                              R"({"label":"blue","description":"cool"}],"multiSelect":false}]})"}}),
      64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Painting it blue"}), 64));
  auto t = StartInTmux(h, {.rows = 30, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Zedod Code", 60s)) << Capture(*t);
  ASSERT_TRUE(TypeLine(*t, "plan the fence")) << Capture(*t);
  ASSERT_TRUE(t->WaitForText("Clear context & execute", 60s)) << Capture(*t);
  // The answers take keys once highlighted.
  ASSERT_TRUE(t->WaitForText("› Execute", 60s)) << Capture(*t);
  const std::string screen = Capture(*t);
  const size_t printed = screen.rfind("Paint the fence");
  const size_t panel = screen.find("› Execute");
  ASSERT_NE(printed, std::string::npos) << screen;
  ASSERT_NE(panel, std::string::npos) << screen;
  EXPECT_LT(printed, panel) << screen;
  EXPECT_NE(screen.find("Plan: " + plan), std::string::npos) << screen;
  ASSERT_TRUE(t->SendBytes("\r").has_value());  // Execute

  ASSERT_TRUE(t->WaitForText("Which colour?", 60s)) << Capture(*t);
  ASSERT_TRUE(t->WaitForText("› 1. red", 60s)) << Capture(*t);  // taking keys
  ASSERT_TRUE(t->SendBytes(kDown).has_value());
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("Painting it blue", 60s)) << Capture(*t);
  const std::string answered = RequestWith(h, "Which colour?");
  EXPECT_NE(answered.find("blue"), std::string::npos) << answered.substr(0, 2000);
  EXPECT_TRUE(PollUntil([&] {
    const std::string n = Notified(h);
    return n.find("Plan Review|Waiting for plan approval\n") != std::string::npos &&
           n.find("Input Needed|Which colour?\n") != std::string::npos;
  })) << Notified(h);
}

// A "!" line runs in the real shell without the model, its escapes shown in
// caret form, and the next prompt carries its raw text; in a worktree
// session, "quit" asks first and "Delete" removes the worktree; the UI's log
// lands in the home.
TEST(InteractiveTmuxE2E, ShellLineThenQuitAWorktreeSession) {
  Harness h;
  UserSettings(h);
  auto t = StartInTmux(h, {.args = {"--worktree", "brave-otter"}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Zedod Code", 60s)) << Capture(*t);

  ASSERT_TRUE(t->SendBytes("!").has_value());
  ASSERT_TRUE(t->WaitForText("Enter bash command", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("printf 'a\\033]0;owned\\007b\\n'").has_value());
  ASSERT_TRUE(t->WaitForText("printf 'a", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("a^[]0;owned^Gb", 60s)) << Capture(*t);
  EXPECT_NE(t->PaneTitle().value_or(""), "owned");
  EXPECT_TRUE(h.gateway().Requests().empty());  // the model was not asked

  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Explained there!"}), 16));
  ASSERT_TRUE(TypeLine(*t, "explain that")) << Capture(*t);
  ASSERT_TRUE(t->WaitForText("Explained there!", 60s)) << Capture(*t);
  ASSERT_TRUE(WaitIdle(*t)) << Capture(*t);
  // The raw command line and output reach the model (JSON escapes "<" as \u003c).
  const std::string body = RequestWith(h, "explain that");
  EXPECT_NE(body.find(R"(\u003cbash-input\u003eprintf 'a\\033]0;owned\\007b\\n'\u003c/bash-input)"),
            std::string::npos)
      << body.substr(0, 3000);
  EXPECT_NE(body.find(R"(\u003cbash-stdout\u003ea\u001b]0;owned\u0007b\n\u003c/bash-stdout)"),
            std::string::npos);

  // The worktree the session runs in.
  std::string tree;
  for (const auto& entry : fs::recursive_directory_iterator(
           h.project(), fs::directory_options::skip_permission_denied)) {
    if (entry.is_directory() && entry.path().filename() == "brave-otter") {
      tree = entry.path().string();
      break;
    }
  }
  ASSERT_FALSE(tree.empty());
  ASSERT_TRUE(TypeLine(*t, "quit")) << Capture(*t);
  ASSERT_TRUE(t->WaitForText("Delete this worktree?", 60s)) << Capture(*t);
  EXPECT_NE(Capture(*t).find("Worktree: brave-otter"), std::string::npos) << Capture(*t);
  ASSERT_TRUE(t->SendBytes(kUp).has_value());  // Delete
  ASSERT_TRUE(t->WaitForText("› Delete", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(tree); })) << Capture(*t);
  EXPECT_TRUE(fs::exists(h.home() + "/.zedod/log/cli.log"));
}

// A recurring prompt of the project's durable schedule, last due while no
// session ran: the session's scheduler fires it at start, the screen
// announces it and its turn goes to the model.
TEST(InteractiveTmuxE2E, AScheduledPromptDueAtStartRuns) {
  Harness h;
  const std::string store = fs::path(h.SessionsDir()).parent_path().string();
  fs::create_directories(store);
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::ofstream(store + "/scheduled_tasks.json")
      << R"({"tasks": [{"id": "0a1b2c3d", "cron": "* * * * *", "prompt": )"
      << R"("write the daily report", "createdAt": )" << now_ms - 180000
      << R"(, "recurring": true, "durable": true}]})";
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Scheduled there!"}), 0));
  auto t = StartInTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Scheduled there!", 60s)) << Capture(*t);
  EXPECT_FALSE(RequestWith(h, "write the daily report").empty());
  const std::string screen = Capture(*t);
  const size_t announced = screen.find("Running scheduled task (");
  EXPECT_NE(announced, std::string::npos) << screen;
  EXPECT_LT(announced, screen.find("Scheduled there!")) << screen;
}

// Whether some string in the request body's JSON holds `text` exactly as a
// substring (the body's escapes undone).
bool BodyHoldsText(const std::string& body, const std::string& text) {
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return false;
  std::vector<const nlohmann::json*> todo = {&doc};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_string() && v->get_ref<const std::string&>().find(text) != std::string::npos) {
      return true;
    }
    if (v->is_structured()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  return false;
}

// A megabyte pasted into the prompt is one placeholder on the screen and
// reaches the model whole; a paste holding a screen-clearing sequence and
// invalid UTF-8 is shown as visible text, never run.
TEST(InteractiveTmuxE2E, ALargePasteIsOnePlaceholderAndReachesTheModelWhole) {
  Harness h;
  UserSettings(h);
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Read it all!"}), 0));
  auto t = StartInTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Zedod Code", 60s)) << Capture(*t);

  std::string text;
  for (int i = 0; text.size() < (1u << 20); ++i) {
    text += "line " + std::to_string(i) + " {\"k\": [1, 2.5e300, \"\\t\"]} ~`|$(x)\n";
  }
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  ASSERT_TRUE(t->Paste(text).has_value());
  const std::string placeholder = "[Pasted text #1 +" + std::to_string(lines) + " lines]";
  ASSERT_TRUE(t->WaitForText(placeholder, 60s)) << Capture(*t);
  EXPECT_EQ(CountOf(Capture(*t), "[Pasted text #"), 1u);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("Read it all!", 60s)) << Capture(*t);
  text.pop_back();  // the paste's trailing line break is not kept
  const std::string body = RequestWith(h, "line 0 ");
  ASSERT_FALSE(body.empty());
  EXPECT_TRUE(BodyHoldsText(body, text));
  EXPECT_EQ(body.find("[Pasted text"), std::string::npos);

  // Short enough to be inserted as it is: shown in caret form.
  ASSERT_TRUE(t->Paste("keep\x1b[2Jme\xff\xfe!").has_value());
  // A whole frame that shows the paste: a capture taken while a frame is
  // being written may lack lines it is about to redraw.
  const std::string screen = SettledCaptureWhen(*t, [](const std::string& s) {
    return s.find("keep^[[2Jme\xef\xbf\xbd\xef\xbf\xbd!") != std::string::npos;
  });
  EXPECT_NE(screen.find("Read it all!"), std::string::npos) << screen;  // nothing cleared
  EXPECT_NE(screen.find("me\xef\xbf\xbd\xef\xbf\xbd!"), std::string::npos) << screen;
}

// Shift+Enter as the terminal reports it under the keyboard protocol and in
// xterm's modifyOtherKeys form (what tmux itself sends), and a backslash
// before Enter, break the line; the lines go out as one prompt.
TEST(InteractiveTmuxE2E, ShiftEnterReportAndBackslashBreakTheLine) {
  Harness h;
  UserSettings(h);
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Three lines seen!"}), 0));
  auto t = StartInTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Zedod Code", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("first").has_value());
  ASSERT_TRUE(t->WaitForText("> first", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\x1b[13;2u").has_value());
  ASSERT_TRUE(t->SendBytes("second\\").has_value());
  ASSERT_TRUE(t->WaitForText("second\\", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->SendBytes("third").has_value());
  ASSERT_TRUE(t->WaitForText("third", 60s)) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\x1b[27;2;13~").has_value());
  ASSERT_TRUE(t->SendBytes("fourth").has_value());
  ASSERT_TRUE(t->WaitForText("fourth", 60s)) << Capture(*t);
  const std::string box = Capture(*t);
  EXPECT_NE(box.find("> first"), std::string::npos) << box;
  EXPECT_LT(box.find("> first"), box.find("second")) << box;
  EXPECT_LT(box.find("second"), box.find("third")) << box;
  EXPECT_LT(box.find("third"), box.find("fourth")) << box;
  EXPECT_TRUE(h.gateway().Requests().empty());
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("Three lines seen!", 60s)) << Capture(*t);
  EXPECT_FALSE(RequestWith(h, R"(first\nsecond\nthird\nfourth)").empty());
}

// A terminal that does not bracket pastes delivers a multi-line paste as
// plain keys: the lines stay in the box as one paste and go out as one prompt.
TEST(InteractiveTmuxE2E, AnUnbracketedMultiLinePasteIsOnePrompt) {
  Harness h;
  UserSettings(h);
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"One paste seen!"}), 0));
  auto t = StartInTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("Zedod Code", 60s)) << Capture(*t);
  ASSERT_TRUE(t->Paste("alpha line\nbeta line\ngamma line", /*bracketed=*/false).has_value());
  ASSERT_TRUE(t->WaitForText("gamma line", 60s)) << Capture(*t);
  // Nothing went out while the lines arrived.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(h.gateway().Requests().empty()) << Capture(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(t->WaitForText("One paste seen!", 60s)) << Capture(*t);
  EXPECT_FALSE(RequestWith(h, R"(alpha line\nbeta line\ngamma line)").empty());
}

}  // namespace
}  // namespace zedod::e2e
