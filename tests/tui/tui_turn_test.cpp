// A typed prompt runs a turn in a real terminal (tmux): the test host's UI
// over a real agent whose model calls go to the loopback gateway, replaying
// recorded Anthropic streams. What reaches the scrollback, in order: the
// prompt, the tool blocks with their output, the answer; a 10,000-line
// command output cut to four lines; escapes from the model and from a
// command shown in caret form; a cancelled tool call and a payment error
// each ending the turn with one block, after which turns still reach the
// scrollback; the end of each turn rings the desktop notification.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/harness.h"
#include "fakegateway/fake_gateway.h"
#include "testkit/tmux.h"

namespace {

using namespace std::chrono_literals;
using zedod::e2e::ReplaceAll;
using zedod::e2e::TextStream;
using zedod::e2e::ToolUse;
using zedod::e2e::ToolUsesStream;
using zedod::fakegateway::FakeGateway;
using zedod::fakegateway::Response;
using zedod::testkit::Tmux;

// A temporary folder with a project and a notification recorder.
struct TurnScratch {
  std::string root;
  TurnScratch() {
    char tmpl[] = "/tmp/tui-turn-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/project");
    std::ofstream(root + "/project/notes.txt") << "one\ntwo\nthree\n";
    std::ofstream(root + "/notify.sh")
        << "#!/bin/sh\nprintf '%s|%s\\n' \"$2\" \"$3\" >> \"" + root + "/notified\"\n";
    std::filesystem::permissions(root + "/notify.sh", std::filesystem::perms::owner_all);
  }
  ~TurnScratch() { std::filesystem::remove_all(root); }
  std::string Notified() const {
    std::ifstream in(root + "/notified");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

size_t FindIn(const std::string& hay, std::string_view needle, size_t from = 0) {
  return hay.find(needle, from);
}

// The pane's text with each line's trailing blanks removed.
std::string TidyTurnCapture(const std::string& capture) {
  std::string out;
  std::istringstream in(capture);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// The tidied capture once it holds `text` (bounded wait); empty when it
// never does.
std::string WaitForTidy(Tmux& t, std::string_view text) {
  if (!t.WaitForText(text, 60s)) return {};
  return TidyTurnCapture(t.Capture().value_or(""));
}

TEST(TuiTurnTest, TypedPromptsRunTurnsIntoTheScrollback) {
  TurnScratch dir;
  FakeGateway gw;
  const std::string project = dir.root + "/project";
  // 1: Read, then the answer.
  gw.Enqueue(Response::Sse(
      ToolUsesStream("r", {ToolUse{"Read", R"({"file_path":")" + project + R"(/notes.txt"})"}}),
      64));
  gw.Enqueue(Response::Sse(TextStream(), 16));
  // 2: a command of 10,000 lines and one writing escapes, then an answer
  // holding escapes of its own.
  gw.Enqueue(Response::Sse(
      ToolUsesStream(
          "b", {ToolUse{"Bash", R"({"command":"seq 1 10000"})"},
                ToolUse{"Bash", R"({"command":"printf '\\033[2J\\033]0;owned\\007boom\\n'"})"}}),
      64));
  gw.Enqueue(Response::Sse(
      ReplaceAll(TextStream(), "\"Hello\"", R"("Hi \u001b[2J\u001b]0;evil\u0007")"), 16));
  // 3: a command that is cancelled, then a payment error, then an answer.
  gw.Enqueue(
      Response::Sse(ToolUsesStream("s", {ToolUse{"Bash", R"({"command":"sleep 30"})"}}), 64));
  gw.Enqueue(Response::Error(
      402, R"({"type":"error","error":{"type":"billing_error","message":"no credit"}})"));
  gw.Enqueue(Response::Sse(ReplaceAll(TextStream(), "\"Hello\"", "\"Welcome back\""), 16));

  auto started =
      Tmux::Start({"env", "TUI_HOST_GATEWAY=" + gw.BaseUrl(), "TUI_HOST_CWD=" + project,
                   "TUI_HOST_HOME=" + dir.root, "TUI_HOST_NOTIFY=" + dir.root + "/notify.sh",
                   "TUI_HOST_ALLOW=Bash", TUI_HOST},
                  24, 80);
  ASSERT_TRUE(started.has_value()) << started.error().What();
  Tmux& t = **started;
  ASSERT_TRUE(t.WaitForText("git(main)", 60s)) << t.Capture().value_or("");

  ASSERT_TRUE(t.SendBytes("read my notes\r").has_value());
  std::string screen = WaitForTidy(t, "Hello there!");
  ASSERT_FALSE(screen.empty()) << t.Capture().value_or("");
  const size_t user = FindIn(screen, "read my notes");
  const size_t tool = FindIn(screen, "● Read(notes.txt)");
  const size_t count = FindIn(screen, " lines\n", tool);  // the count of lines read
  const size_t answer = FindIn(screen, "Hello there!");
  ASSERT_NE(user, std::string::npos) << screen;
  ASSERT_NE(tool, std::string::npos) << screen;
  EXPECT_LT(user, tool);
  EXPECT_LT(tool, count);
  EXPECT_LT(count, answer) << screen;

  ASSERT_TRUE(t.SendBytes("run them\r").has_value());
  screen = WaitForTidy(t, "Hi ^[[2J^[]0;evil^G there!");
  ASSERT_FALSE(screen.empty()) << t.Capture().value_or("");
  const size_t seq = FindIn(screen, "● Bash(seq 1 10000)");
  ASSERT_NE(seq, std::string::npos) << screen;
  EXPECT_NE(FindIn(screen, "└ 1\n", seq), std::string::npos) << screen;
  EXPECT_NE(FindIn(screen, "  4\n", seq), std::string::npos) << screen;
  EXPECT_NE(FindIn(screen, "… +9996 lines", seq), std::string::npos) << screen;
  EXPECT_EQ(FindIn(screen, "  5\n", seq), std::string::npos) << screen;
  EXPECT_NE(FindIn(screen, "└ ^[[2J^[]0;owned^Gboom"), std::string::npos) << screen;
  EXPECT_NE(t.PaneTitle().value_or(""), "owned");
  EXPECT_NE(t.PaneTitle().value_or(""), "evil");

  ASSERT_TRUE(t.SendBytes("wait a bit\r").has_value());
  ASSERT_TRUE(t.WaitForText("○ Bash(sleep 30)", 60s)) << t.Capture().value_or("");
  ASSERT_TRUE(t.SendBytes("\x1b").has_value());
  ASSERT_TRUE(t.WaitForText("Interrupted.", 60s)) << t.Capture().value_or("");
  ASSERT_TRUE(t.SendBytes("pay\r").has_value());
  ASSERT_TRUE(t.WaitForText("Purchase more at:", 60s)) << t.Capture().value_or("");
  ASSERT_TRUE(t.SendBytes("again\r").has_value());
  screen = WaitForTidy(t, "Welcome back there!");
  ASSERT_FALSE(screen.empty()) << t.Capture().value_or("");
  // The cancelled call was finished and printed; everything after it too.
  const size_t sleep_block = FindIn(screen, "● Bash(sleep 30)");
  ASSERT_NE(sleep_block, std::string::npos) << screen;
  EXPECT_LT(sleep_block, FindIn(screen, "Interrupted."));
  EXPECT_LT(FindIn(screen, "Interrupted."), FindIn(screen, "Purchase more at:"));
  EXPECT_LT(FindIn(screen, "Purchase more at:"), FindIn(screen, "Welcome back there!"));

  // One notification per turn, the last naming the answer.
  for (int i = 0; i < 600 && FindIn(dir.Notified(), "Welcome back there!") == std::string::npos;
       ++i) {
    usleep(100 * 1000);
  }
  const std::string notified = dir.Notified();
  EXPECT_NE(FindIn(notified, "Zedod|Hello there!\n"), std::string::npos) << notified;
  EXPECT_NE(FindIn(notified, "Zedod|Interrupted.\n"), std::string::npos) << notified;
  EXPECT_NE(FindIn(notified, "Zedod|Welcome back there!\n"), std::string::npos) << notified;
}

}  // namespace
