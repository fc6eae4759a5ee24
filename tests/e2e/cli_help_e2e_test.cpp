// End to end: a help flag anywhere on the command line of the real zedod
// (the session's flags, `update`, `plugin`, `mcp` and each of their
// commands) prints that command's usage and exits 0, changing no file of
// the home or the project by a byte and sending nothing to the model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;

// Every entry under `root` with its bytes ("/" for a folder) and change time.
std::map<std::string, std::pair<std::string, fs::file_time_type>> Tree(const std::string& root) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const bool dir = it->is_directory(ec);
    out[it->path().string()] = {dir ? "/" : Slurp(it->path().string()), it->last_write_time(ec)};
  }
  return out;
}

// A home and a project holding what the commands would change: an MCP
// server "srv" in the user's and the project's settings and in the
// project's MCP file, and an enabled plugin.
void Furnish(const Harness& h) {
  fs::create_directories(h.home() + "/.zedod");
  fs::create_directories(h.project() + "/.zedod");
  std::ofstream(h.home() + "/.zedod/settings.json")
      << R"({"mcpServers": {"srv": {"command": "x"}}, "enabledPlugins": {"tool@market": true}})";
  std::ofstream(h.project() + "/.zedod/settings.json")
      << R"({"mcpServers": {"srv": {"command": "y"}}, "enabledPlugins": {"tool@market": true}})";
  std::ofstream(h.project() + "/.mcp.json") << R"({"mcpServers": {"srv": {"command": "z"}}})";
}

// Each command line, run with a help flag put in at every position: the
// usage of the deepest command named before the flag is printed (the
// session's when the flag comes first), the status is 0, and the files, the
// model and the network see nothing.
TEST(CliHelpE2E, EveryCommandShowsItsUsageAndDoesNothingElse) {
  struct Line {
    std::vector<std::string> words;
    std::size_t command_words;  // how many leading words name the command
    std::string usage;          // what the output (either stream) begins with
  };
  const Line lines[] = {
      {{"update"}, 1, "Usage: zedod update\n"},
      {{"plugin", "list"}, 2, "Usage: zedod plugin list\n"},
      {{"plugin", "install", "-s", "project", "x"}, 2, "Usage: zedod plugin install [-s|--scope"},
      {{"plugin", "uninstall", "tool@market"}, 2, "Usage: zedod plugin uninstall"},
      {{"plugin", "update", "tool@market"}, 2, "Usage: zedod plugin update"},
      {{"plugin", "enable", "-s", "project", "other@market"}, 2, "Usage: zedod plugin enable"},
      {{"plugin", "disable", "tool@market"}, 2, "Usage: zedod plugin disable"},
      {{"plugin", "configure", "tool@market", "k=v"}, 2, "Usage: zedod plugin configure"},
      {{"plugin", "validate", "."}, 2, "Usage: zedod plugin validate [path]\n"},
      {{"plugin", "marketplace", "add", "./m"}, 3, "Usage: zedod plugin marketplace add"},
      {{"plugin", "marketplace", "list"}, 3, "Usage: zedod plugin marketplace list\n"},
      {{"plugin", "marketplace", "remove", "m"}, 3, "Usage: zedod plugin marketplace remove"},
      {{"plugin", "marketplace", "update", "m"}, 3, "Usage: zedod plugin marketplace update"},
      {{"mcp", "list"}, 2, "Usage: zedod mcp list\n"},
      {{"mcp", "get", "srv"}, 2, "Usage: zedod mcp get <name>\n"},
      {{"mcp", "add", "-s", "project", "fresh", "npx", "-y", "pkg"},
       2,
       "Usage: zedod mcp add [flags]"},
      {{"mcp", "add-json", "-s", "local", "fresh", R"({"command":"x"})"},
       2,
       "Usage: zedod mcp add-json [flags]"},
      {{"mcp", "remove", "srv"}, 2, "Usage: zedod mcp remove [flags]"},
      {{"mcp", "remove", "-s", "project", "srv"}, 2, "Usage: zedod mcp remove [flags]"},
      {{"mcp", "reset-project-choices"}, 2, "Usage: zedod mcp reset-project-choices\n"},
  };
  // A help flag before a line's command word shows its parent's usage.
  const std::map<std::string, std::string> parents = {
      {"", "Usage: zedod [flags]\n"},
      {"plugin", "Usage: zedod plugin <command>\n"},
      {"plugin marketplace", "Usage: zedod plugin marketplace <add|list|remove|update>\n"},
      {"mcp", "Usage: zedod mcp <command>\n"},
  };
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // The session's own flags, a help flag where a value would stand too.
  std::vector<Case> cases = {
      {{"-p", "--help"}, "Usage: zedod [flags]\n"},
      {{"-p", "-h"}, "Usage: zedod [flags]\n"},
      {{"--model", "m", "-p", "x", "-help"}, "Usage: zedod [flags]\n"},
      {{"--resume", "--help"}, "Usage: zedod [flags]\n"},
  };
  const char* const spellings[] = {"--help", "-h", "-help", "--h"};
  std::size_t turn = 0;
  std::set<std::string> parents_seen;
  for (const Line& line : lines) {
    for (std::size_t at = 0; at <= line.words.size(); ++at) {
      Case c{line.words, line.usage};
      c.args.insert(c.args.begin() + static_cast<std::ptrdiff_t>(at), spellings[turn++ % 4]);
      if (at < line.command_words) {
        std::string parent;
        for (std::size_t i = 0; i < at; ++i) parent += (i ? " " : "") + line.words[i];
        // Before the command's own word the parent alone is read: once each.
        if (!parents_seen.insert(parent).second) continue;
        c.usage = parents.at(parent);
      }
      cases.push_back(std::move(c));
    }
  }

  // Four workers share the cases, each with a home and a project of its own.
  auto work = [&cases](std::size_t first, std::size_t step) {
    Harness h;
    Furnish(h);
    for (std::size_t i = first; i < cases.size(); i += step) {
      const Case& c = cases[i];
      std::string shown;
      for (const auto& a : c.args) shown += a + " ";
      SCOPED_TRACE(shown);
      const auto home = Tree(h.home());
      const auto project = Tree(h.project());
      // No --anthropic and no login: a session that started would ask for one.
      RunResult r = h.Run({.args = c.args, .anthropic = false});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE((r.out + r.err).starts_with(c.usage)) << r.out << r.err;
      const bool kept = Tree(h.home()) == home && Tree(h.project()) == project;
      EXPECT_TRUE(kept) << "files changed";
      if (!kept) {  // the next case is judged on files of its own
        fs::remove_all(h.home() + "/.zedod");
        fs::remove_all(h.project() + "/.zedod");
        Furnish(h);
      }
    }
    EXPECT_TRUE(h.gateway().Requests().empty());
  };
  std::vector<std::jthread> workers;
  for (std::size_t w = 0; w < 4; ++w) workers.emplace_back(work, w, 4);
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
