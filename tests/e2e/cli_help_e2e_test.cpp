// End to end: a help flag anywhere on the command line of the real zedod
// (the session's flags, `update`, `plugin`, `mcp` and each of their
// commands) prints that command's usage and exits 0, writing nothing in a
// fresh home or the project and sending nothing to the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;

// Every entry under `root` with its size (-1 for a folder) and change time.
std::map<std::string, std::pair<std::intmax_t, fs::file_time_type>> Tree(const std::string& root) {
  std::map<std::string, std::pair<std::intmax_t, fs::file_time_type>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const bool dir = it->is_directory(ec);
    out[it->path().string()] = {dir ? -1 : static_cast<std::intmax_t>(it->file_size(ec)),
                                it->last_write_time(ec)};
  }
  return out;
}

TEST(CliHelpE2E, EveryCommandShowsItsUsageAndDoesNothingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;  // what the output (either stream) begins with
  } cases[] = {
      {{"--help"}, "Usage: zedod [flags]\n"},
      {{"-h"}, "Usage: zedod [flags]\n"},
      {{"-p", "--help"}, "Usage: zedod [flags]\n"},
      {{"-p", "-h"}, "Usage: zedod [flags]\n"},
      {{"--model", "m", "-p", "x", "-help"}, "Usage: zedod [flags]\n"},
      {{"--resume", "--help"}, "Usage: zedod [flags]\n"},
      {{"update", "--help"}, "Usage: zedod update\n"},
      {{"update", "-h"}, "Usage: zedod update\n"},
      {{"plugin", "--help"}, "Usage: zedod plugin <command>\n"},
      {{"plugin", "-h"}, "Usage: zedod plugin <command>\n"},
      {{"plugin", "install", "--help"}, "Usage: zedod plugin install [-s|--scope"},
      {{"plugin", "install", "-s", "project", "x", "-h"},
       "Usage: zedod plugin install [-s|--scope"},
      {{"plugin", "uninstall", "-h"}, "Usage: zedod plugin uninstall"},
      {{"plugin", "update", "--help"}, "Usage: zedod plugin update"},
      {{"plugin", "enable", "--help"}, "Usage: zedod plugin enable"},
      {{"plugin", "disable", "x", "--help"}, "Usage: zedod plugin disable"},
      {{"plugin", "configure", "--help"}, "Usage: zedod plugin configure"},
      {{"plugin", "list", "-h"}, "Usage: zedod plugin list\n"},
      {{"plugin", "validate", "--help"}, "Usage: zedod plugin validate [path]\n"},
      {{"plugin", "marketplace", "--help"}, "Usage: zedod plugin marketplace <add|"},
      {{"plugin", "marketplace", "add", "./m", "--help"}, "Usage: zedod plugin marketplace add"},
      {{"plugin", "marketplace", "list", "-h"}, "Usage: zedod plugin marketplace list\n"},
      {{"plugin", "marketplace", "remove", "-h"}, "Usage: zedod plugin marketplace remove"},
      {{"plugin", "marketplace", "update", "-h"}, "Usage: zedod plugin marketplace update"},
      {{"mcp", "--help"}, "Usage: zedod mcp <command>\n"},
      {{"mcp", "-h"}, "Usage: zedod mcp <command>\n"},
      {{"mcp", "list", "--help"}, "Usage: zedod mcp list\n"},
      {{"mcp", "get", "-h"}, "Usage: zedod mcp get <name>\n"},
      {{"mcp", "add", "--help"}, "Usage: zedod mcp add [flags]"},
      {{"mcp", "add", "-s", "project", "srv", "-h"}, "Usage: zedod mcp add [flags]"},
      {{"mcp", "add-json", "--help"}, "Usage: zedod mcp add-json [flags]"},
      {{"mcp", "remove", "-h"}, "Usage: zedod mcp remove [flags]"},
      {{"mcp", "reset-project-choices", "--help"}, "Usage: zedod mcp reset-project-choices\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    Harness h;
    const auto home = Tree(h.home());
    const auto project = Tree(h.project());
    // No --anthropic and no login: a session that started would ask for one.
    RunResult r = h.Run({.args = c.args, .anthropic = false});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE((r.out + r.err).starts_with(c.usage)) << r.out << r.err;
    EXPECT_EQ(Tree(h.home()), home);
    EXPECT_EQ(Tree(h.project()), project);
    EXPECT_TRUE(h.gateway().Requests().empty());
  }
}

TEST(CliHelpE2E, TheSessionUsageNamesTheCommandsAndEveryPermissionMode) {
  Harness h;
  RunResult r = h.Run({.args = {"--help"}, .anthropic = false});
  ASSERT_EQ(r.status, 0);
  for (const char* want : {"  update ", "  plugin ", "  mcp ", "-permission-mode string",
                           "default, acceptEdits, plan, auto, bypassPermissions"}) {
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  }
  // Each mode it names is one a headless run takes.
  for (const char* mode : {"default", "acceptEdits", "plan", "auto", "bypassPermissions"}) {
    Harness run;
    run.gateway().Enqueue(fakegateway::Response::Sse(TextStream(), 0));
    RunResult ok = run.Run({.args = {"-p", "hi", "--permission-mode", mode}});
    EXPECT_EQ(ok.status, 0) << mode << ": " << ok.err;
  }
}

TEST(CliHelpE2E, PluginCommandsTakeTheShortScopeFlagAsMcpAddDoes) {
  Harness h;
  // A scope the command refuses is named, whichever spelling carried it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plugin", "install", "-s", "nowhere", "x"},
        std::vector<std::string>{"plugin", "install", "--scope", "nowhere", "x"},
        std::vector<std::string>{"mcp", "add", "-s", "nowhere", "x", "cmd"}}) {
    RunResult r = h.Run({.args = args, .anthropic = false});
    if (args[0] == "mcp") {
      EXPECT_EQ(r.status, 0) << r.err;  // mcp add takes any scope word
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Invalid --scope value \"nowhere\" (expected user|project|local)\n");
  }
  // A valid short scope reaches the project's settings file: the plugin is
  // looked up by its name, not by "-s".
  RunResult r =
      h.Run({.args = {"plugin", "enable", "-s", "project", "tool@market"}, .anthropic = false});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Enabled tool@market\n");
  EXPECT_NE(Slurp(h.project() + "/.zedod/settings.json").find("\"tool@market\": true"),
            std::string::npos);
}

}  // namespace
}  // namespace zedod::e2e
