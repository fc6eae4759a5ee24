// What a user meets in the real zedod in a terminal (the pty and libvterm
// harness) against the loopback gateway: a denied call is not drawn in the
// success colour; and the clear
// answers: /login shows the address to open, an unknown --resume id ends
// with its reason and status 1, leaving the start-up picker names no
// session that was never written, /team-tasks in a repository names the
// missing workspace, the plan block shows no markup meant for the model,
// and Tab in the shell box does not take the prompt suggestion.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "terminal_run.h"
#include "testkit/loopback.h"

namespace zedod::e2e::answers_e2e {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::PtyTerminal;
namespace fs = std::filesystem;

// Permission questions are asked (no auto-mode review).
void AskForPermissions(const Harness& h) {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": []}})";
}

// A Bash call of 40 lines, "touch line-1" to "touch line-40".
std::string FortyLineCall() {
  std::string cmd;
  for (int i = 1; i <= 40; ++i)
    cmd += (i > 1 ? "\\n" : "") + std::string("touch line-") + std::to_string(i);
  return R"({"command":")" + cmd + R"("})";
}

// Denied, the call's dot is drawn in the failure colour, not the success's.
TEST(InteractiveConsentE2E, ADenialIsNotGreen) {
  Harness h;
  AskForPermissions(h);
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("b", {ToolUse{"Bash", FortyLineCall()}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Denied-then-done"}), 64));
  // 24-bit colours, so the cells hold the colours as chosen.
  auto t = StartInTerminal(h, {.rows = 24, .cols = 80, .env = {{"COLORTERM", "truecolor"}}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "go"));
  ASSERT_TRUE(ScreenShows(*t, "Esc deny")) << t->term().ScreenText();
  // The answers take keys once highlighted.
  ASSERT_TRUE(ScreenShows(*t, "› Allow")) << t->term().ScreenText();
  t->Write("\x1b");
  // The question closes and the call's line ends with its dot.
  ASSERT_TRUE(t->WaitFor([](const testkit::VirtualTerminal& vt) {
    const std::string screen = vt.ScreenText();
    return screen.find("Esc deny") == std::string::npos &&
           screen.find("● Bash(touch line-1") != std::string::npos;
  })) << t->term().ScreenText();
  bool seen = false;
  for (int row = 0; row < t->term().rows(); ++row) {
    const std::vector<testkit::TermCell> cells = t->term().RowCells(row);
    // The call's line: its dot, a blank, then the tool's name.
    for (size_t c = 0; c + 3 < cells.size(); ++c) {
      const size_t name = c + static_cast<size_t>(cells[c].width) + 1;
      if (cells[c].text != "●" || cells[name].text != "B") continue;
      seen = true;
      EXPECT_FALSE(cells[c].fg_default);
      EXPECT_FALSE(cells[c].fg_indexed);
      EXPECT_NE(cells[c].fg, 0x73F59Fu);  // the success colour, dark and light
      EXPECT_NE(cells[c].fg, 0x43BF6Du);
      EXPECT_TRUE(cells[c].fg == 0xFF6666u || cells[c].fg == 0xFF0000u) << std::hex << cells[c].fg;
    }
  }
  EXPECT_TRUE(seen) << t->term().ScreenText();
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// /login without a browser: the address to open is on the screen.
TEST(InteractiveLoginE2E, LoginWithoutABrowserShowsTheAddress) {
  Harness h;
  h.gateway().SetHandler(AccountAPI(
      [](const RecordedRequest&) { return Response::Sse(TextPiecesStream({"ok"}), 0); }));
  StoreLogin(h);
  const std::string bin = h.home() + "/bin";
  fs::create_directories(bin);
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho 'no browser' >&2\nexit 3\n";
  fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
  auto t = StartInTerminal(
      h, {.cols = 200,
          .env = {{"PATH", bin + ":" + std::string(std::getenv("PATH"))},
                  {"ZEDOD_LOGIN_CALLBACK_PORT", std::to_string(testkit::FreeLoopbackPort())}},
          .anthropic = false});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/login"));
  ASSERT_TRUE(t->WaitForText("If the browser doesn't open, visit:")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("/authorize?response_type=code&client_id=")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// --resume with an id no session has: the reason and status 1, in a
// terminal and in print mode, and nothing written or asked.
TEST(InteractiveAnswersE2E, AnUnknownResumeIdEndsWithItsReason) {
  Harness h;
  const std::string id = "0123456789abcdef0123456789abcdef";
  auto t = StartInTerminal(h, {.args = {"--resume", id}});
  ASSERT_TRUE(t);
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value()) << TerminalText(*t);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st;
  EXPECT_NE(t->raw_log().find("failed to load session " + id + ": session not found"),
            std::string::npos)
      << t->raw_log();

  const RunResult headless = h.Run({.args = {"-p", "hello", "--resume", id}});
  EXPECT_EQ(headless.status, 1);
  EXPECT_NE(headless.err.find("failed to load session " + id + ": session not found\n"),
            std::string::npos)
      << headless.err;
  // A hostile id is refused the same way, and nothing lands outside.
  const RunResult hostile = h.Run({.args = {"-p", "hello", "--resume", "../../escape"}});
  EXPECT_EQ(hostile.status, 1);
  EXPECT_NE(hostile.err.find("failed to load session ../../escape: "), std::string::npos)
      << hostile.err;
  EXPECT_TRUE(h.gateway().Requests().empty());
  EXPECT_TRUE(h.SessionFiles().empty());
}

// Esc in the picker asked for at start ends the program without naming the
// session that was never written; the stored one is left as it was.
TEST(InteractiveAnswersE2E, LeavingTheStartPickerNamesNoUnwrittenSession) {
  Harness h;
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"first-answer"}), 64));
  const RunResult first = h.Run({.args = {"-p", "first-prompt"}});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(h.SessionFiles().size(), 1u);
  auto t = StartInTerminal(h, {.args = {"--resume"}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Resume session:")) << TerminalText(*t);
  t->Write("\x1b");
  const auto st = t->WaitExit();
  ASSERT_TRUE(st.has_value()) << TerminalText(*t);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
  EXPECT_EQ(t->raw_log().find("To resume this session"), std::string::npos) << t->raw_log();
  EXPECT_EQ(t->raw_log().find("--resume "), std::string::npos) << t->raw_log();
  EXPECT_EQ(h.SessionFiles().size(), 1u);
}

// In a git repository without a workspace /team-tasks names the workspace.
TEST(InteractiveAnswersE2E, TeamTasksInARepositoryNamesTheMissingWorkspace) {
  Harness h;
  auto t = StartInTerminal(h, {.cols = 120});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/team-tasks"));
  ASSERT_TRUE(t->WaitForText("No workspace connected: team tasks need an account workspace"))
      << TerminalText(*t);
  EXPECT_EQ(TerminalText(*t).find("Not in a git repo"), std::string::npos) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// Leaving plan mode: the block shows the answer, not the reminder for the
// model, which the model still gets.
TEST(InteractiveAnswersE2E, ThePlanBlockShowsNoReminderMarkup) {
  Harness h;
  AskForPermissions(h);
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("e", {ToolUse{"EnterPlanMode", "{}"}}), 64));
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("p", {ToolUse{"ExitPlanMode", "{}"}}), 64));
  h.gateway().Enqueue(Response::Sse(TextPiecesStream({"Plan-handled"}), 64));
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "plan it"));
  ASSERT_TRUE(ScreenShows(*t, "Exit plan mode?")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "› Yes")) << TerminalText(*t);  // taking keys
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("Plan-handled")) << TerminalText(*t);
  const std::string all = TerminalText(*t);
  EXPECT_NE(all.find("You have exited plan mode. Start executing now."), std::string::npos) << all;
  EXPECT_EQ(all.find("system-reminder"), std::string::npos) << all;
  EXPECT_EQ(all.find("## Exited Plan Mode"), std::string::npos) << all;
  bool model_got_it = false;
  for (const auto& r : h.gateway().Requests()) {
    model_got_it = model_got_it || r.body.find("## Exited Plan Mode") != std::string::npos;
  }
  EXPECT_TRUE(model_got_it);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// With a prompt suggested, Tab in the "!" shell box leaves the box to the
// user.
TEST(InteractiveAnswersE2E, TabInTheShellBoxTakesNoSuggestion) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find(kSuggestionAsk) != std::string::npos) {
      return Response::Sse(TextPiecesStream({"run the unit tests"}), 0);
    }
    return Response::Sse(TextPiecesStream({"Answered-once"}), 0);
  });
  auto t = StartInTerminal(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "hello"));
  ASSERT_TRUE(t->WaitForText("Answered-once")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "run the unit tests")) << t->term().ScreenText();
  t->Write("!");
  ASSERT_TRUE(ScreenShows(*t, "! ")) << t->term().ScreenText();
  t->Write("\t");
  t->Write("x");
  ASSERT_TRUE(ScreenShows(*t, "! x")) << t->term().ScreenText();
  EXPECT_EQ(t->term().ScreenText().find("run the unit tests"), std::string::npos)
      << t->term().ScreenText();
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e::answers_e2e
