// What a plugin reload of the real zedod applies, in tmux against the
// loopback gateway: a plugin disabled in the plugin manager or by another
// process stops running its PreToolUse hook; a hook written to the user's
// settings mid-session runs after the automatic reload, and one more after
// /reload-plugins, whose report counts them; an MCP server added with
// `zedod mcp add` mid-session is counted by /reload-plugins and its tools
// are offered in the next request; a plugin's sub-agent is offered once the
// plugin is installed from another process, and no longer once disabled;
// plugins named with --plugin-dir stay through every refresh.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "terminal_run.h"
#include "testkit/mcp_everything.h"
#include "testkit/tmux.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;
using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::Tmux;
using namespace std::chrono_literals;

void ReloadPut(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The whole pane, scrollback included.
std::string ReloadPane(Tmux& t) { return t.Capture().value_or(""); }

bool ReloadShows(Tmux& t, std::string_view text) {
  return PollUntil([&] { return ReloadPane(t).find(text) != std::string::npos; });
}

// A PreToolUse group on Bash whose hook appends `tag` to `marker`.
std::string ReloadMarkerHook(const std::string& marker, std::string_view tag = "ran") {
  return R"({"matcher":"Bash","hooks":[{"type":"command","command":"echo )" + std::string(tag) +
         " >> " + marker + R"("}]})";
}

// Each prompt "call-N" asks for one Bash call; its result ends the turn
// with the text stream's answer.
void ReloadGateway(Harness& h) {
  h.gateway().SetHandler([](const RecordedRequest& r) {
    const size_t at = r.body.rfind("call-");
    if (at != std::string::npos && r.body.find("tool_result", at) == std::string::npos) {
      return Response::Sse(ToolUseStream("Bash", R"({"command":"true"})"), 0);
    }
    return Response::Sse(TextStream(), 0);
  });
}

// Runs the turn "call-N" and waits for the model's answer to the Bash result.
bool ReloadTurn(Harness& h, Tmux& t, int n) {
  const std::string prompt = "call-" + std::to_string(n);
  if (!TypeLine(t, prompt)) return false;
  return PollUntil([&] {
           for (const RecordedRequest& r : h.gateway().Requests()) {
             const size_t at = r.body.find(prompt);
             if (at != std::string::npos && r.body.find("tool_result", at) != std::string::npos) {
               return true;
             }
           }
           return false;
         }) &&
         PollUntil([&] { return CountOf(ReloadPane(t), "Hello there!") >= size_t(n); });
}

TEST(InteractiveReloadE2E, ADisabledPluginsHookNoLongerRuns) {
  // The plugin is switched off in the manager, or by another process.
  for (const bool in_manager : {true, false}) {
    SCOPED_TRACE(in_manager ? "plugin manager" : "zedod plugin disable");
    Harness h;
    const std::string marker = h.project() + "/hook-ran.txt";
    const std::string folder = h.home() + "/mkt";
    ReloadPut(folder + "/.zedod-plugin/marketplace.json",
              R"({"name":"mkt","plugins":[{"name":"alpha","source":"./p/alpha"}]})");
    ReloadPut(folder + "/p/alpha/.zedod-plugin/plugin.json",
              R"({"name":"alpha","version":"1.0.0","description":"A","author":{"name":"A"}})");
    ReloadPut(folder + "/p/alpha/hooks/hooks.json",
              R"({"hooks":{"PreToolUse":[)" + ReloadMarkerHook(marker) + "]}}");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"plugin", "marketplace", "add", folder},
          std::vector<std::string>{"plugin", "install", "alpha@mkt"}}) {
      const RunResult r = h.Run({.args = args, .anthropic = false});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ReloadGateway(h);
    auto t = StartZedodInTmux(h, {.args = {"--dangerously-skip-permissions"}, .cols = 160});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ReloadShows(*t, "> ")) << ReloadPane(*t);
    ASSERT_TRUE(ReloadTurn(h, *t, 1)) << ReloadPane(*t);
    EXPECT_EQ(CountOf(Slurp(marker), "ran\n"), 1u);

    if (in_manager) {
      ASSERT_TRUE(TypeLine(*t, "/plugin disable alpha@mkt"));
      ASSERT_TRUE(ReloadShows(*t, "Disable")) << ReloadPane(*t);
      ASSERT_TRUE(t->SendBytes("\x1b[B").has_value());  // past "View components"
      ASSERT_TRUE(t->SendBytes("\r").has_value());
    } else {
      const RunResult r = h.Run({.args = {"plugin", "disable", "alpha@mkt"}, .anthropic = false});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_TRUE(ReloadShows(*t, "Plugins auto-reloaded: -1 plugin · -1 hook")) << ReloadPane(*t);
    if (in_manager) {
      // The manager stays open on its list; Esc leaves it.
      ASSERT_TRUE(ReloadShows(*t, "Disabled alpha@mkt.")) << ReloadPane(*t);
      ASSERT_TRUE(t->SendBytes("\x1b").has_value());
      ASSERT_TRUE(PollUntil([&] {
        return t->CaptureScreen().value_or("Enter=details").find("Enter=details") ==
               std::string::npos;
      })) << ReloadPane(*t);
    }
    ASSERT_TRUE(ReloadTurn(h, *t, 2)) << ReloadPane(*t);
    EXPECT_EQ(CountOf(Slurp(marker), "ran\n"), 1u) << ReloadPane(*t);
  }
}

