// The whole authorisation of a remote server against a real peer: the MCP
// SDK's example server with its demo OAuth provider on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cli/mcpio/build.h"
#include "cli/mcpio/oauth_flow.h"
#include "mcp/manager.h"
#include "platform/http/http.h"
#include "testkit/loopback.h"
#include "testkit/mcp_everything.h"

// POSIX leaves this declaration to the program. The server's constructor copies the array, so the
// child keeps PATH and the other variables of the test run.
extern char** environ;

namespace zedod::cli::mcpio {
namespace {

using base::Context;
namespace fs = std::filesystem;

std::string ExampleScript() {
  // For a script at /t/a/b/c.js the three parent_path steps drop c.js, b and a in turn, so the
  // result lies under /t/sdk.
  return (fs::path(testkit::EverythingScript()).parent_path().parent_path().parent_path() / "sdk" /
          "dist/esm/examples/server/simpleStreamableHttp.js")
      .string();
}

// `node simpleStreamableHttp.js --oauth` in a process group of its own.
class ExampleServer {
 public:
  // Blocks until both ports accept a connection, the child exits or 60 s pass; `ready` stays false
  // in the last two cases and when the spawn fails, so a test must check it before using url().
  ExampleServer() : mcp_port(testkit::FreeLoopbackPort()), auth_port(testkit::FreeLoopbackPort()) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("MCP_PORT=" + std::to_string(mcp_port));
    env.push_back("MCP_AUTH_PORT=" + std::to_string(auth_port));
    // envp points into the strings of `env`, so every variable has to be added before this loop: a
    // later push_back could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string node = "node", script = ExampleScript(), flag = "--oauth";
    char* argv[] = {node.data(), script.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Group 0 makes the child the leader of a new group whose id is its own pid; the destructor
    // relies on that when it signals -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // posix_spawnp returns an error number instead of setting errno. With pid_ at -1 the wait loop
    // is skipped and the destructor has nothing to kill.
    if (::posix_spawnp(&pid_, "node", &actions, &attr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0 && std::chrono::steady_clock::now() < limit) {
      if (testkit::AcceptsOnLoopback(mcp_port) && testkit::AcceptsOnLoopback(auth_port)) {
        ready = true;
        return;
      }
      // Without blocking, this notices a child that died early, for instance over a taken port,
      // and reaps it. pid_ must then be reset, as the system may give the same number to another
      // process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~ExampleServer() {
    // A child that never became ready is still running here and is killed too. The negative pid
    // reaches whatever node has started in its group, and waitpid leaves no zombie behind.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "http://localhost:" + std::to_string(mcp_port) + "/mcp"; }

  int mcp_port;
  int auth_port;
  bool ready = false;

 private:
  pid_t pid_ = -1;
};

TEST(MCPOAuthSDK, UnauthorisedServerIsAuthorisedInTheBrowserAndReconnected) {
  ASSERT_TRUE(fs::exists(ExampleScript())) << "run scripts/install-deps.sh";
  ExampleServer server;
  ASSERT_TRUE(server.ready);
  // A free callback port, so that runs beside this one never collide.
  MCPServerEntry entry{.type = "http", .url = server.url()};
  entry.oauth = mcp::serverconfig::OAuthConfig{.callback_port = testkit::FreeLoopbackPort()};
  mcp::Manager manager;
  // A server that demands a login is not a failure of Connect: the call succeeds, and the demand
  // shows in the status of that server.
  manager.Connect(Context::Background(), {BuildServerConfig("remote", "/", entry).value()}).value();
  ASSERT_EQ(manager.Status().at("remote"), "needs_auth") << manager.ServerError("remote");

  // The test browser follows the authorize redirect to our callback.
  std::vector<std::thread> browsers;
  std::vector<std::string> opened;
  // The GET runs on a thread of its own, so the opener returns at once and the flow can go on
  // while the request is under way. The thread takes a copy of the URL because the view need not
  // outlive the call.
  URLOpener open = [&](std::string_view url) {
    opened.emplace_back(url);
    browsers.emplace_back([u = std::string(url)] {
      platform::http::Client client(
          platform::http::ClientOptions{.timeout = std::chrono::seconds(60)});
      auto resp = client.Do(Context::Background(), {.method = "GET", .url = u});
      if (resp) (void)platform::http::ReadAll(*resp->body);
    });
    return base::Ok();
  };
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(90));
  auto result = RunOAuthFlowForEntry(ctx, server.url(), entry, {.open = open});
  cancel();
  // Joined before the next assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  for (auto& b : browsers) b.join();
  ASSERT_TRUE(result.has_value()) << result.error().What();
  ASSERT_EQ(opened.size(), 1u);
  // The flow was given only the MCP URL, so an address on the other port shows that it discovered
  // the authorisation server by itself.
  EXPECT_TRUE(opened[0].starts_with("http://localhost:" + std::to_string(server.auth_port)));

  // The pid keeps test processes that run at once apart; the removal clears what an earlier run
  // with the same pid may have left.
  const fs::path home = fs::temp_directory_path() / ("zedod-mcp-sdk-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const TokenFile file(TokenFilePath(home.string()).value());
  ASSERT_TRUE(
      file.Save("remote", TokenEntryFromOAuth(server.url(), result->token, result->auth_req))
          .has_value());

  // The stored login makes an authorised config; the reconnect succeeds.
  FileTokens tokens(file);
  MCPConfig cfg;
  // Creates the empty map that the next line dereferences.
  cfg.servers.emplace();
  (*cfg.servers)["remote"] = entry;
  auto built = BuildServerConfigs(cfg, "/", {.tokens = &tokens});
  ASSERT_EQ(built.configs.size(), 1u);
  manager.Reconnect(Context::Background(), built.configs[0]);
  EXPECT_EQ(manager.Status().at("remote"), "connected") << manager.ServerError("remote");
  EXPECT_FALSE(manager.Tools().empty());
  (void)manager.Close();
  fs::remove_all(home);
}

}  // namespace
}  // namespace zedod::cli::mcpio
