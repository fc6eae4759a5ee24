/*
 * Drives RunMCP as the process entry would, on real files in a temporary tree, and checks the
 * status, both output texts and the bytes left on disk. Most tests run several commands against
 * one tree, so what an earlier command stored or removed is the starting point of the next and the
 * order of the steps matters. Exact texts are compared where the wording is part of the contract;
 * prefixes or substrings are used where a flag list or a parser's detail follows. Failing commands
 * are also checked for what they must leave unchanged.
 */
#include "cli/mcpcmd/mcpcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "base/json.h"
#include "config/test_tree.h"

namespace zedod::cli::mcpcmd {
namespace {

using config::testing::TempTree;

// Each test gets its own TempTree, whose project and home folders stand for the working folder and
// the user's home.
class MCPCommandTest : public ::testing::Test {
 protected:
  // `args` only has to outlive the call, because the Outcome owns its strings.
  Outcome Run(std::vector<std::string> args) {
    return RunMCP(args, Options{.cwd = t_.project(), .home = t_.home()});
  }
  // These three paths are the user, project and local scopes; the last two share the project's
  // .zedod folder.
  std::string UserFile() const { return t_.home() + "/.zedod/settings.json"; }
  std::string ProjectFile() const { return t_.project() + "/.zedod/settings.json"; }
  std::string LocalFile() const { return t_.project() + "/.zedod/settings.local.json"; }