TEST(InteractiveReloadE2E, HooksWrittenToTheSettingsRunAfterAReload) {
  Harness h;
  const std::string marker = h.project() + "/hook-ran.txt";
  const std::string settings = h.home() + "/.zedod/settings.json";
  ReloadPut(settings, "{}");
  ReloadGateway(h);
  auto t = StartZedodInTmux(h, {.args = {"--dangerously-skip-permissions"}, .cols = 160});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ReloadShows(*t, "> ")) << ReloadPane(*t);
  ASSERT_TRUE(ReloadTurn(h, *t, 1)) << ReloadPane(*t);
  EXPECT_FALSE(fs::exists(marker));

  // The watcher sees the new hook and the reload applies it.
  ReloadPut(settings, R"({"hooks":{"PreToolUse":[)" + ReloadMarkerHook(marker) + "]}}");
  ASSERT_TRUE(ReloadShows(*t, "Plugins auto-reloaded: +1 hook")) << ReloadPane(*t);
  ASSERT_TRUE(ReloadTurn(h, *t, 2)) << ReloadPane(*t);
  EXPECT_EQ(Slurp(marker), "ran\n");

  // A second hook, then /reload-plugins: its report counts both, both run.
  ReloadPut(settings, R"({"hooks":{"PreToolUse":[)" + ReloadMarkerHook(marker) + "," +
                          ReloadMarkerHook(marker, "too") + "]}}");
  ASSERT_TRUE(TypeLine(*t, "/reload-plugins"));
  ASSERT_TRUE(ReloadShows(*t, "2 hooks")) << ReloadPane(*t);
  ASSERT_TRUE(ReloadTurn(h, *t, 3)) << ReloadPane(*t);
  const std::string ran = Slurp(marker);
  EXPECT_EQ(CountOf(ran, "ran\n"), 2u) << ran;
  EXPECT_EQ(CountOf(ran, "too\n"), 1u) << ran;
}

