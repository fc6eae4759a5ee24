/*
 * Tests how MCP server configuration is parsed, classified, found on disk and merged. The first
 * two tests work on strings and structs alone. The ProjectFiles tests build a small repository in
 * a temporary folder and run LoadProjectMCP or WalkUpToProjectRoot on it. The last test merges
 * settings in memory.
 */
#include "cli/mcpio/load.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace zedod::cli::mcpio {
namespace {
namespace fs = std::filesystem;
namespace sc = mcp::serverconfig;

// Covers both accepted shapes: servers wrapped in "mcpServers", and the flat form with server
// names at the top level. An object counts as flat only if its entries look like servers, so
// {"a":{"args":["x"]}} yields no servers and no error. The "nul" input passes its length, 8,
// because a plain C string would lose the trailing NUL that the parser must reject.
TEST(MCPParseConfig, Forms) {
  struct Case {
    std::string name, input;
    bool ok, flat;
    std::vector<std::string> servers;  // names, or {"<none>"} when absent
    std::string err;
  } cases[] = {
      {"empty", "", true, false, {"<none>"}, ""},
      {"wrapped",
       R"({"mcpServers":{"a":{"command":"x"},"b":{"url":"u"}}})",
       true,
       false,
       {"a", "b"},
       ""},
      {"wrapped null", R"({"mcpServers":null})", true, false, {"<none>"}, ""},
      {"empty object", "{}", true, false, {"<none>"}, ""},
      {"neither", R"({"a":{"args":["x"]}})", true, false, {"<none>"}, ""},
      {"flat", R"({"srv":{"url":"x"}})", true, true, {"srv"}, ""},
      {"flat typed", R"({"srv":{"type":"sse"},"t":{"command":"c"}})", true, true, {"srv", "t"}, ""},
      {"array", "[]", false, false, {}, "json: cannot unmarshal array"},
      {"not json", "{", false, false, {}, "unexpected end of JSON input"},
      {"nul", std::string("{\"a\":1}\0", 8), false, false, {}, "invalid character"},
      {"flat bad args",
       R"({"srv":{"command":"c","args":"a"}})",
       false,
       false,
       {},
       "flat-form entry \"srv\": "},
      {"wrapped bad", R"({"mcpServers":{"a":{"timeout":"1"}}})", false, false, {}, "timeout"},
      {"huge timeout", R"({"mcpServers":{"a":{"timeout":1e40}}})", false, false, {}, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sc::ParseConfig(c.input);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().What());
    if (!c.ok) {
      // Only a fragment of the message is compared, so the surrounding wording may change.
      EXPECT_NE(r.error().What().find(c.err), std::string::npos) << r.error().What();
      continue;
    }
    EXPECT_EQ(r->flat, c.flat);
    std::vector<std::string> names;
    // Absent servers get a marker of their own, which keeps them distinct from a map that is
    // present but empty.
    if (!r->servers)
      names.push_back("<none>");
    else
      for (const auto& [n, e] : *r->servers) names.push_back(n);
    EXPECT_EQ(names, c.servers);
  }
}

TEST(MCPServerEntry, ReadWriteAndClassify) {
  auto e = sc::ParseEntry(
      R"({"Type":"http","url":"https://x/mcp","headers":{"A":"1"},"oauth":{"clientId":"c","callbackPort":8080},"timeout":5000,"auth":"z","unknown":[1]})");
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ(e->type, "http");  // keys match ignoring case
  EXPECT_EQ(e->oauth->callback_port, 8080);
  // Writing uses a fixed field order, not the input's: "auth" was given last but comes before
  // "oauth". The "unknown" key is dropped, and "Type" comes back in lower case.
  auto text = base::json::WriteRecord(*e);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"type":"http","url":"https://x/mcp","headers":{"A":"1"},"auth":"z","oauth":{"clientId":"c","callbackPort":8080},"timeout":5000})");
  // Fields at their defaults are left out, so an empty entry writes as an empty object.
  EXPECT_EQ(*base::json::WriteRecord(sc::MCPServerEntry{}), "{}");

