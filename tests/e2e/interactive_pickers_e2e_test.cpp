// The pickers and the hooks and skills panels in the real zedod against the
// loopback gateway: /models switches the model and its effort for the next
// request and for the next start; /language switches every text to Chinese
// (golden screens of the model picker and the hooks panel at two sizes,
// resized while open); a PreToolUse hook switched off in /hooks does not
// run at the next tool call and runs again once switched back on; /skills
// opens a skill's body; /memory's "e" hands the terminal to the editor with
// the file's path last.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "golden.h"
#include "harness.h"
#include "terminal_run.h"
#include "testkit/tmux.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::Tmux;
using namespace std::chrono_literals;

constexpr std::string_view kPickersDown = "\x1b[B";
constexpr std::string_view kPickersLeft = "\x1b[D";
constexpr std::string_view kPickersEsc = "\x1b";

// zedod in the Harness's project and home, in tmux.
std::unique_ptr<Tmux> PickersTmux(Harness& h, std::vector<std::string> args,
                                  std::vector<std::string> env = {}) {
  return StartZedodInTmux(h, {.args = std::move(args), .env = std::move(env)});
}

// The visible screen, each row without its trailing blanks.
std::string PickersScreen(Tmux& t) {
  std::string out;
  std::istringstream in(t.CaptureScreen().value_or(""));
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// The screen once `done` holds for it and two reads in a row agree; the
// last screen read when that does not happen within a minute.
std::string PickersSettled(Tmux& t, const std::function<bool(const std::string&)>& done) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    std::string now = PickersScreen(t);
    if (now == last && done(now)) return now;
    last = std::move(now);
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

bool PickersShows(Tmux& t, std::string_view text) {
  const std::string s =
      PickersSettled(t, [text](const std::string& s) { return s.find(text) != std::string::npos; });
  return s.find(text) != std::string::npos;
}

bool PickersGone(Tmux& t, std::string_view text) {
  const std::string s =
      PickersSettled(t, [text](const std::string& s) { return s.find(text) == std::string::npos; });
  return s.find(text) == std::string::npos;
}

// The first request whose body holds `needle`; empty when none.
std::string PickersRequestWith(Harness& h, std::string_view needle) {
  for (const RecordedRequest& r : h.gateway().Requests()) {
    if (r.body.find(needle) != std::string::npos) return r.body;
  }
  return {};
}

// The panel's rows: from its frame's top rule to the end of the screen.
std::string PickersPanelRows(const std::string& screen) {
  const size_t rule = screen.rfind("\n─");
  std::string rows = rule == std::string::npos ? screen : screen.substr(rule + 1);
  // The rows below the live area are blank, as many as the screen has left.
  while (rows.size() >= 2 && rows.ends_with("\n\n")) rows.pop_back();
  return rows;
}

TEST(InteractivePickersE2E, ModelsSwitchesTheNextRequestAndTheNextStart) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest&) { return Response::Sse(TextStream(), 0); });
  {
    auto t = PickersTmux(h, {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(PickersShows(*t, "> ")) << PickersScreen(*t);
    ASSERT_TRUE(TypeLine(*t, "/models"));
    ASSERT_TRUE(PickersShows(*t, "Select model:")) << PickersScreen(*t);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(t->SendBytes(kPickersDown).has_value());
      ASSERT_TRUE(PickersShows(*t, i == 0 ? "› Ziruva Apex 4.8" : "› Ziruva Apex 4.7"))
          << PickersScreen(*t);
    }
    ASSERT_TRUE(PickersShows(*t, "Thinking: ← xhigh →")) << PickersScreen(*t);
    ASSERT_TRUE(t->SendBytes(kPickersLeft).has_value());
    ASSERT_TRUE(PickersShows(*t, "Thinking: ← high →")) << PickersScreen(*t);
    ASSERT_TRUE(t->SendBytes("\r").has_value());
    ASSERT_TRUE(PickersShows(*t, "Switched to Ziruva Apex 4.7")) << PickersScreen(*t);
    ASSERT_TRUE(PickersShows(*t, "Ziruva Apex 4.7 · high")) << PickersScreen(*t);
    ASSERT_TRUE(PickersGone(*t, "Select model:")) << PickersScreen(*t);

    ASSERT_TRUE(TypeLine(*t, "after-the-switch"));
    ASSERT_TRUE(PollUntil([&] { return !PickersRequestWith(h, "after-the-switch").empty(); }));
    const std::string body = PickersRequestWith(h, "after-the-switch");
    EXPECT_NE(body.find(R"("model":"ziruva-apex-4-7")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("effort":"high")"), std::string::npos) << body;
    ASSERT_TRUE(PickersShows(*t, "Hello there!")) << PickersScreen(*t);
  }
  EXPECT_EQ(Slurp(h.home() + "/.zedod/model"), "anthropic/ziruva-apex-4.7");
  EXPECT_NE(Slurp(h.home() + "/.zedod/thinking_efforts.json")
                .find(R"("anthropic/ziruva-apex-4.7":"high")"),
            std::string::npos);

  // The next start opens with both.
  auto t = PickersTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(PickersShows(*t, "> ")) << PickersScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "second-start"));
  ASSERT_TRUE(PollUntil([&] { return !PickersRequestWith(h, "second-start").empty(); }));
  const std::string body = PickersRequestWith(h, "second-start");
  EXPECT_NE(body.find(R"("model":"ziruva-apex-4-7")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("effort":"high")"), std::string::npos) << body;
}