TEST(InteractiveReloadE2E, AnMcpServerAddedMidSessionIsCountedAndOffered) {
  ASSERT_TRUE(testkit::EverythingInstalled()) << "run scripts/install-deps.sh";
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest&) { return Response::Sse(TextStream(), 0); });
  auto t = StartZedodInTmux(h, {.cols = 160});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ReloadShows(*t, "> ")) << ReloadPane(*t);

  const RunResult added =
      h.Run({.args = {"mcp", "add", "ev", "node", testkit::EverythingScript(), "stdio"},
             .anthropic = false});
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_TRUE(TypeLine(*t, "/reload-plugins"));
  ASSERT_TRUE(ReloadShows(*t, "1 mcp")) << ReloadPane(*t);

  ASSERT_TRUE(TypeLine(*t, "after-reload"));
  ASSERT_TRUE(PollUntil([&] {
    for (const RecordedRequest& r : h.gateway().Requests()) {
      if (r.body.find("after-reload") != std::string::npos &&
          r.body.find("\"mcp__ev__echo\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << ReloadPane(*t);
}

// Whether the last request holding `prompt` was sent, and whether it
// offered `agent` to the model.
std::optional<bool> ReloadOffers(Harness& h, std::string_view prompt, std::string_view agent) {
  std::optional<bool> out;
  for (const RecordedRequest& r : h.gateway().Requests()) {
    if (r.body.find(prompt) != std::string::npos) out = r.body.find(agent) != std::string::npos;
  }
  return out;
}

TEST(InteractiveReloadE2E, APluginsSubAgentsFollowTheReload) {
  Harness h;
  const std::string folder = h.home() + "/mkt";
  ReloadPut(folder + "/.zedod-plugin/marketplace.json",
            R"({"name":"mkt","plugins":[{"name":"beta","source":"./p/beta"}]})");
  ReloadPut(folder + "/p/beta/.zedod-plugin/plugin.json",
            R"({"name":"beta","version":"1.0.0","description":"B","author":{"name":"B"}})");
  ReloadPut(folder + "/p/beta/agents/reviewer.md",
            "---\nname: reviewer\ndescription: Reviews the diff it is given\n---\nYou review.\n");
  const RunResult added =
      h.Run({.args = {"plugin", "marketplace", "add", folder}, .anthropic = false});
  ASSERT_EQ(added.status, 0) << added.err;
  h.gateway().SetHandler([](const RecordedRequest&) { return Response::Sse(TextStream(), 0); });
  auto t = StartZedodInTmux(h, {.cols = 160});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ReloadShows(*t, "> ")) << ReloadPane(*t);
  const std::string agent = "beta:reviewer";

  // Each step: the change from outside, the automatic reload it brings,
  // then a prompt whose request shows what the model is offered.
  struct Step {
    std::vector<std::string> args;
    std::string reload;  // the reload's report
    std::string prompt;
    bool offered;
  };
  const Step steps[] = {
      {{}, "", "before-install", false},
      {{"plugin", "install", "beta@mkt"},
       "Plugins auto-reloaded: +1 plugin",
       "after-install",
       true},
      {{"plugin", "disable", "beta@mkt"},
       "Plugins auto-reloaded: -1 plugin",
       "after-disable",
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.prompt);
    if (!step.args.empty()) {
      const RunResult r = h.Run({.args = step.args, .anthropic = false});
      ASSERT_EQ(r.status, 0) << r.err;
      ASSERT_TRUE(ReloadShows(*t, step.reload)) << ReloadPane(*t);
    }
    ASSERT_TRUE(TypeLine(*t, step.prompt));
    ASSERT_TRUE(PollUntil([&] { return ReloadOffers(h, step.prompt, agent).has_value(); }))
        << ReloadPane(*t);
    EXPECT_EQ(*ReloadOffers(h, step.prompt, agent), step.offered) << ReloadPane(*t);
  }
}

// Plugins named with --plugin-dir stay for the whole session: their command
// still expands after the plugin manager was opened and closed and after
// /reload-plugins, and the failures of such plugins (a hooks file that does
// not parse, a hook event that never fires, a dotfile name refused) are in
// the Errors tab after every refresh and in the log.
TEST(InteractiveReloadE2E, PluginDirPluginsStayThroughEveryRefresh) {
  Harness h;
  const std::string good = h.home() + "/dirs/zq";
  ReloadPut(good + "/.zedod-plugin/plugin.json",
            R"({"name":"zq","version":"1.0.0","requires_dotfiles":[".zqrc","../escape"]})");
  ReloadPut(good + "/commands/zqcheck.md", "---\ndescription: check\n---\nZQ-BODY-MARK\n");
  ReloadPut(good + "/agents/zqagent.md",
            "---\nname: zqagent\ndescription: ZQ-AGENT-MARK\n---\nYou check.\n");
  ReloadPut(good + "/hooks/hooks.json",
            R"({"hooks":{"FileChanged":[{"hooks":[{"type":"command","command":"true"}]}]}})");
  const std::string broken = h.home() + "/dirs/qbroken";
  ReloadPut(broken + "/.zedod-plugin/plugin.json", R"({"name":"qbroken","version":"1.0.0"})");
  ReloadPut(broken + "/hooks/hooks.json", "{\"hooks\": {\"PreToolUse\": [tru");
  h.gateway().SetHandler([](const RecordedRequest&) { return Response::Sse(TextStream(), 0); });

  auto t = StartZedodInTmux(
      h, {.args = {"--plugin-dir", good, "--plugin-dir", broken}, .rows = 40, .cols = 200});
  ASSERT_TRUE(t);
  ASSERT_TRUE(WaitIdle(*t)) << ReloadPane(*t);
  auto expansions = [&] {
    size_t n = 0;
    for (const RecordedRequest& r : h.gateway().Requests()) {
      if (r.body.find(kSuggestionAsk) == std::string::npos &&
          r.body.find("ZQ-BODY-MARK") != std::string::npos) {
        ++n;
      }
    }
    return n;
  };
  // The command expands, and the manager shows the three errors.
  auto check = [&](size_t n, std::string_view after) {
    SCOPED_TRACE(after);
    // The first Enter takes the completion offered, the second sends it.
    ASSERT_TRUE(TypeLine(*t, "/zqcheck"));
    ASSERT_TRUE(t->SendBytes("\r").has_value());
    ASSERT_TRUE(PollUntil([&] { return expansions() == n; })) << ReloadPane(*t);
    ASSERT_TRUE(WaitIdle(*t)) << ReloadPane(*t);
    ASSERT_TRUE(TypeLine(*t, "/plugin"));
    ASSERT_TRUE(ReloadShows(*t, "Errors (3)")) << ReloadPane(*t);
    ASSERT_TRUE(t->SendBytes("\x1b").has_value());
    ASSERT_TRUE(WaitIdle(*t)) << ReloadPane(*t);
  };
  check(1, "start");
  check(2, "the manager opened and closed");
  ASSERT_TRUE(TypeLine(*t, "/reload-plugins"));
  ASSERT_TRUE(ReloadShows(*t, "Reloaded: 1 plugins · ")) << ReloadPane(*t);
  ASSERT_TRUE(ReloadShows(*t, " · 1 agents · 1 hooks · 1 commands · 3 errors")) << ReloadPane(*t);
  check(3, "/reload-plugins");
  // The reloaded sub-agent is still offered to the model.
  const auto requests = h.gateway().Requests();
  EXPECT_NE(requests.back().body.find("ZQ-AGENT-MARK"), std::string::npos);

  const std::string log = Slurp(h.home() + "/.zedod/log/cli.log");
  for (std::string_view text : {"qbroken", "never fires", "requires_dotfiles entry"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

}  // namespace
}  // namespace zedod::e2e
