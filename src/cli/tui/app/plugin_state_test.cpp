// The plugin summary rows: hook counting, names from "*.md" files only,
// failed rows, grouping by marketplace, reserved aliases, the marketplace
// source as listed, and a plugin folder of 10,000 commands.
#include "cli/tui/app/plugin_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cli/localenv/filesystem.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::tui::app {
namespace {

// Gives each test its own temporary folder and a real local file system, so the folder listings
// under test read actual files.
class PluginStateTest : public ::testing::Test {
 protected:
  // Creates the parent folders as needed and returns the full path of the file. The stream is a
  // temporary, so the file is closed before the path is handed back.
  std::string Write(const std::string& rel, std::string_view text) {
    const std::filesystem::path p = std::filesystem::path(dir_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Only joins the path and creates nothing, so tests can also name folders that do not exist.
  std::string Path(const std::string& rel) const { return dir_.path() + "/" + rel; }

  localenv::testing::TempDir dir_;
  std::shared_ptr<localenv::FS> fs_ = std::make_shared<localenv::FS>();
};

// Two command folders, a missing one and a text file together must give just x and y.
TEST_F(PluginStateTest, OneRowCountsHooksAndNamesFromMarkdownOnly) {
  Write("p/commands/x.md", "Do x");
  Write("p/commands/y.md", "Do y");
  Write("p/commands/notes.txt", "no");
  Write("p/more/x.md", "again");  // a second folder repeats a name
  Write("p/agents/a.md", "---\nname: a\n---\nhi");
  Write("p/skills/s/SKILL.md", "---\nname: s\ndescription: d\n---\nbody");
  plugin::LoadedPlugin p;
  p.manifest.name = "fmt";
  p.manifest.version = "1.0.0";
  p.manifest.user_config["token"] = {};
  // With two "@" in the id, the split must fall at the first one: the name is "fmt" and the
  // marketplace "tools@x".
  p.source = "fmt@tools@x";
  p.enabled = true;
  p.commands_paths = {Path("p/commands"), Path("p/more"), Path("p/missing")};
  p.agents_paths = {Path("p/agents")};
  p.skills_paths = {Path("p/skills"), Path("p/none")};
  hook::Handler h;
  h.command = "true";
  hook::MatcherGroup two, one, none;
  two.hooks = {h, h};
  one.hooks = {h};
  // PreToolUse has groups of 2 and 1 handlers, so 3 in all; Stop has one group without handlers
  // and must stay out of the summary.
  p.hooks_config = hook::Settings{.hooks = {{"PreToolUse", {two, one}}, {"Stop", {none}}}};
  p.mcp_servers = mcp::serverconfig::ServerMap{{"a", {}}, {"b", {}}};

  const core::PluginInfo row = BuildPluginInfo(fs_, p);
  EXPECT_EQ(row.hook_summary, (std::vector<core::HookEntry>{{"PreToolUse", 3}}));
  EXPECT_EQ(row.hooks, 3);
  EXPECT_EQ(row.command_names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(row.commands, 2);
  EXPECT_EQ(row.agent_names, (std::vector<std::string>{"a"}));
  EXPECT_EQ(row.skill_names, (std::vector<std::string>{"s"}));
  EXPECT_EQ(row.mcp_servers, 2);
  EXPECT_EQ(row.marketplace, "tools@x");
  EXPECT_TRUE(row.has_user_config);
  EXPECT_TRUE(row.enabled);
  EXPECT_FALSE(row.failed);
}

// Of the four errors only the first gives a row: the second repeats its id, the third has no id
// and the fourth names a plugin already listed.
TEST_F(PluginStateTest, FailedRowsOnePerIdAndNoneWithoutId) {
  std::vector<core::PluginInfo> rows = {core::PluginInfo{.name = "ok", .source = "ok@a"}};
  AppendFailedPlugins(rows, {{.type = "t", .plugin_id = "bad@b", .message = "first"},
                             {.type = "t", .plugin_id = "bad@b", .message = "second"},
                             {.type = "t", .plugin_id = "", .message = "general"},
                             {.type = "t", .plugin_id = "ok@a", .message = "loaded anyway"}});
  ASSERT_EQ(rows.size(), 2u);
  // Compares the whole row, so fields that a failed plugin does not fill must keep their defaults.
  EXPECT_EQ(rows[1], (core::PluginInfo{.name = "bad",
                                       .source = "bad@b",
                                       .marketplace = "b",
                                       .failed = true,
                                       .failed_message = "first"}));
}

// Marketplaces rank a=0, b=1 and the empty one 2, which gives 1 and 3, then 2 and 5, then 4.
// Within a group the old order must hold, and an empty marketplace is a group like the others.
TEST_F(PluginStateTest, GroupedByFirstAppearanceOfTheMarketplace) {
  std::vector<core::PluginInfo> rows = {{.name = "1", .marketplace = "a"},
                                        {.name = "2", .marketplace = "b"},
                                        {.name = "3", .marketplace = "a"},
                                        {.name = "4", .marketplace = ""},
                                        {.name = "5", .marketplace = "b"}};
  SortPluginsByMarketplaceGroup(rows);
  std::string order;
  for (const auto& r : rows) order += r.name;
  EXPECT_EQ(order, "13254");
}

// One command with a reserved alias and a free one: "help" must be refused without costing the
// command its other alias "l".
TEST_F(PluginStateTest, ReservedAliasesAreNotRegistered) {
  std::vector<pluginio::PluginCommand> commands = {
      {.name = "tools:lint",
       .plugin_name = "tools",
       .aliases = std::vector<std::string>{"help", "l"}}};
  const command::PluginRegistry reg = RebuildPluginCommandRegistry(commands);
  ASSERT_EQ(reg.Rejected().size(), 1u);
  EXPECT_EQ(reg.Rejected()[0].name, "help");
  EXPECT_TRUE(reg.Lookup("l").match.has_value());
  EXPECT_FALSE(reg.Lookup("help").match.has_value());
}

TEST_F(PluginStateTest, MarketplaceSourceAsListed) {
  // The cases set more fields than the expected one where precedence matters: a GitHub source
  // prefers the repository to the URL, a git one the URL to the path, and a directory shows its
  // path even with a repository set. The "npm" cases take the fallback, first to a filled field,
  // then to the type itself.
  struct Case {
    plugin::MarketplaceSource source;
    std::string want;
  } cases[] = {
      {{.source = "github", .repo = "o/r", .url = "u"}, "o/r"},
      {{.source = "git", .url = "git@h:o/r.git", .path = "p"}, "git@h:o/r.git"},
      {{.source = "git-subdir", .path = "sub"}, "sub"},
      {{.source = "directory", .repo = "r", .path = "/m"}, "/m"},
      {{.source = "file", .path = "/m.json"}, "/m.json"},
      {{.source = "npm", .url = "https://x"}, "https://x"},
      {{.source = "npm"}, "npm"},
  };
  // The expected text is printed on failure to tell which case broke.
  for (const Case& c : cases) EXPECT_EQ(MarketplaceSourceDisplay(c.source), c.want) << c.want;
}

TEST_F(PluginStateTest, TenThousandCommandFiles) {
  // Write creates the folder along with the first file, c0; the loop then starts at 1 and goes to
  // 9999, which makes 10,000 files.
  const std::string dir = Write("big/commands/c0.md", "x");
  const std::string folder = std::filesystem::path(dir).parent_path().string();
  for (int i = 1; i < 10000; ++i) {
    // Opened directly, since the folder exists by now and Write would check for it on each file.
    std::ofstream(folder + "/c" + std::to_string(i) + ".md", std::ios::binary) << "x";
  }
  plugin::LoadedPlugin p;
  p.manifest.name = "big";
  p.source = "big@m";
  p.commands_paths = {Path("big/commands")};
  const core::PluginInfo row = BuildPluginInfo(fs_, p);
  EXPECT_EQ(row.commands, 10000);
  // The order is that of strings, not numbers: "c10" comes before "c2".
  EXPECT_TRUE(std::is_sorted(row.command_names.begin(), row.command_names.end()));
}

}  // namespace
}  // namespace zedod::cli::tui::app
