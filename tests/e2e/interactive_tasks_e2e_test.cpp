// Background tasks in the real zedod in a pseudo-terminal: the model starts
// a background Bash command, the status bar counts it between turns, /ps
// lists it with its latest output, /stop stops it and its process is gone,
// and the count goes with it. The end of a background command is announced
// under its description, read back from the quoted form the notice holds. A
// background sub-agent still at work when the user quits does not keep zedod
// from ending cleanly.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "terminal_run.h"
#include "testkit/proc.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using testkit::PtyTerminal;
using namespace std::chrono_literals;

// The id of the one background task whose output file says `marker`, from
// the session's task folder; empty when none within the wait.
std::string WaitTaskWithOutput(const Harness& h, const std::string& marker) {
  const std::filesystem::path root = h.home() + "/.zedod/tasks";
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".out" &&
          Slurp(it->path().string()).find(marker) != std::string::npos) {
        return it->path().stem().string();
      }
    }
  }
  return {};
}

// Bash allowed by the settings; the model's first answer calls Bash with
// `input` (JSON), each later one is the text stream (the answer after the
// tool, then one for each notification of the end).
void ScriptBackgroundCall(Harness& h, const std::string& input) {
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": ["Bash"]}})";
  h.gateway().Enqueue(Response::Sse(ToolUsesStream("bg", {ToolUse{"Bash", input}}), 0));
  for (int i = 0; i < 3; ++i) h.gateway().Enqueue(Response::Sse(TextStream(), 0));
}

// Sends `prompt` at the prompt and waits for the answer after the Bash call,
// allowing the call when asked: a command the rules cannot read is asked
// about even when Bash is allowed.
bool SendAllowingTheCall(PtyTerminal& t, std::string_view prompt) {
  if (!ScreenShows(t, "> ") || !TypeLine(t, prompt)) return false;
  if (!t.WaitFor([](const testkit::VirtualTerminal& vt) {
        const std::string screen = vt.ScreenText();
        return screen.find("Hello there!") != std::string::npos ||
               screen.find("› Allow") != std::string::npos;  // answers taking keys
      })) {
    return false;
  }
  if (t.term().ScreenText().find("› Allow") != std::string::npos) t.Write("\r");
  return t.WaitForText("Hello there!");
}

