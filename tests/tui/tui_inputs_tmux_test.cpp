// Waiting inputs in a real terminal (tmux), over the test host's real agent
// and the loopback gateway: a scheduled prompt queued before the UI starts
// announces itself and runs a turn; a "!" line runs in the real shell and
// shows escapes in caret form while the next prompt carries the raw output
// to the model; "quit" in a worktree session asks first, and the answer
// reaches the process; the UI's log lands in the home.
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
using zedod::fakegateway::FakeGateway;
using zedod::fakegateway::Response;
using zedod::testkit::Tmux;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TuiInputsTest, CronShellPromptAndWorktreeExit) {
  char tmpl[] = "/tmp/tui-inputs-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/project");
  FakeGateway gw;
  gw.Enqueue(Response::Sse(ReplaceAll(TextStream(), "\"Hello\"", "\"Scheduled\""), 16));
  gw.Enqueue(Response::Sse(ReplaceAll(TextStream(), "\"Hello\"", "\"Explained\""), 16));

  auto started =
      Tmux::Start({"env", "TUI_HOST_GATEWAY=" + gw.BaseUrl(), "TUI_HOST_CWD=" + root + "/project",
                   "TUI_HOST_HOME=" + root, "TUI_HOST_CRON=write the daily report",
                   "TUI_HOST_WORKTREE=" + root + "/worktrees/brave-otter",
                   "TUI_HOST_EXIT_FILE=" + root + "/exit", TUI_HOST},
                  24, 80);
  ASSERT_TRUE(started.has_value()) << started.error().What();
  Tmux& t = **started;
  ASSERT_TRUE(t.WaitForText("Scheduled there!", 60s)) << t.Capture().value_or("");
  std::string screen = t.Capture().value_or("");
  EXPECT_NE(screen.find("Running scheduled task ("), std::string::npos) << screen;
  EXPECT_LT(screen.find("Running scheduled task ("), screen.find("Scheduled there!")) << screen;

  // "!" switches to shell mode; the line runs without the model.
  ASSERT_TRUE(t.SendBytes("!").has_value());
  ASSERT_TRUE(t.WaitForText("Enter bash command", 60s)) << t.Capture().value_or("");
  ASSERT_TRUE(t.SendBytes("printf 'a\\033]0;owned\\007b\\n'\r").has_value());
  ASSERT_TRUE(t.WaitForText("a^[]0;owned^Gb", 60s)) << t.Capture().value_or("");
  EXPECT_NE(t.PaneTitle().value_or(""), "owned");
  ASSERT_EQ(gw.Requests().size(), 1u);  // the model was not asked

  ASSERT_TRUE(t.SendBytes("explain that\r").has_value());
  ASSERT_TRUE(t.WaitForText("Explained there!", 60s)) << t.Capture().value_or("");
  ASSERT_EQ(gw.Requests().size(), 2u);
  // The raw command line and output reach the model (JSON escapes "<" as \u003c).
  const std::string body = gw.Requests()[1].body;
  EXPECT_NE(body.find(R"(\u003cbash-input\u003eprintf 'a\\033]0;owned\\007b\\n'\u003c/bash-input)"),
            std::string::npos);
  EXPECT_NE(body.find(R"(\u003cbash-stdout\u003ea\u001b]0;owned\u0007b\n\u003c/bash-stdout)"),
            std::string::npos);

  ASSERT_TRUE(t.SendBytes("quit\r").has_value());
  ASSERT_TRUE(t.WaitForText("Delete this worktree?", 60s)) << t.Capture().value_or("");
  screen = t.Capture().value_or("");
  EXPECT_NE(screen.find("Worktree: brave-otter"), std::string::npos) << screen;
  ASSERT_TRUE(t.SendBytes("\x1b[A").has_value());  // Up: Delete
  ASSERT_TRUE(t.WaitForText("> Delete", 60s)) << t.Capture().value_or("");
  ASSERT_TRUE(t.SendBytes("\r").has_value());
  for (int i = 0; i < 600 && !std::filesystem::exists(root + "/exit"); ++i) usleep(100 * 1000);
  EXPECT_EQ(ReadWhole(root + "/exit"), "delete");
  EXPECT_NE(ReadWhole(root + "/.zedod/log/cli.log").find("tui host started"), std::string::npos);
  std::filesystem::remove_all(root);
}

}  // namespace