  TempTree t_;
};

// Covers the group help, then misuse that must end with status 1 and no file written.
TEST_F(MCPCommandTest, HelpAndMisuse) {
  auto o = Run({});
  EXPECT_EQ(o.status, 0);
  // The continuation lines under "add" are indented 36 columns, to line up with the descriptions
  // of the other commands.
  const std::string pad(36, ' ');
  EXPECT_EQ(o.out,
            "Usage: zedod mcp <command>\n\nCommands:\n"
            "  list                              List all MCP servers (project tree + settings + "
            "plugins)\n"
            "  get <name>                        Print one server's resolved config\n"
            "  add <name> <commandOrUrl> [args...]\n" +
                pad + "Add a server with -e KEY=VAL, -H Header=Val, -s scope,\n" + pad +
                "--transport stdio|http|sse, --header-helper, --type\n"
                "  add-json <name> <jsonObject>      Add a server from a literal JSON config "
                "object\n"
                "  remove <name> [-s scope]          Remove a server from the given scope\n"
                "  reset-project-choices             Clear all mcpServers under the project "
                "scope\n");
  EXPECT_TRUE(o.err.empty());

  // Each case expects the whole error text. The escape byte in "li\x1bst" must come back quoted,
  // and "=x" fails because a key may not be empty.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--bogus"}, "Error: unknown subcommand \"--bogus\"\n"},
      {{"li\x1bst"}, "Error: unknown subcommand \"li\\x1bst\"\n"},
      {{"get"}, "Error: zedod mcp get <name>\n"},
      {{"get", "nope"}, "Error: server \"nope\" not found\n"},
      {{"add", "srv"}, "Error: zedod mcp add <name> <commandOrUrl> [args...]\n"},
      {{"add-json", "srv"}, "Error: zedod mcp add-json <name> <jsonObject>\n"},
      {{"remove"}, "Error: zedod mcp remove <name>\n"},
      {{"remove", "nope"}, "Error: server \"nope\" not found\n"},
      {{"add", "-e", "=x", "srv", "cmd"}, "Error: bad -e value \"=x\" (expected KEY=VAL)\n"},
      {{"add", "-H", "NoEquals", "srv", "cmd"},
       "Error: bad -H value \"NoEquals\" (expected KEY=VAL)\n"},
      {{"add-json", "srv", "[1]"}, "Error: invalid JSON: not a JSON object (got array)\n"},
      {{"add-json", "srv", "{"}, "Error: invalid JSON: unexpected end of JSON input\n"},
  };
  for (const auto& c : cases) {
    o = Run(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(o.out.empty());
  }
  // add splits its -e and -H values before it stores anything, and add-json parses its object
  // first, so not even an empty settings file may appear.
  EXPECT_FALSE(std::filesystem::exists(UserFile()));

  // A flag the command's parser refuses: its complaint and flag list, then the error.
  o = Run({"add", "--bogus", "srv", "cmd"});
  EXPECT_EQ(o.status, 1);
  // ParseFlags writes the complaint and flag list, then Complain repeats the complaint with
  // "Error: " in front; that is why it is checked at both ends of the text.
  EXPECT_TRUE(
      o.err.starts_with("flag provided but not defined: -bogus\nUsage of mcp add:\n  -H value\n"))
      << o.err;
  EXPECT_TRUE(o.err.ends_with("Error: flag provided but not defined: -bogus\n")) << o.err;
  // A help flag: the command's usage and flags on standard output, status 0.
  o = Run({"remove", "-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "Usage: zedod mcp remove [flags] <name>\n\nFlags (before the name):\n  -s string\n"
            "    \tscope (user|project|local); empty searches all scopes\n  -scope string\n    "
            "\tscope (user|project|local); empty searches all scopes\n");
}

// Shows how the arguments become a stored entry. Flags count only before the name: "-e A=1" ahead
// of "srv" fills env, while after "npx" the same two words are the server's own arguments. A URL
// target takes no arguments, so "extra" is dropped, and a given type such as "weird" is stored as
// it stands.
TEST_F(MCPCommandTest, AddStoresWhatTheArgumentsSay) {
  struct Case {
    std::vector<std::string> args;
    std::string stored;  // mcpServers.srv in the user file, compact
  } cases[] = {
      {{"srv", "npx", "-y", "pkg"}, R"({"args":["-y","pkg"],"command":"npx","type":"stdio"})"},
      {{"srv", "npx", "-e", "A=1"}, R"({"args":["-e","A=1"],"command":"npx","type":"stdio"})"},
      {{"-e", "A=1", "srv", "npx"}, R"({"command":"npx","env":{"A":"1"},"type":"stdio"})"},
      {{"srv", "https://h/mcp", "extra"}, R"({"type":"http","url":"https://h/mcp"})"},
      {{"--transport", "sse", "srv", "https://h/sse"}, R"({"type":"sse","url":"https://h/sse"})"},
      {{"--type=weird", "srv", "cmd"}, R"({"command":"cmd","type":"weird"})"},
      {{"-e", "A=", "-e", "B=b=c", "-e", "A=2", "srv", "cmd"},
       R"({"command":"cmd","env":{"A":"2","B":"b=c"},"type":"stdio"})"},
      {{"-H", "Authorization=Bearer t", "--header-helper", "/bin/h", "srv", "http://h"},
       R"({"headers":{"Authorization":"Bearer t"},"headersHelper":"/bin/h","type":"http","url":"http://h"})"},
      {{"srv", "c<>&md"}, R"({"command":"c\u003c\u003e\u0026md","type":"stdio"})"},
  };
  // All cases write "srv" into the same user file, so each add must replace the entry before it
  // entirely. If entries were merged, the args of the first case would still show in the third.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto o = Run(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "Added MCP server \"srv\" in scope \"user\"\n");
    auto root = base::json::Parse(TempTree::Read(UserFile()));
    ASSERT_TRUE(root);
    // The entry is written out again and compacted, so the comparison does not depend on the
    // file's indentation. For the repeated -e flags, "B=b=c" splits at its first "=" and the later
    // "A=2" replaces the empty value from "A=".
    auto compact = base::json::WriteIndented((*root)["mcpServers"]["srv"]);
    ASSERT_TRUE(compact);
    EXPECT_EQ(*base::json::Compact(*compact), c.stored) << c.args[0];
  }
  // Any other scope text writes the user file and is named as given.
  auto o = Run({"add", "-s", "team", "t", "cmd"});
  // add does not check the scope word itself; its message repeats the word even though the entry
  // went to the user file.
  EXPECT_EQ(o.out, "Added MCP server \"t\" in scope \"team\"\n");
  EXPECT_NE(TempTree::Read(UserFile()).find("\"t\": {"), std::string::npos);
  o = Run({"add-json", "--scope=local", "e", "{}"});
  EXPECT_EQ(o.out, "Added MCP server \"e\" in scope \"local\"\n");
  // An empty object is still an object, so add-json accepts it, and the missing local file is
  // created.
  EXPECT_EQ(TempTree::Read(LocalFile()), "{\n  \"mcpServers\": {\n    \"e\": {}\n  }\n}\n");
}

// Checks the merged view, the scope named beside each server, and the hiding of secrets in get.
TEST_F(MCPCommandTest, ListAndGetMergeProjectFilesAndSettings) {
  EXPECT_EQ(Run({"list"}).out, "(no MCP servers configured)\n");
  TempTree::Write(t_.project() + "/.git/HEAD", "ref: refs/heads/main\n");
  // "both" is also defined in the project settings below, which must win. "odd" has neither
  // command nor url, "proj" has a url without a type and is listed as http, and one name carries a
  // terminal escape sequence that must be printed as ^[.
  TempTree::Write(
      t_.project() + "/.mcp.json",
      R"({"mcpServers":{"both":{"command":"from-project"},)"
      R"("proj":{"url":"https://p/mcp"},"odd":{},"e\u001b[2J":{"type":"sse","url":"u"}}})");
  TempTree::Write(ProjectFile(), R"({"mcpServers":{"both":{"command":"from-settings"}}})");
  // Headers and variables are mixed on purpose: X-Team and REGION must stay readable in get, while
  // the other four values must be masked.
  TempTree::Write(UserFile(),
                  R"({"mcpServers":{"secret":{"type":"http","url":"https://s",)"
                  R"("headers":{"Authorization":"Bearer x","X-Api-Key":"k","X-Team":"t"},)"
                  R"("env":{"GITHUB_TOKEN":"ghp","MY_SECRET":"s","REGION":"eu"}}}})");
  auto o = Run({"list"});
  EXPECT_EQ(o.status, 0);
  // Rows are sorted by server name, whichever file each came from.
  EXPECT_EQ(o.out,
            "both\t[project]\tstdio: from-settings\n"
            "e^[[2J\t[project]\tsse: u\n"
            "odd\t[project]\t(no transport)\n"
            "proj\t[project]\thttp: https://p/mcp\n"
            "secret\t[user]\thttp: https://s\n");
  // Each settings entry is named by its own file's scope; a later file wins.
  TempTree::Write(LocalFile(), R"({"mcpServers":{"secret":{"command":"loc"}}})");
  o = Run({"list"});
  EXPECT_EQ(o.out,
            "both\t[project]\tstdio: from-settings\n"
            "e^[[2J\t[project]\tsse: u\n"
            "odd\t[project]\t(no transport)\n"
            "proj\t[project]\thttp: https://p/mcp\n"
            "secret\t[local]\tstdio: loc\n");
  // With the local file gone, the user's definition of "secret" counts again; the get below
  // depends on it.
  std::filesystem::remove(LocalFile());
  EXPECT_TRUE(o.err.empty());

  o = Run({"get", "secret"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "{\n  \"type\": \"http\",\n  \"env\": {\n    \"GITHUB_TOKEN\": \"***\",\n"
            "    \"MY_SECRET\": \"***\",\n    \"REGION\": \"eu\"\n  },\n  \"url\": \"https://s\",\n"
            "  \"headers\": {\n    \"Authorization\": \"***\",\n    \"X-Api-Key\": \"***\",\n"
            "    \"X-Team\": \"t\"\n  }\n}\n");
}

// "srv" sits in all three settings files, so the scoped and the unscoped removal can be told
// apart.
TEST_F(MCPCommandTest, RemoveSearchesScopesAndResetClearsProject) {
  TempTree::Write(LocalFile(), R"({"mcpServers":{"srv":{}}})");
  TempTree::Write(ProjectFile(), R"({"mcpServers":{"srv":{},"p2":{}},"keep":true})");
  TempTree::Write(UserFile(), R"({"mcpServers":{"srv":{}}})");
  auto o = Run({"remove", "-s", "project", "srv"});
  EXPECT_EQ(o.out, "Removed MCP server \"srv\" from project\n");
  // The project's copy is already gone, so the search through local, project and user reports only
  // the first and the last, in that order.
  o = Run({"remove", "srv"});
  EXPECT_EQ(o.out, "Removed MCP server \"srv\" from local, user\n");
  // Taking out the last server drops the mcpServers key as well, instead of leaving an empty
  // object behind.
  EXPECT_EQ(TempTree::Read(UserFile()), "{}\n");

  o = Run({"reset-project-choices"});
  // Only "p2" is left to count after the removals above; "keep" shows that other settings survive.
  EXPECT_EQ(o.out, "Cleared 1 project-scope mcpServers\n");
  EXPECT_EQ(TempTree::Read(ProjectFile()), "{\n  \"keep\": true\n}\n");
  // With nothing left to clear, a second reset still succeeds and leaves the file as it was.
  o = Run({"reset-project-choices"});
  EXPECT_EQ(o.out, "(no project-scope MCP servers to reset)\n");
  EXPECT_EQ(TempTree::Read(ProjectFile()), "{\n  \"keep\": true\n}\n");
}

// Uses both shapes a project MCP file can have: servers wrapped in "mcpServers" beside other keys,
// and a flat map of servers.
TEST_F(MCPCommandTest, RemoveReachesTheProjectMCPFilesListShows) {
  TempTree::Write(t_.project() + "/.git/HEAD", "ref: refs/heads/main\n");
  const std::string mcp_json = t_.project() + "/.mcp.json";
  const std::string flat = t_.project() + "/.ziruva/mcp.json";
  TempTree::Write(mcp_json,
                  R"({"other":1,"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}}})");
  TempTree::Write(flat, R"({"a":{"command":"z"}})");
  TempTree::Write(UserFile(), R"({"mcpServers":{"u":{"command":"c"}}})");

  // A user-scope removal leaves the project's files alone.
  auto o = Run({"remove", "-s", "user", "b"});
  // The wrapped file does hold "b", but project files are searched only with the project scope or
  // with no scope at all.
  EXPECT_EQ(o.err, "Error: server \"b\" not found\n");
  o = Run({"remove", "a"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Files are reported by path, not by scope name, in the order they are visited: .mcp.json before
  // .ziruva/mcp.json.
  EXPECT_EQ(o.out, "Removed MCP server \"a\" from " + mcp_json + ", " + flat + "\n");
  EXPECT_EQ(Run({"list"}).out, "b\t[project]\tstdio: y\nu\t[user]\tstdio: c\n");
  // The whole document is rewritten, so keys are reordered and indented, but "other" keeps its
  // value.
  EXPECT_EQ(TempTree::Read(mcp_json),
            "{\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"y\"\n    }\n  },\n"
            "  \"other\": 1\n}\n");
  EXPECT_EQ(TempTree::Read(flat), "{}\n");
  o = Run({"remove", "-s", "project", "b"});
  EXPECT_EQ(o.out, "Removed MCP server \"b\" from " + mcp_json + "\n");
  EXPECT_EQ(Run({"list"}).out, "u\t[user]\tstdio: c\n");

  // A project file that does not parse is named and keeps its bytes.
  const std::string broken = std::string("{\"a\": \0", 7);
  // The explicit length of 7 keeps the NUL byte, which a plain C string would lose.
  TempTree::Write(flat, broken);
  o = Run({"remove", "u"});
  EXPECT_EQ(o.status, 1);
  // Only settings files are checked before anything is removed. The user's entry is therefore
  // already gone when the broken project file fails, and the command reports the removal and the
  // error together.
  EXPECT_EQ(o.out, "Removed MCP server \"u\" from user\n");
  EXPECT_NE(o.err.find(flat), std::string::npos) << o.err;
  EXPECT_EQ(TempTree::Read(flat), broken);
}

// Help is tried in each place it can stand: as the command, after it, after the name, among the
// server's arguments, and as the value of -e. The first two cases are answered by RunMCP's group
// help, the others by a command's own usage.
TEST_F(MCPCommandTest, HelpAnywhereShowsUsageAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string out_begins;
  } cases[] = {
      {{"--help"}, "Usage: zedod mcp <command>\n"},
      {{"-h"}, "Usage: zedod mcp <command>\n"},
      {{"list", "--help"}, "Usage: zedod mcp list\n"},
      {{"get", "-h"}, "Usage: zedod mcp get <name>\n"},
      {{"reset-project-choices", "-help"}, "Usage: zedod mcp reset-project-choices\n"},
      {{"add", "--help"}, "Usage: zedod mcp add [flags] <name> <commandOrUrl> [args...]\n"},
      {{"add", "-s", "project", "srv", "--help"}, "Usage: zedod mcp add [flags]"},
      {{"add-json", "srv", "-h"}, "Usage: zedod mcp add-json [flags] <name> <jsonObject>\n"},
      {{"remove", "--h"}, "Usage: zedod mcp remove [flags] <name>\n"},
      {{"remove", "srv", "--help"}, "Usage: zedod mcp remove [flags] <name>\n"},
      {{"add-json", "srv", "{}", "-h"}, "Usage: zedod mcp add-json [flags]"},
      {{"add", "srv", "npx", "--help"}, "Usage: zedod mcp add [flags]"},
      {{"add", "-e", "--help", "srv", "npx"}, "Usage: zedod mcp add [flags]"},
  };
  for (const auto& c : cases) {
    auto o = Run(c.args);
    EXPECT_EQ(o.status, 0) << c.args.back();
    // A prefix is enough here, because commands with their own parser print their flag list after
    // the usage line.
    EXPECT_TRUE(o.out.starts_with(c.out_begins)) << o.out;
    EXPECT_EQ(o.err, "");
  }
  // Checks for the folders, not just the settings files, so that even a directory made in passing
  // would fail the test.
  EXPECT_FALSE(std::filesystem::exists(t_.home() + "/.zedod"));
  EXPECT_FALSE(std::filesystem::exists(t_.project() + "/.zedod"));
  // After a "--", a help flag is the server's own argument.
  auto o = Run({"add", "--", "srv", "npx", "--help"});
  EXPECT_EQ(o.out, "Added MCP server \"srv\" in scope \"user\"\n");
  EXPECT_NE(TempTree::Read(UserFile()).find(R"("--help")"), std::string::npos);
}

// An edit must refuse a settings file it cannot parse, since writing a fresh one would lose what
// the user had there.
TEST_F(MCPCommandTest, BrokenSettingsFileIsNamedAndKept) {
  const std::string broken = std::string("{\"mcpServers\": {\"a\": \0", 21);
  TempTree::Write(ProjectFile(), broken);
  auto o = Run({"add", "-s", "project", "srv", "cmd"});
  EXPECT_EQ(o.status, 1);
  // Only the start is compared; the parser's detail follows it.
  EXPECT_TRUE(o.err.starts_with("Error: settings file " + ProjectFile() + " is not valid JSON"))
      << o.err;
  EXPECT_EQ(TempTree::Read(ProjectFile()), broken);
  o = Run({"reset-project-choices"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "(no project-scope MCP servers to reset)\n");
  EXPECT_EQ(TempTree::Read(ProjectFile()), broken);
}

// A file the view or the removal could not read is named with its problem,
// the command fails, and the file keeps its bytes: "(no MCP servers
// configured)" or "not found" would hide servers that are there.
TEST_F(MCPCommandTest, UnreadableFilesAreNamedNotHidden) {
  // This file is healthy and defines "srv" throughout. The commands must fail although they could
  // answer from it, because another file may say something different.
  TempTree::Write(UserFile(), R"({"mcpServers":{"srv":{"command":"c"}}})");
  struct Case {
    std::string name;
    std::string path;
    std::string text;  // empty: a FIFO
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"trailing comma", LocalFile(), R"({"mcpServers":{"srv":{}},})", LocalFile() + ": "},
      {"not an object", ProjectFile(), "[1]", ProjectFile() + ": "},
      {"NUL and invalid UTF-8", LocalFile(), std::string("{\"a\0\xff", 6), LocalFile() + ": "},
      {"project mcp file", t_.project() + "/.mcp.json", R"({"mcpServers":{"x":{},}})",
       "parse mcp config " + t_.project() + "/.mcp.json: "},
      {"fifo", LocalFile(), "", "read " + LocalFile() + ": not a regular file (fifo)"},
  };
  // The cases share one tree and rely on remove changing nothing while a settings file is
  // unreadable; otherwise "srv" would be gone after the first case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      std::filesystem::create_directories(std::filesystem::path(c.path).parent_path());
      // Opening a FIFO that has no writer would block, so the commands must refuse it by its file
      // type. mkfifo does not create parent folders, hence the line before.
      ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0);
    } else {
      TempTree::Write(c.path, c.text);
    }
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list"}, {"get", "srv"}, {"remove", "srv"}}) {
      // Here the settings files are all readable, so remove would take "srv" out of the user file,
      // and the later cases and the final list need it.
      if (args[0] == "remove" && c.name == "project mcp file") continue;  // not a settings file
      auto o = Run(args);
      EXPECT_EQ(o.status, 1) << args[0];
      EXPECT_TRUE(o.err.starts_with("Error: ")) << args[0] << ": " << o.err;
      EXPECT_NE(o.err.find(c.path), std::string::npos) << args[0] << ": " << o.err;
      // The exact start of the message is fixed for list and get only; for remove it is enough
      // that the path is named.
      if (args[0] != "remove") {
        EXPECT_TRUE(o.err.starts_with("Error: " + c.problem)) << args[0] << ": " << o.err;
      }
      EXPECT_EQ(o.out.find("(no MCP servers configured)"), std::string::npos);
      EXPECT_EQ(o.err.find("not found"), std::string::npos) << o.err;
      // Reading the FIFO back would block the test, so only ordinary files are compared.
      if (!c.text.empty()) {
        EXPECT_EQ(TempTree::Read(c.path), c.text);
      }
    }
    // Several cases use the same path, and mkfifo fails if something already exists there.
    std::filesystem::remove(c.path);
  }
  // A blank file holds no servers and is no problem.
  TempTree::Write(LocalFile(), " \n");
  auto o = Run({"list"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Seeing "srv" here also confirms that none of the failed removals above touched the user file.
  EXPECT_EQ(o.out, "srv\t[user]\tstdio: c\n");
}

}  // namespace
}  // namespace zedod::cli::mcpcmd
