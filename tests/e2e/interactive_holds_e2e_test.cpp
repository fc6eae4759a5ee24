// What the interactive session keeps hold of, the real zedod in a
// pseudo-terminal against the loopback gateway: keys typed before its first
// frame land in the input box; with --anthropic only the models the user's
// endpoint serves are used and offered, and a 404 is not retried (through
// the account's gateway every vendor stays on offer); the /mcp detail view
// keeps its server while another process rewrites the settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "harness.h"
#include "stdio_mcp_server.h"
#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using fakegateway::RecordedRequest;
using fakegateway::Response;
using testkit::PtyTerminal;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string HoldsScreen(const PtyTerminal& t) {
  std::string out;
  for (const std::string& line : t.term().ScreenLines()) out += line + "\n";
  return out;
}

// How many model requests carry `needle`.
size_t HoldsRequestsWith(Harness& h, std::string_view needle) {
  size_t n = 0;
  for (const auto& r : h.gateway().Requests()) n += r.body.find(needle) != std::string::npos;
  return n;
}

// Keys typed as zedod starts, before its first frame (written here before
// anything was read from it, so they wait in the terminal while it asks the
// terminal about its colours): they land in the input box, in order, with
// the keys typed later after them (before, they were lost).
TEST(InteractiveHoldsE2E, KeysTypedBeforeTheFirstFrameAreKept) {
  Harness h;
  h.gateway().SetHandler([](const RecordedRequest&) { return Response::Sse(TextStream(), 0); });
  auto t = StartInTerminal(h, {.rows = 24, .cols = 80});
  ASSERT_TRUE(t);
  t->Write("ab\x1b[D\xc3\xa9");  // a, b, Left, é
  ASSERT_TRUE(ScreenShows(*t,
                          "> a\xc3\xa9"
                          "b"))
      << TerminalText(*t);
  t->Write("\x1b[C later");
  ASSERT_TRUE(ScreenShows(*t,
                          "> a\xc3\xa9"
                          "b later"))
      << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  EXPECT_GE(HoldsRequestsWith(h, "a\\u00e9b later") + HoldsRequestsWith(h,
                                                                        "a\xc3\xa9"
                                                                        "b later"),
            1u);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// With --anthropic every call goes to the user's Anthropic endpoint: a
// stored model of another vendor gives way at start to one it serves, with a
// line saying so (before, "openai/gpt-5.5" went to the endpoint and each turn
// failed); /models offers only what it serves; a 404 for a model it does not
// know ends the turn at once, unretried.
TEST(InteractiveHoldsE2E, DirectModeOffersOnlyTheModelsItsEndpointServes) {
  Harness h;
  fs::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/model") << "openai/gpt-5.5";
  h.gateway().SetHandler([](const RecordedRequest& r) {
    if (r.body.find("missing-model") != std::string::npos) {
      return Response::Error(
          404, R"({"type":"error","error":{"type":"not_found_error","message":"model: x"}})");
    }
    return Response::Sse(TextStream(), 0);
  });
  auto t = StartInTerminal(h, {.rows = 40, .cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  EXPECT_TRUE(
      t->WaitForText("Model GPT-5.5 is not served by your Anthropic endpoint; using Auto (1M)"))
      << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "Auto (1M)")) << TerminalText(*t);
  // Named in the notice alone, not in the status bar.
  EXPECT_EQ(CountOf(TerminalText(*t), "GPT-5.5"), 1u) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "direct-call"));
  ASSERT_TRUE(t->WaitForText("Hello there!")) << TerminalText(*t);
  ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
  for (const auto& r : h.gateway().Requests()) {
    if (r.body.find("direct-call") == std::string::npos) continue;
    EXPECT_NE(r.body.find(R"("model":"ziruva-apex-4-8")"), std::string::npos) << r.body;
  }
  // The stored choice stays for runs through the gateway.
  EXPECT_EQ(Slurp(h.home() + "/.zedod/model"), "openai/gpt-5.5");

  ASSERT_TRUE(TypeLine(*t, "/models"));
  ASSERT_TRUE(ScreenShows(*t, "Ziruva Meridian 4.6")) << TerminalText(*t);
  const std::string screen = HoldsScreen(*t);
  ASSERT_NE(screen.find("Select model:"), std::string::npos) << screen;
  const std::string picker = screen.substr(screen.find("Select model:"));
  for (const char* other : {"GPT-5.5", "Gemini", "DeepSeek", "GLM", "Qwen", "MiniMax", "Kimi"}) {
    EXPECT_EQ(picker.find(other), std::string::npos) << other << "\n" << picker;
  }
  t->Write("\x1b");
  ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);

  ASSERT_TRUE(TypeLine(*t, "missing-model"));
  ASSERT_TRUE(t->WaitForText("404")) << TerminalText(*t);
  ASSERT_TRUE(WaitIdle(*t)) << TerminalText(*t);
  EXPECT_EQ(HoldsRequestsWith(h, "missing-model"), 1u);
  EXPECT_EQ(TerminalText(*t).find("retrying"), std::string::npos) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// Through the account's gateway every vendor is served: the picker offers
