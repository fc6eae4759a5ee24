/*
 * Tests how settings text is parsed and how several records fold into one. Most cases go through
 * MustParse, which turns a JSON literal into a record, and then compare fields; the merge test
 * builds two records that overlap in nearly every section, so that each folding rule shows in the
 * result.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

namespace zedod::config {
namespace {

using Strings = std::vector<std::string>;

// A failed parse is recorded without ending the test, and the empty record returned lets the later
// checks run.
Settings MustParse(std::string_view text) {
  auto s = Parse(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().What());
  return s ? *s : Settings{};
}

TEST(SettingsParseTest, NullEmptyAndCase) {
  EXPECT_EQ(MustParse("null"), Settings{});
  EXPECT_FALSE(Parse("").has_value());
  // The capital P shows the match that ignores case, and the unknown key with nested content must
  // not disturb the parse.
  Settings s = MustParse(R"({"Permissions": {"allow": ["Read"]}, "unknownKey": [1, {"x": 2}]})");
  ASSERT_TRUE(s.permissions.has_value());
  EXPECT_EQ(s.permissions->allow, Strings{"Read"});
  // An empty section is kept apart from an absent one.
  EXPECT_TRUE(MustParse(R"({"permissions": {}})").permissions.has_value());
  EXPECT_FALSE(MustParse(R"({"permissions": null})").permissions.has_value());
}

TEST(SettingsParseTest, WrongTypesInvalidateTheFile) {
  // Each text is well-formed JSON with a value of the wrong type, at the top or nested, so a
  // failure comes from the type check and not from the syntax.
  const char* cases[] = {
      R"({"enabledPlugins": []})",
      R"({"enabledPlugins": {"a@b": "yes"}})",
      R"({"permissions": {"allow": "Read"}})",
      R"({"autoMode": {"soft_deny": [1]}})",
      R"({"hooks": {"Stop": {}}})",
      R"({"disableAllHooks": "true"})",
      R"({"search": {"ignore": "x"}})",
      R"({"sandbox": {"network": {"httpProxyPort": "80"}}})",
      R"({"sandbox": {"filesystem": {"allowGitConfig": 1}}})",
      R"({"analytics": {"disabled": 0}})",
      R"({"input": {"editLastQueuedKey": false}})",
      R"({"sideModels": {"fallback": "A"}})",
      R"({"extraKnownMarketplaces": {"m": []}})",
      R"({"pluginConfigs": {"p": {"options": []}}})",
      R"({"disabledMcpServers": [1]})",
      R"({"mcpServers": []})",
      R"({"strictKnownMarketplaces": {}})",
      R"({"blockedMarketplaces": [1]})",
      R"([])",
      R"("text")",
  };
  for (const char* text : cases) EXPECT_FALSE(Parse(text).has_value()) << text;
}

TEST(SettingsParseTest, CarriedSections) {
  Settings s = MustParse(R"({
    "enabledPlugins": {"a@m": true, "b@m": false},
    "extraKnownMarketplaces": {"m": {"source": {"source": "github", "repo": "o/r"}}},
    "pluginConfigs": {"a@m": {"options": {"n": 12345678901234567890, "s": "x"}}},
    "mcpServers": {"srv": {"command": "run", "args": ["-x"]}},
    "blockedMarketplaces": [{"source": "bad"}],
    "input": {"editLastQueuedKey": "off"}
  })");
  EXPECT_EQ(s.enabled_plugins, (std::map<std::string, bool>{{"a@m", true}, {"b@m", false}}));
  // The kept source is normalised: spaces are gone and the keys are sorted, so "repo" now stands
  // before "source".
  EXPECT_EQ(s.extra_known_marketplaces.at("m").source.text, R"({"repo":"o/r","source":"github"})");
  EXPECT_EQ(s.plugin_configs.at("a@m").options.at("s"), "x");
  EXPECT_EQ(s.mcp_servers.at("srv").text, R"({"args":["-x"],"command":"run"})");
  // A source may be a plain string as well as an object; its text keeps the quotes because it is
  // still JSON.
  EXPECT_EQ(s.blocked_marketplaces.at(0).source.text, R"("bad")");
  EXPECT_EQ(s.input->edit_last_queued_key, "off");
}

TEST(SettingsMergeTest, Rules) {
  Settings a = MustParse(R"({
    "permissions": {"allow": ["Read"], "defaultMode": "acceptEdits"},
    "disabledMcpServers": ["a", "b"],
    "pluginConfigs": {"p": {"options": {"x": 1, "y": 2}}},
    "analytics": {"disabled": true},
    "search": {"ignore": ["n"]},
    "hooks": {"Stop": [{"hooks": [{"command": "one"}]}]},
    "sandbox": {"excludedCommands": ["git", "npm"]}
  })");
  Settings b = MustParse(R"({
    "permissions": {"allow": ["Read", "Edit"], "defaultMode": ""},
    "disabledMcpServers": ["b", "c"],
    "pluginConfigs": {"p": {"options": {"x": 3}}},
    "analytics": {"disabled": true},
    "search": {"ignore": []},
    "hooks": {"Stop": [{"hooks": [{"command": "two"}]}]},
    "sandbox": {"excludedCommands": ["npm", "make"]},
    "disableAllHooks": true
  })");
  // The null in the middle must be skipped without affecting the order of the other two.
  Settings m = Merge({&a, nullptr, &b});
  // Permission rules are appended with repeats kept, so "Read" appears twice, while the server
  // list below drops the second "b".
  EXPECT_EQ(m.permissions->allow, (Strings{"Read", "Read", "Edit"}));
  // The later file's empty mode counts as unset and does not clear the earlier one.
  EXPECT_EQ(m.permissions->default_mode, "acceptEdits");
  EXPECT_EQ(m.disabled_mcp_servers, (Strings{"a", "b", "c"}));
  // A plugin's options are replaced as a whole: the later file gives only x, so y from the earlier
  // file is gone.
  EXPECT_EQ(m.plugin_configs.at("p").options.size(), 1u);
  EXPECT_EQ(m.plugin_configs.at("p").options.at("x"), 3);
  EXPECT_FALSE(m.analytics.has_value());
  EXPECT_EQ(m.search->ignore, Strings{"n"});
  // Hook groups for the same event add up across files.
  EXPECT_EQ(m.hooks.at("Stop").size(), 2u);
  EXPECT_EQ(m.sandbox->excluded_commands, (Strings{"git", "npm", "make"}));
  EXPECT_TRUE(m.disable_all_hooks);
  EXPECT_EQ(Merge({}), Settings{});
  // The inputs are untouched.
  EXPECT_EQ(a.permissions->allow, Strings{"Read"});
  // An empty ignore list on its own does not create the section in the merged record, although
  // parsing keeps it.
  EXPECT_FALSE(Merge({&b}).search.has_value());
}

TEST(SettingsMergeTest, HookSettings) {
  const char* hooks = R"("hooks": {"Stop": [{"hooks": [{"command": "x"}]}]})";
  EXPECT_TRUE(MustParse(std::string("{") + hooks + "}").HookSettings().has_value());
  EXPECT_FALSE(MustParse(std::string("{") + hooks + R"(, "disableAllHooks": true})")
                   .HookSettings()
                   .has_value());
  EXPECT_FALSE(MustParse(R"({"hooks": {}})").HookSettings().has_value());
}

}  // namespace
}  // namespace zedod::config