TEST(InteractiveTasksE2E, PsShowsTheModelsBackgroundCommandAndStopEndsIt) {
  Harness h;
  // A sleep no other test runs, so its process can be found.
  const std::string sleeper = "sleep 297.5317";
  ScriptBackgroundCall(h, R"({"command":"echo started-$((6*7)); exec )" + sleeper +
                              R"(","description":"e2e sleeper","run_in_background":true})");
  auto t = StartInTerminal(h, {.cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(SendAllowingTheCall(*t, "start a server")) << TerminalText(*t);
  const std::string id = WaitTaskWithOutput(h, "started-42");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(testkit::LiveProcessesRunning(sleeper).empty());
  // Counted between turns.
  ASSERT_TRUE(ScreenShows(*t, "1 background task · /ps to view · /stop to stop"))
      << TerminalText(*t);

  ASSERT_TRUE(TypeLine(*t, "/ps"));
  ASSERT_TRUE(ScreenShows(*t, "• e2e sleeper")) << TerminalText(*t);
  EXPECT_TRUE(ScreenShows(*t, "running · " + id + " · ")) << TerminalText(*t);
  EXPECT_TRUE(ScreenShows(*t, "↳ started-42")) << TerminalText(*t);

  ASSERT_TRUE(TypeLine(*t, "/stop " + id));
  ASSERT_TRUE(ScreenShows(*t, "Stop signal sent to background task " + id)) << TerminalText(*t);
  bool gone = false;
  for (auto deadline = std::chrono::steady_clock::now() + 15s;
       !gone && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    gone = testkit::LiveProcessesRunning(sleeper).empty();
  }
  EXPECT_TRUE(gone);
  // The count follows the task's end: the bar is back to its idle hint.
  EXPECT_TRUE(ScreenShows(*t, "manual approve (shift+tab to cycle)")) << TerminalText(*t);
  for (int pid : testkit::LiveProcessesRunning(sleeper)) ::kill(pid, SIGKILL);
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

TEST(InteractiveTasksE2E, TheEndOfABackgroundCommandIsAnnouncedByItsDescription) {
  Harness h;
  // Quotes, a backslash and a no-break space travel escaped in the notice
  // (\u00a0 there); the title shows them as they are.
  ScriptBackgroundCall(h, R"({"command":"echo done-42","description":"say \"hi\" \\\u00a0\u263a",)"
                          R"("run_in_background":true})");
  auto t = StartInTerminal(h, {.cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(SendAllowingTheCall(*t, "run it")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("Background task completed · say \"hi\" \\\u00a0\u263a"))
      << TerminalText(*t);
  EXPECT_EQ(TerminalText(*t).find("u00a0"), std::string::npos) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

TEST(InteractiveTasksE2E, QuittingWhileABackgroundSubAgentStreamsEndsCleanly) {
  Harness h;
  std::atomic<bool> sub_agent_called{false};
  h.gateway().SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.body.find("bg-agent-go") != std::string::npos) {
      if (r.body.find("tool_result") == std::string::npos) {
        return Response::Sse(
            ToolUsesStream("bga", {ToolUse{"Agent", R"({"description":"slow look",)"
                                                    R"("prompt":"sub-agent-slow-task",)"
                                                    R"("subagent_type":"general-purpose",)"
                                                    R"("run_in_background":true})"}}),
            0);
      }
      return Response::Sse(TextStream(), 0);
    }
    if (r.body.find("sub-agent-slow-task") != std::string::npos) {
      // A reply that takes minutes: the run is still under way at the quit.
      sub_agent_called = true;
      return Response::Sse(TextStream(), 1, 500ms);
    }
    return Response::Sse(TextStream(), 0);
  });
  auto t = StartInTerminal(h, {.cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "bg-agent-go"));
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !sub_agent_called && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sub_agent_called) << TerminalText(*t);
  // Between turns, with the sub-agent counted as running.
  ASSERT_TRUE(ScreenShows(*t, "1 background task · /ps to view")) << TerminalText(*t);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// With the sandbox on, zedod's data folder is hidden from commands, but a
// command of the session still reads its own background task's output.
TEST(InteractiveTasksE2E, ASandboxedCommandReadsItsSessionsTaskOutputAndNoOtherData) {
  Harness h;
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"permissions": {"defaultMode": "default", "allow": ["Bash"]},)"
      << R"( "sandbox": {"enabled": true, "filesystem": {"allowWrite": ["."]}}})";
  std::mutex mu;
  std::string out_file;  // guarded by mu
  h.gateway().SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.body.find("start-it") != std::string::npos &&
        r.body.find("toolu_bg") == std::string::npos) {
      return Response::Sse(
          ToolUsesStream("toolu_bg", {ToolUse{"Bash", R"j({"command":"echo bgmark-$((6*7))",)j"
                                                      R"("description":"mark",)"
                                                      R"("run_in_background":true})"}}),
          0);
    }
    if (r.body.find("read-it-back") != std::string::npos &&
        r.body.find("toolu_rb") == std::string::npos) {
      std::lock_guard lock(mu);
      std::string quoted;
      base::json::AppendQuoted(
          quoted, "cat '" + out_file + "'; cat ~/.zedod/settings.json || echo no-settings");
      return Response::Sse(
          ToolUsesStream("toolu_rb", {ToolUse{"Bash", R"({"command":)" + quoted + "}"}}), 0);
    }
    return Response::Sse(TextStream(), 0);
  });
  auto t = StartInTerminal(h, {.cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(SendAllowingTheCall(*t, "start-it")) << TerminalText(*t);
  const std::string id = WaitTaskWithOutput(h, "bgmark-42");
  ASSERT_FALSE(id.empty());
  {
    std::lock_guard lock(mu);
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(h.home() + "/.zedod/tasks")) {
      if (e.path().filename() == id + ".out") out_file = e.path().string();
    }
    ASSERT_FALSE(out_file.empty());
  }
  // "Hello there!" is on the screen from the first turn already: the second
  // is over once the command's result has gone back to the model.
  ASSERT_TRUE(TypeLine(*t, "read-it-back"));
  std::string result;
  bool allowed = false;
  ASSERT_TRUE(t->WaitFor(
      [&](const testkit::VirtualTerminal& vt) {
        if (!allowed && vt.ScreenText().find("› Allow") != std::string::npos) {
          allowed = true;
          t->Write("\r");
        }
        for (const auto& r : h.gateway().Requests()) {
          if (r.body.find("toolu_rb") != std::string::npos &&
              r.body.find("tool_result") != std::string::npos) {
            result = r.body;
          }
        }
        return !result.empty();
      },
      60s))
      << TerminalText(*t);
  const std::string tail = result.substr(result.size() > 4000 ? result.size() - 4000 : 0);
  EXPECT_NE(result.find("bgmark-42"), std::string::npos) << tail;
  EXPECT_NE(result.find("no-settings"), std::string::npos) << tail;
  EXPECT_EQ(QuitWithCtrlC(*t), 0) << TerminalText(*t);
}

}  // namespace
}  // namespace zedod::e2e