TEST(InteractivePickersE2E, ChineseScreensOfTheModelPickerAndTheHooksPanel) {
  Harness h;
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [)"
      << R"({"type": "command", "command": "echo 检查 \u001b[2J\nsecond line"}]}],)"
      << R"( "Stop": [{"hooks": [{"type": "prompt", "prompt": "总结这一轮的工作内容并确认所有测试都已经通过了"}]}]}})";
  auto t = PickersTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(PickersShows(*t, "> ")) << PickersScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/language"));
  ASSERT_TRUE(PickersShows(*t, "English")) << PickersScreen(*t);
  ASSERT_TRUE(t->SendBytes(kPickersDown).has_value());
  ASSERT_TRUE(PickersShows(*t, "› 简体中文")) << PickersScreen(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(PickersShows(*t, "简体中文")) << PickersScreen(*t);
  ASSERT_TRUE(PickersGone(*t, "English")) << PickersScreen(*t);
  EXPECT_EQ(Slurp(h.home() + "/.zedod/language"), "zh") << PickersScreen(*t);

  const struct {
    const char* command;
    const char* shows;   // a row of the panel, once drawn
    const char* footer;  // the panel's last words, once drawn
    const char* closed;  // the line its closing leaves
    const char* name;
  } panels[] = {
      {"/models", "› Auto (1M)", "Esc 取消", "模型面板已关闭", "pickers_models_zh"},
      {"/hooks", "PreToolUse Bash", "esc：关闭", "Hooks panel closed.", "pickers_hooks_zh"}};
  for (const auto& p : panels) {
    SCOPED_TRACE(p.command);
    ASSERT_TRUE(TypeLine(*t, p.command));
    ASSERT_TRUE(PickersShows(*t, p.shows)) << PickersScreen(*t);
    ASSERT_TRUE(PickersShows(*t, p.footer)) << PickersScreen(*t);
    ExpectGolden(std::string(p.name) + "_80x24.screen", PickersPanelRows(PickersScreen(*t)));
    // Narrowed while open: the frame is drawn again for 20 columns.
    ASSERT_TRUE(t->Resize(10, 20).has_value());
    const std::string small = PickersSettled(*t, [&p](const std::string& s) {
      return s.find(p.footer) != std::string::npos &&
             s.find("─────────────────────") == std::string::npos;
    });
    ExpectGolden(std::string(p.name) + "_20x10.screen", PickersPanelRows(small));
    ASSERT_TRUE(t->Resize(24, 80).has_value());
    ASSERT_TRUE(PickersShows(*t, p.shows)) << PickersScreen(*t);
    ASSERT_TRUE(t->SendBytes(kPickersEsc).has_value());
    ASSERT_TRUE(PickersShows(*t, p.closed)) << PickersScreen(*t);
    ASSERT_TRUE(PickersGone(*t, p.footer)) << PickersScreen(*t);
  }
}

// A command hook before each Bash call that appends a line to a file.
void PickersHookSettings(const Harness& h, const std::string& marker) {
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [)"
      << R"({"type": "command", "command": "echo ran >> )" << marker << R"("}]}]}})";
}

size_t PickersLines(const std::string& path) { return CountOf(Slurp(path), "ran\n"); }

// A local marketplace "mkt" with the plugin alpha, which brings a Stop hook.
std::string PickersMarketplace(const Harness& h) {
  const std::string folder = h.home() + "/mkt";
  auto put = [](const std::string& path, std::string_view text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  };
  put(folder + "/.zedod-plugin/marketplace.json",
      R"({"name":"mkt","plugins":[{"name":"alpha","source":"./p/alpha"}]})");
  put(folder + "/p/alpha/.zedod-plugin/plugin.json",
      R"({"name":"alpha","version":"1.0.0","description":"A","author":{"name":"A"}})");
  put(folder + "/p/alpha/hooks/hooks.json",
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo from-alpha"}]}]}})");
  return folder;
}

TEST(InteractivePickersE2E, HooksListsTheSettingsAndThePluginsHandlersByScope) {
  Harness h;
  PickersHookSettings(h, h.project() + "/unused.txt");
  const RunResult added =
      h.Run({.args = {"plugin", "marketplace", "add", PickersMarketplace(h)}, .anthropic = false});
  ASSERT_EQ(added.status, 0) << added.err;
  const RunResult installed =
      h.Run({.args = {"plugin", "install", "alpha@mkt"}, .anthropic = false});
  ASSERT_EQ(installed.status, 0) << installed.err;
  auto t = PickersTmux(h, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(PickersShows(*t, "> ")) << PickersScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/hooks"));
  ASSERT_TRUE(PickersShows(*t, "Hooks (2)")) << PickersScreen(*t);
  const std::string screen = PickersScreen(*t);
  EXPECT_NE(screen.find("  › [on] PreToolUse Bash command — echo ran >> "), std::string::npos)
      << screen;
  // The plugin's handler under a heading of its own that names the plugin.
  EXPECT_NE(
      screen.find("\n\n  base  (plugin: alpha@mkt)\n    [on] Stop * command — echo from-alpha"),
      std::string::npos)
      << screen;
}

TEST(InteractivePickersE2E, AHookSwitchedOffIsSkippedUntilSwitchedOn) {
  Harness h;
  const std::string marker = h.project() + "/hook-ran.txt";
  PickersHookSettings(h, marker);
  h.gateway().SetHandler([](const RecordedRequest& r) {
    // Each prompt "call-N" asks for one Bash call; its result ends the turn.
    const size_t at = r.body.rfind("call-");
    if (at != std::string::npos && r.body.find("tool_result", at) == std::string::npos) {
      return Response::Sse(ToolUseStream("Bash", R"({"command":"true"})"), 0);
    }
    return Response::Sse(TextStream(), 0);
  });
  auto t = PickersTmux(h, {"--dangerously-skip-permissions"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(PickersShows(*t, "> ")) << PickersScreen(*t);
  // The number of hook runs after each turn, with the hook on, off, on.
  const struct {
    bool toggle_before;
    size_t runs;
  } turns[] = {{false, 1}, {true, 1}, {true, 2}};
  int n = 0;
  for (const auto& turn : turns) {
    ++n;
    SCOPED_TRACE(n);
    if (turn.toggle_before) {
      ASSERT_TRUE(TypeLine(*t, "/hooks"));
      const char* was = n == 2 ? "[on] PreToolUse Bash" : "[off] PreToolUse Bash";
      const char* now = n == 2 ? "[off] PreToolUse Bash" : "[on] PreToolUse Bash";
      ASSERT_TRUE(PickersShows(*t, was)) << PickersScreen(*t);
      ASSERT_TRUE(t->SendBytes(" ").has_value());
      ASSERT_TRUE(PickersShows(*t, now)) << PickersScreen(*t);
      ASSERT_TRUE(t->SendBytes(kPickersEsc).has_value());
      ASSERT_TRUE(PickersShows(*t, "Hooks panel closed.")) << PickersScreen(*t);
      ASSERT_TRUE(PickersGone(*t, now)) << PickersScreen(*t);
    }
    const std::string prompt = "call-" + std::to_string(n);
    ASSERT_TRUE(TypeLine(*t, prompt));
    // The turn ends with the model's answer to the tool's result.
    ASSERT_TRUE(PollUntil([&] {
      size_t answered = 0;
      for (const RecordedRequest& r : h.gateway().Requests()) {
        if (r.body.find(prompt) != std::string::npos &&
            r.body.find("tool_result") != std::string::npos) {
          ++answered;
        }
      }
      return answered > 0;
    })) << PickersScreen(*t);
    ASSERT_TRUE(PickersShows(*t, "Hello there!")) << PickersScreen(*t);
    ASSERT_TRUE(WaitIdle(*t)) << PickersScreen(*t);
    EXPECT_EQ(PickersLines(marker), turn.runs);
  }
}

TEST(InteractivePickersE2E, SkillsOpensABodyAndMemoryHandsTheFileToTheEditor) {
  Harness h;
  fs::create_directories(h.home() + "/.zedod/skills/deploy");
  std::string body = "---\nname: deploy\ndescription: Ships the build to staging\n---\n";
  for (int i = 1; i <= 40; ++i) body += "step " + std::to_string(i) + "\n";
  std::ofstream(h.home() + "/.zedod/skills/deploy/SKILL.md") << body;
  // An editor that notes its arguments and whether the terminal was handed
  // back to it (line editing on).
  const std::string rec = h.home() + "/editor-args";
  const std::string editor = h.home() + "/fake-editor";
  std::ofstream(editor) << "#!/bin/sh\nprintf '%s|' \"$@\" > " << rec
                        << ".tmp\nstty -a < /dev/tty | grep -o -- '-\\?icanon' >> " << rec
                        << ".tmp\nmv " << rec << ".tmp " << rec << "\n";
  fs::permissions(editor, fs::perms::owner_all);
  auto t = PickersTmux(h, {}, {"VISUAL=", "EDITOR=" + editor + "   --wait "});
  ASSERT_TRUE(t);
  ASSERT_TRUE(PickersShows(*t, "> ")) << PickersScreen(*t);

  ASSERT_TRUE(TypeLine(*t, "/skills"));
  ASSERT_TRUE(PickersShows(*t, "› deploy · ~6 description tokens")) << PickersScreen(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(PickersShows(*t, "deploy — Ships the build to staging")) << PickersScreen(*t);
  ASSERT_TRUE(PickersShows(*t, "more lines, ↓ to scroll")) << PickersScreen(*t);
  ASSERT_TRUE(t->SendBytes("\x1b[6~").has_value());  // Page Down
  ASSERT_TRUE(PickersShows(*t, "  step 11")) << PickersScreen(*t);
  ASSERT_TRUE(PickersShows(*t, "↑↓ scroll)")) << PickersScreen(*t);
  ASSERT_TRUE(t->SendBytes(kPickersEsc).has_value());
  ASSERT_TRUE(PickersShows(*t, "Enter details")) << PickersScreen(*t);
  ASSERT_TRUE(t->SendBytes(kPickersEsc).has_value());
  ASSERT_TRUE(PickersShows(*t, "Skills panel dismissed")) << PickersScreen(*t);

  // Enter shows the missing file as "(empty)"; "e" opens it.
  ASSERT_TRUE(TypeLine(*t, "/memory"));
  ASSERT_TRUE(PickersShows(*t, "› Project Memory")) << PickersScreen(*t);
  ASSERT_TRUE(t->SendBytes("\r").has_value());
  ASSERT_TRUE(PickersShows(*t, "(empty)")) << PickersScreen(*t);
  ASSERT_TRUE(TypeLine(*t, "/memory"));
  ASSERT_TRUE(PickersShows(*t, "› Project Memory")) << PickersScreen(*t);
  ASSERT_TRUE(t->SendBytes("e").has_value());
  ASSERT_TRUE(PollUntil([&] { return fs::exists(rec); }));
  const std::string args = Slurp(rec);
  EXPECT_TRUE(args.starts_with("--wait|/")) << args;
  EXPECT_TRUE(args.ends_with("/memory/MEMORY.md|icanon\n")) << args;
  ASSERT_TRUE(PickersShows(*t, "in editor")) << PickersScreen(*t);
  ASSERT_TRUE(PickersShows(*t, "> ")) << PickersScreen(*t);
}

}  // namespace
}  // namespace zedod::e2e
