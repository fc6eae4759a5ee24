// The App's services behind /status, /agents, /mcp and /sandbox exclude,
// over a temporary home and project: the local excluded-command list as a
// file, the MCP scope edits and their write errors, and reconnections of a
// command server that fails and of a remote server whose authorisation
// cannot start.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/tui/app/app_test_support.h"
#include "mcp/manager.h"
#include "testkit/loopback.h"

namespace zedod::cli::tui::app {
namespace {

using testing::AppFixture;

class AppInfoTest : public AppFixture {
 protected:
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Local() { return cwd() + "/.zedod/settings.local.json"; }
};

TEST_F(AppInfoTest, SandboxExcludesEditTheLocalFileOnly) {
  WriteFile(Local(), R"({"model":"keep","sandbox":{"enabled":false,"excludedCommands":["git"]}})");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(app->SandboxExcludeListed("git"));
  EXPECT_FALSE(app->SandboxExcludeListed("Git"));  // exact

  ASSERT_TRUE(app->AddSandboxExclude("npm test").has_value());
  const std::string once = Read(Local());
  ASSERT_TRUE(app->AddSandboxExclude("npm test").has_value());
  EXPECT_EQ(Read(Local()), once);  // the second time writes nothing
  auto j = base::json::Json::parse(once);
  EXPECT_EQ(j["model"], "keep");
  EXPECT_EQ(j["sandbox"]["enabled"], false);
  EXPECT_EQ(j["sandbox"]["excludedCommands"], (base::json::Json{"git", "npm test"}));

  // Listed twice: the first goes.
  ASSERT_TRUE(app->AddSandboxExclude("x").has_value());
  WriteFile(Local(), R"({"sandbox":{"excludedCommands":["x","y","x"]}})");
  auto [removed, st] = app->RemoveSandboxExclude("x");
  EXPECT_TRUE(removed);
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(base::json::Json::parse(Read(Local()))["sandbox"]["excludedCommands"],
            (base::json::Json{"y", "x"}));
  auto [absent, st2] = app->RemoveSandboxExclude("zzz");
  EXPECT_FALSE(absent);
  EXPECT_TRUE(st2.has_value());
  app->Close();
}

TEST_F(AppInfoTest, ABrokenLocalFileIsReportedAndKept) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  using namespace std::string_literals;
  for (const std::string& broken :
       {"{\"sandbox\":"s, "[1,2]"s, "{\"sandbox\":{\"excludedCommands\":\"\0\"}}"s}) {
    WriteFile(Local(), broken);
    EXPECT_FALSE(app->SandboxExcludeListed("git"));
    EXPECT_FALSE(app->AddSandboxExclude("git").has_value()) << broken;
    auto [removed, st] = app->RemoveSandboxExclude("git");
    EXPECT_FALSE(removed);
    EXPECT_FALSE(st.has_value()) << broken;  // not taken for an absent pattern
    EXPECT_EQ(Read(Local()), broken);
  }
  app->Close();
}

TEST_F(AppInfoTest, DisableAndEnableWriteTheScopeAndReportWriteErrors) {
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->DisableMcpServer(""), "empty server name");
  // Listed nowhere: the user scope.
  EXPECT_EQ(app->DisableMcpServer("db"), "");
  const std::string user = home() + "/.zedod/settings.json";
  EXPECT_EQ(base::json::Json::parse(Read(user))["disabledMcpServers"], (base::json::Json{"db"}));
  // Listed in the local scope: changed there.
  WriteFile(Local(), R"({"disabledMcpServers":["web"]})");
  EXPECT_EQ(app->EnableMcpServer("web"), "");
  EXPECT_FALSE(base::json::Json::parse(Read(Local())).contains("disabledMcpServers"));
  EXPECT_EQ(app->EnableMcpServer("db"), "");
  EXPECT_FALSE(base::json::Json::parse(Read(user)).contains("disabledMcpServers"));

  // A settings file that cannot be written: the change did not happen.
  std::filesystem::remove(user);
  std::filesystem::create_directories(user);
  EXPECT_NE(app->DisableMcpServer("db"), "");
  EXPECT_NE(app->EnableMcpServer("db"), "");
  app->Close();
}

TEST_F(AppInfoTest, ReconnectAnswers) {
  {
    auto app = Make(Options());
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->ReconnectMcp("db"), "no MCP manager");
    app->Close();
  }
  WriteFile(home() + "/.zedod/settings.json",
            R"({"mcpServers":{"bad":{"command":"/nonexistent/mcp-server"}}})");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->HasMcpManager());
  EXPECT_EQ(app->ReconnectMcp("other"), "server not found in config");
  const std::string got = app->ReconnectMcp("bad");
  EXPECT_TRUE(got.starts_with("connect failed (status: failed, error: ")) << got;
  EXPECT_GT(got.size(), std::string("connect failed (status: failed, error: )").size()) << got;
  const std::vector<core::McpServerRow> rows = app->McpServers();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "bad");
  EXPECT_EQ(rows[0].status, "failed");
  app->CancelMcpAuth();  // nothing runs: nothing to cancel
  app->Close();
}

// A remote server is authorised in the browser every time, a stored token
// or not; an authorisation that cannot start ends the reconnection, and the
// stored token stays.
TEST_F(AppInfoTest, RemoteServersAlwaysAskTheBrowserFirst) {
  const int port = testkit::FreeLoopbackPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sse";
  WriteFile(home() + "/.zedod/settings.json",
            R"({"mcpServers":{"remote":{"type":"sse","url":")" + url + R"("}}})");
  const std::string tokens = home() + "/.zedod/mcp-auth.json";
  WriteFile(tokens, R"({"remote":{"server_url":")" + url + R"(","access_token":"stored"}})");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  const std::string got = app->ReconnectMcp("remote");
  EXPECT_TRUE(got.starts_with("OAuth failed: ")) << got;
  EXPECT_NE(Read(tokens).find("stored"), std::string::npos);
  app->Close();
}

TEST_F(AppInfoTest, StatusFactsAndAgents) {
  WriteFile(cwd() + "/.zedod/agents/rev.md",
            "---\nname: rev\ndescription: Reviews\nmodel: opus\ntools: Read, Grep\n---\nbody\n");
  auto app = Make(Options());
  ASSERT_NE(app, nullptr);
  const core::StatusFacts f = app->CurrentStatus();
  EXPECT_EQ(f.version, "1.2.3");
  EXPECT_EQ(f.session_id, app->SessionID());
  EXPECT_EQ(f.cwd, cwd());
  EXPECT_EQ(f.permission_mode, app->PermissionContext().mode);
  EXPECT_EQ(f.agents, static_cast<int>(app->AgentDefNames().size()));
  EXPECT_TRUE(f.sandbox.has_value());
  const std::vector<core::AgentSummaryRow> rows = app->AgentDefinitions();
  ASSERT_EQ(rows.size(), app->AgentDefNames().size());
  const auto rev = std::find_if(rows.begin(), rows.end(),
                                [](const core::AgentSummaryRow& r) { return r.name == "rev"; });
  ASSERT_NE(rev, rows.end());
  EXPECT_EQ(rev->description, "Reviews");
  EXPECT_EQ(rev->model, "opus");
  EXPECT_EQ(rev->tools, (std::vector<std::string>{"Read", "Grep"}));
  // Development builds never ask for the latest release.
  EXPECT_EQ(app->CheckVersionCmd(), nullptr);
  app->Close();
}

}  // namespace
}  // namespace zedod::cli::tui::app