// them all.
TEST(InteractiveHoldsE2E, TheGatewayPickerOffersEveryVendor) {
  Harness h;
  StoreLogin(h);
  h.gateway().SetHandler(AccountAPI([](const RecordedRequest& r) {
    if (r.path.starts_with("/code/api/v1/messages")) return Response::Sse(TextStream(), 0);
    return Response::Error(404, "no");
  }));
  auto t = StartInTerminal(h, {.rows = 40, .cols = 100, .anthropic = false});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Solo")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/models")) << TerminalText(*t);
  for (const char* model : {"Ziruva Apex 4.8", "GPT-5.5", "Gemini 3.5 Flash"}) {
    EXPECT_TRUE(ScreenShows(*t, model)) << model << "\n" << TerminalText(*t);
  }
  t->Write("\x1b");
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// Another process rewrites the settings while a server's details are open:
// the view keeps its server, and its action acts on that server (before,
// the view turned into another server's at the same row, and Enter undid
// the other process's edit). The reload is known to have landed once the
// server it disables has been stopped.
TEST(InteractiveHoldsE2E, TheMcpDetailViewKeepsItsServerAcrossAReload) {
  Harness h;
  const std::string dir = fs::path(h.home()).parent_path();
  const std::string script = WriteStdioMcpServer(
      dir + "/one-tool.js", "one", "[{name: 'probe', inputSchema: {type: 'object'}}]");
  fs::create_directories(h.home() + "/.zedod");
  const std::string user = h.home() + "/.zedod/settings.json";
  nlohmann::json servers = nlohmann::json::object();
  for (const std::string name : {"beta", "delta", "gamma"}) {
    // The shell hands its process to node: the pid file names the server.
    servers[name] = {
        {"command", "sh"},
        {"args", {"-c", "echo $$ > '" + dir + "/" + name + ".pid'; exec node '" + script + "'"}}};
  }
  std::ofstream(user) << nlohmann::json{{"mcpServers", servers}}.dump();
  auto t = StartInTerminal(h, {.rows = 24, .cols = 80});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  for (const char* row : {"beta  ● connected", "delta  ● connected", "gamma  ● connected"}) {
    ASSERT_TRUE(ScreenShows(*t, row)) << row << "\n" << HoldsScreen(*t);
  }
  // gamma is the last row: two steps down from the first.
  ASSERT_TRUE(ScreenShows(*t, "› beta")) << HoldsScreen(*t);
  t->Write("\x1b[B");
  ASSERT_TRUE(ScreenShows(*t, "› delta")) << HoldsScreen(*t);
  t->Write("\x1b[B");
  ASSERT_TRUE(ScreenShows(*t, "› gamma")) << HoldsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "gamma MCP Server")) << HoldsScreen(*t);
  const pid_t beta = std::stoi(Slurp(dir + "/beta.pid"));
  std::ofstream(user + ".tmp")
      << nlohmann::json{{"mcpServers", servers}, {"disabledMcpServers", {"beta"}}}.dump();
  fs::rename(user + ".tmp", user);
  ASSERT_TRUE(
      t->WaitFor([&](const testkit::VirtualTerminal&) { return ::kill(beta, 0) != 0; }, 60s))
      << HoldsScreen(*t);
  // A frame drawn after the reload: still gamma's.
  t->Write("\x1b[A");
  ASSERT_TRUE(ScreenShows(*t, "› 1. Disable")) << HoldsScreen(*t);
  EXPECT_NE(HoldsScreen(*t).find("gamma MCP Server"), std::string::npos) << HoldsScreen(*t);
  t->Write("\r");
  ASSERT_TRUE(t->WaitForText("(gamma disabled)")) << HoldsScreen(*t);
  const nlohmann::json settings = nlohmann::json::parse(Slurp(user));
  EXPECT_EQ(settings["disabledMcpServers"], nlohmann::json({"beta", "gamma"})) << settings.dump();
  ASSERT_TRUE(ScreenShows(*t, "beta  ● disabled")) << HoldsScreen(*t);
  t->Write("\x1b");
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
