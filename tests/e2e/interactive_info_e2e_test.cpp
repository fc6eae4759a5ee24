// The information and account commands of the real zedod in a
// pseudo-terminal: /status, /help and /agents against golden texts,
// /sandbox exclude writing the project's local settings, /mcp and the
// start-up notice naming a server that failed, and /login through a browser
// stand-in that a loopback identity provider refuses or signs in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "golden.h"
#include "terminal_run.h"
#include "testkit/loopback.h"

namespace zedod::e2e {
namespace {

using fakegateway::Response;
using testkit::PtyTerminal;

// The lines from the first holding `from` to the next holding `to`, both
// included, trailing blanks dropped; the project folder and the session id
// masked.
std::string InfoBlock(const PtyTerminal& t, const std::string& from, const std::string& to,
                      const std::string& project) {
  std::vector<std::string> lines = t.term().AllLines();
  size_t start = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(from) != std::string::npos) {
      start = i;
      break;
    }
  }
  std::string out;
  for (size_t i = start; i < lines.size(); ++i) {
    std::string line = lines[i];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    for (size_t at; (at = line.find(project)) != std::string::npos;) {
      line.replace(at, project.size(), "<project>");
    }
    line = std::regex_replace(line, std::regex("Session: [0-9a-zA-Z-]+"), "Session: <id>");
    out += line + "\n";
    if (i > start && lines[i].find(to) != std::string::npos) break;
  }
  return out;
}

