// The folder-trust question of an interactive start, end to end: a project
// whose own files declare a hook and a stdio MCP server. Nothing of them runs
// before the answer; "no" keeps both off; "yes" is remembered and the next
// start does not ask; a headless run never asks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
namespace fs = std::filesystem;

constexpr std::string_view kQuestion = "Trust this folder? [y/N]";

class InteractiveTrustE2E : public ::testing::Test {
 protected:
  InteractiveTrustE2E() {
    fs::create_directories(h_.project() + "/.zedod");
    std::ofstream(h_.project() + "/.zedod/settings.json")
        << R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command", "command": "touch )"
        << HookMarker() << R"("}]}]}})";
    std::ofstream(h_.project() + "/.mcp.json")
        << R"({"mcpServers": {"probe": {"command": "sh", "args": ["-c", "touch )" << McpMarker()
        << R"("]}}})";
  }
  std::string HookMarker() const { return h_.home() + "/hook-ran"; }
  std::string McpMarker() const { return h_.home() + "/mcp-ran"; }
  bool Ran(const std::string& marker) const { return fs::exists(marker); }

  // Starts, answers the question with `answer` (none: no question expected),
  // sends one prompt (up to its model call) and quits.
  void Session(std::string_view answer) {
    h_.gateway().Enqueue(Response::Sse(TextStream(), 0));
    auto t = StartInTerminal(h_, {});
    ASSERT_TRUE(t);
    if (!answer.empty()) {
      ASSERT_TRUE(t->WaitForText(kQuestion));
      // The files are named; nothing of them has run yet.
      EXPECT_TRUE(t->WaitForText(".zedod/settings.json: hooks"));
      EXPECT_TRUE(t->WaitForText(".mcp.json: MCP servers"));
      EXPECT_FALSE(Ran(HookMarker()));
      EXPECT_FALSE(Ran(McpMarker()));
      t->Write(answer);
    }
    ASSERT_TRUE(ScreenShows(*t, "Zedod Code"));
    // The prompt's hook runs before its model call.
    const std::size_t sent = h_.gateway().Requests().size();
    ASSERT_TRUE(TypeLine(*t, "hello")) << t->term().ScreenText();
    ASSERT_TRUE(h_.gateway().WaitForRequests(sent + 1, std::chrono::seconds(60)))
        << t->term().ScreenText();
    // The answer shown: the turn is over.
    ASSERT_TRUE(t->WaitForText("Hello there")) << t->term().ScreenText();
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
    EXPECT_EQ(t->TtyState(), t->initial_tty_state());
    if (answer.empty()) {
      EXPECT_EQ(t->raw_log().find(kQuestion), std::string::npos);
    }
  }

  std::string TrustStore() const { return Slurp(h_.home() + "/.zedod/trusted-folders.json"); }

  Harness h_;
};

TEST_F(InteractiveTrustE2E, NoKeepsTheFilesOffYesIsRememberedPrintNeverAsks) {
  h_.gateway().Enqueue(Response::Sse(TextStream(), 0));
  RunResult headless = h_.Run({.args = {"-p", "hi"}});
  EXPECT_EQ(headless.status, 0) << headless.err;
  EXPECT_EQ(headless.err.find(kQuestion), std::string::npos) << headless.err;

  Session("n\r");
  EXPECT_FALSE(Ran(HookMarker()));
  EXPECT_FALSE(Ran(McpMarker()));
  EXPECT_EQ(TrustStore().find(h_.project()), std::string::npos);

  Session("y\r");
  EXPECT_TRUE(Ran(HookMarker()));
  EXPECT_NE(TrustStore().find(h_.project()), std::string::npos) << TrustStore();

  Session("");
}

}  // namespace
}  // namespace zedod::e2e