  // Without a type, a command means stdio and a URL means HTTP, so an entry with both is both. A
  // type that is set decides alone: "http" with only a command is HTTP. Its value is
  // case-sensitive, so "SSE" matches none of the three.
  struct Case {
    sc::MCPServerEntry e;
    bool stdio, http, sse;
  } cases[] = {
      {{.command = "c"}, true, false, false},
      {{.url = "u"}, false, true, false},
      {{.command = "c", .url = "u"}, true, true, false},
      {{.type = "sse", .url = "u"}, false, false, true},
      {{.type = "SSE", .url = "u"}, false, false, false},
      {{.type = "stdio"}, true, false, false},
      {{.type = "http", .command = "c"}, false, true, false},
      {{}, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sc::IsStdio(c.e), c.stdio) << c.e.type << c.e.command << c.e.url;
    EXPECT_EQ(sc::IsHTTP(c.e), c.http) << c.e.type << c.e.command << c.e.url;
    EXPECT_EQ(sc::IsSSE(c.e), c.sse) << c.e.type << c.e.command << c.e.url;
  }
}

// Gives each test its own tree, root_/repo/sub/deeper, with repo marked as the project root by a
// .git folder. Paths given to Write are relative to root_, so a test can also place files above
// the repository.
class ProjectFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("mcpio-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_ / "repo/sub/deeper");
    fs::create_directories(root_ / "repo/.git");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const fs::path& rel, std::string_view text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

// Server "a" is defined in repo and again in sub/.ziruva; "b" is defined in repo and again in
// sub/.zedod. Both must come from sub, which is read after repo.
TEST_F(ProjectFiles, DeeperAndLaterFilesWinWhole) {
  Write("repo/.mcp.json", R"({"mcpServers":{"a":{"command":"top","args":["x"]},"b":{"url":"b"}}})");
  Write("repo/sub/.zedod/mcp.json", R"({"mcpServers":{"b":{"url":"zedod"}}})");
  Write("repo/sub/.ziruva/mcp.json", R"({"a":{"command":"deep"}})");
  Write(".mcp.json", R"({"mcpServers":{"above":{"command":"x"}}})");  // above the root
  base::log::LineRecorder rec;
  // The recorder replaces the process-wide logger only for the load. The old one is put back
  // before the first ASSERT, which could leave the test early.
  base::log::Logger old = base::log::SetDefault(rec.logger());
  auto cfg = LoadProjectMCP((root_ / "repo/sub").string());
  base::log::SetDefault(old);
  ASSERT_TRUE(cfg) << cfg.error().What();
  ASSERT_TRUE(*cfg && (*cfg)->servers);
  const auto& servers = *(*cfg)->servers;
  // Two and not three: the walk stops at repo, so "above" is never read.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers.at("a").command, "deep");
  EXPECT_TRUE(servers.at("a").args.empty());  // replaced whole
  EXPECT_EQ(servers.at("a").origin, (root_ / "repo/sub/.ziruva/mcp.json").string());
  EXPECT_EQ(servers.at("b").url, "zedod");
  // Project entries get an origin but no scope; only MergeFromSettings sets one.
  EXPECT_TRUE(servers.at("b").scope.empty());
  bool logged = false;
  for (const std::string& line : rec.Lines()) {
    // The count is per file: the flat file holds one server, although two are loaded in all.
    logged = logged || (line.find("loaded flat-form mcp.json") != std::string::npos &&
                        line.find("servers=1") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

// Moves the root from repo to sub, then checks a config without servers, a file that does not
// parse and a path that cannot be read.
TEST_F(ProjectFiles, RootsAndFailures) {
  // A .git file (a linked work tree) marks the root too.
  fs::remove_all(root_ / "repo/.git");
  Write("repo/sub/.git", "gitdir: elsewhere");
  Write("repo/.mcp.json", R"({"mcpServers":{"outer":{"command":"x"}}})");
  Write("repo/sub/.mcp.json", R"({"mcpServers":null})");
  auto cfg = LoadProjectMCP((root_ / "repo/sub").string());
  ASSERT_TRUE(cfg) << cfg.error().What();
  ASSERT_TRUE(cfg->has_value());  // a file was read, though it named no servers
  // The server "outer" sits in repo, now above the root, so it must not show up here.
  EXPECT_FALSE((*cfg)->servers.has_value());

  // The folder "deeper" has no config of its own, but the walk still passes sub, whose file makes
  // the result present.
  auto none = LoadProjectMCP((root_ / "repo/sub/deeper").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->has_value());

  // Valid JSON of the wrong shape, so the failure comes from parsing, not from reading.
  Write("repo/sub/deeper/.zedod/mcp.json", "[]");
  auto bad = LoadProjectMCP((root_ / "repo/sub/deeper").string());
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().What().rfind(
          "parse mcp config " + (root_ / "repo/sub/deeper/.zedod/mcp.json").string() + ": ", 0),
      0u)
      << bad.error().What();

  // The bad file must go first: .zedod is read before .ziruva, so its parse error would hide the
  // read error wanted next.
  fs::remove(root_ / "repo/sub/deeper/.zedod/mcp.json");
  fs::create_directories(root_ / "repo/sub/deeper/.ziruva/mcp.json");  // a folder in the way
  auto unreadable = LoadProjectMCP((root_ / "repo/sub/deeper").string());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().What().starts_with("read mcp config "))
      << unreadable.error().What();
}

// Without the .git folder the walk passes repo and goes on upwards.
TEST_F(ProjectFiles, WalkWithoutGitReachesTheFileSystemRoot) {
  fs::remove_all(root_ / "repo/.git");
  auto dirs = WalkUpToProjectRoot((root_ / "repo/sub").string());
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.front(), (root_ / "repo/sub").string());
  // Some folder above the temporary folder may hold a .git; without one the walk ends at "/".
  EXPECT_TRUE(dirs.back() == "/" || fs::exists(fs::path(dirs.back()) / ".git"));
  // The "/." suffix must not add an entry. The walk from repo starts one level above the walk from
  // sub, so its list is exactly one shorter.
  auto own = WalkUpToProjectRoot((root_ / "repo").string() + "/.");
  ASSERT_EQ(own.size(), dirs.size() - 1);
}

// Merges three settings over two project servers: "a" replaces one, "new" is added and "bad"
// fails, while "keep" has no counterpart in the settings.
TEST(MCPMergeFromSettings, EntriesGetTheUserScopeAndBadOnesAreReported) {
  MCPConfig project;
  project.servers.emplace();
  (*project.servers)["a"] = {.command = "project"};
  (*project.servers)["keep"] = {.command = "k"};
  std::map<std::string, base::json::RawJson> settings = {
      {"a", {R"({"url":"https://s"})"}},
      {"bad", {R"("not an object")"}},
      {"new", {R"({"command":"n"})"}},
  };
  auto merged = MergeFromSettings(project, settings, "userSettings");
  ASSERT_TRUE(merged.config && merged.config->servers);
  const auto& s = *merged.config->servers;
  // These are "a", "keep" and "new"; the failed "bad" leaves no entry behind.
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.at("a").url, "https://s");
  // The project's command is gone, which shows that the entry was replaced whole and not merged
  // field by field.
  EXPECT_TRUE(s.at("a").command.empty());
  EXPECT_EQ(s.at("a").scope, "user");
  EXPECT_EQ(s.at("a").origin, "userSettings");
  EXPECT_EQ(s.at("new").scope, "user");
  EXPECT_TRUE(s.at("keep").scope.empty());
  ASSERT_EQ(merged.errors.size(), 1u);
  EXPECT_TRUE(merged.errors[0].What().starts_with("settings.mcpServers[\"bad\"]: "))
      << merged.errors[0].What();

  // No config and no settings must stay no config, whereas a single settings server is enough to
  // create one.
  auto untouched = MergeFromSettings(std::nullopt, {});
  EXPECT_FALSE(untouched.config.has_value());
  auto created = MergeFromSettings(std::nullopt, {{"x", {R"({"command":"c"})"}}});
  ASSERT_TRUE(created.config && created.config->servers);
  EXPECT_EQ(created.config->servers->size(), 1u);
}

}  // namespace
}  // namespace zedod::cli::mcpio