// The account path, where traces are exported: the OTel line shows.
TEST(InteractiveInfoE2E, StatusHelpAndAgentsGolden) {
  Harness h;
  h.gateway().SetHandler(AccountAPI(
      [](const fakegateway::RecordedRequest&) { return Response::Sse(TextStream(), 0); }));
  StoreLogin(h);
  std::filesystem::create_directories(h.project() + "/.zedod/agents");
  std::ofstream(h.project() + "/.zedod/agents/rev.md")
      << "---\nname: rev\ndescription: Reviews diffs\nmodel: opus\ntools: Read, Grep\n---\nBe "
         "brief.\n";
  auto t = StartInTerminal(h, {.rows = 40,
                               .cols = 120,
                               .env = {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9/otel"},
                                       {"ZEDOD_OTEL_CAPTURE_CONTENT", "false"}},
                               .anthropic = false});
  ASSERT_TRUE(t);
  // The folder's own agents need its trust.
  ASSERT_TRUE(t->WaitForText("Trust this folder? [y/N]")) << TerminalText(*t);
  t->Write("y\r");
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);

  ASSERT_TRUE(TypeLine(*t, "/status"));
  ASSERT_TRUE(t->WaitForText("Credits:")) << TerminalText(*t);
  ExpectGolden("info_status_120x40.txt", InfoBlock(*t, "Version:", "Context:", h.project()));

  ASSERT_TRUE(TypeLine(*t, "/help"));
  ASSERT_TRUE(t->WaitForText("/help  — ")) << TerminalText(*t);
  const std::string help = InfoBlock(*t, "Commands", "/help  — ", h.project());
  ExpectGolden("info_help_120x40.txt", help);
  EXPECT_EQ(CountOf(help, "  — "), 27u) << help;

  ASSERT_TRUE(TypeLine(*t, "/agents"));
  ASSERT_TRUE(t->WaitForText("Reviews diffs")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("opus")) << TerminalText(*t);
  ExpectGolden("info_agents_120x40.txt", InfoBlock(*t, "Sub-agents", "opus", h.project()));
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// A release build installed through npm asks the registry once at start and
// shows the command that updates it.
TEST(InteractiveInfoE2E, TheReleaseCheckRunsOnceAtStart) {
  Harness h;
  const std::string tags = "/npm/-/package/@zadov-oza/zedod-code/dist-tags";
  h.gateway().SetHandler([tags](const fakegateway::RecordedRequest& r) {
    if (r.path == tags) return Response::Json(R"({"latest":"9.9.9","next":"10.0.0-rc1"})");
    return Response::Sse(TextStream(), 0);
  });
  auto t = StartInTerminal(
      h, {.cols = 120, .env = {{"ZEDOD_UPDATE_REGISTRY_URL", h.gateway().BaseUrl() + "/npm"}}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "9.9.9 available, run: npm update -g @zadov-oza/zedod-code"))
      << TerminalText(*t);
  size_t checks = 0;
  for (const auto& r : h.gateway().Requests()) checks += r.path == tags;
  EXPECT_EQ(checks, 1u);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveInfoE2E, SandboxExcludeWritesTheLocalSettings) {
  Harness h;
  const std::string local = h.project() + "/.zedod/settings.local.json";
  std::filesystem::create_directories(h.project() + "/.zedod");
  std::ofstream(local) << R"({"model":"keep"})";
  auto t = StartInTerminal(h, {.cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/sandbox exclude \"npm test\""));
  ASSERT_TRUE(t->WaitForText("Added \"npm test\" to excluded commands.")) << TerminalText(*t);
  const std::string written = Slurp(local);
  EXPECT_NE(written.find("\"model\": \"keep\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"npm test\""), std::string::npos) << written;
  ASSERT_TRUE(TypeLine(*t, "/sandbox exclude 'npm test'"));
  ASSERT_TRUE(t->WaitForText("\"npm test\" is already in excluded commands.")) << TerminalText(*t);
  EXPECT_EQ(Slurp(local), written);
  ASSERT_TRUE(TypeLine(*t, "/sandbox excluded x"));
  ASSERT_TRUE(t->WaitForText("Unknown /sandbox subcommand: excluded x")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(InteractiveInfoE2E, AFailedServerIsNamedAtStartAndListed) {
  Harness h;
  std::filesystem::create_directories(h.home() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"mcpServers":{"bad":{"command":"/nonexistent/mcp-server"}}})";
  auto t = StartInTerminal(h, {.cols = 100});
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->WaitForText("1 MCP server(s) skipped at startup:")) << TerminalText(*t);
  ASSERT_TRUE(t->WaitForText("  - bad: ")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/mcp"));
  ASSERT_TRUE(t->WaitForText("bad  ● failed")) << TerminalText(*t);
  t->Write("\x1b");  // the MCP panel closes
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

// The dev backend's identity provider, on a free port the test build reads
// from ZEDOD_DEV_IDENTITY_URL: authorize sends the browser back to the
// callback (on the free port named in ZEDOD_LOGIN_CALLBACK_PORT) with a code,
// or with a refusal.
class InfoIdentityProvider {
 public:
  InfoIdentityProvider(bool refuse, int callback_port) : gw_(fakegateway::GatewayOptions{}) {
    gw_.SetHandler([refuse, callback_port](const fakegateway::RecordedRequest& r) {
      const std::string state = std::regex_replace(r.target, std::regex(".*[?&]state=([^&]*).*"),
                                                   "$1", std::regex_constants::format_first_only);
      if (r.path == "/authorize") {
        const std::string back =
            refuse ? "error=access_denied&error_description=no&state=" : "code=c0de&state=";
        return Response{.status = 302}.Header(
            "Location", "http://localhost:" + std::to_string(callback_port) + "/?" + back + state);
      }
      if (r.path == "/oauth/token") {
        return Response::Json(
            R"({"access_token":"access-new","refresh_token":"refresh-new","expires_in":3600,"token_type":"Bearer"})");
      }
      return Response::Error(404, "no");
    });
  }
  std::string Url() const { return "http://localhost:" + std::to_string(gw_.Port()); }

 private:
  fakegateway::FakeGateway gw_;
};

TEST(InteractiveInfoE2E, LoginKeepsTheStoredLoginUntilANewOneSucceeds) {
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "signed in");
    Harness h;
    h.gateway().SetHandler(AccountAPI(
        [](const fakegateway::RecordedRequest&) { return Response::Sse(TextStream(), 0); }));
    StoreLogin(h);
    const int callback_port = testkit::FreeLoopbackPort();
    InfoIdentityProvider idp(refuse, callback_port);
    // The browser stand-in follows the authorize URL and its redirect.
    const std::string bin = h.home() + "/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin + "/xdg-open")
        << "#!/usr/bin/env python3\nimport sys, urllib.request\n"
           "try:\n    urllib.request.urlopen(sys.argv[1], timeout=20).read()\n"
           "except Exception:\n    pass\n";
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    auto t =
        StartInTerminal(h, {.cols = 100,
                            .env = {{"PATH", bin + ":" + std::string(std::getenv("PATH"))},
                                    {"ZEDOD_DEV_IDENTITY_URL", idp.Url()},
                                    {"ZEDOD_LOGIN_CALLBACK_PORT", std::to_string(callback_port)}},
                            .anthropic = false});
    ASSERT_TRUE(t);
    ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
    ASSERT_TRUE(TypeLine(*t, "/login"));
    ASSERT_TRUE(t->WaitForText("Opening browser for login...")) << TerminalText(*t);
    const std::string token_path = h.home() + "/.zedod/auth-dev.json";
    if (refuse) {
      ASSERT_TRUE(t->WaitForText("Login failed: ")) << TerminalText(*t);
      EXPECT_NE(Slurp(token_path).find("access-e2e"), std::string::npos);
    } else {
      ASSERT_TRUE(t->WaitForText("Login successful! (Ada (ada@example.com))")) << TerminalText(*t);
      EXPECT_NE(Slurp(token_path).find("access-new"), std::string::npos);
      // The workspace choice follows; Esc leaves it.
      t->Write("\x1b");
    }
    t->Write("\x03\x03");
    EXPECT_TRUE(t->WaitExit().has_value());
  }
}

}  // namespace
}  // namespace zedod::e2e
