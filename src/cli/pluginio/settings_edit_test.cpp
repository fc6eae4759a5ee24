#include "cli/pluginio/settings_edit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/test_tree.h"

namespace zedod::cli::pluginio {
namespace {

using config::testing::TempTree;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(SettingsPathForScopeTest, MapsEachScope) {
  TempTree t;
  struct Case {
    std::string scope;
    std::string want;
  } cases[] = {
      {"local", t.project() + "/.zedod/settings.local.json"},
      {"project", t.project() + "/.zedod/settings.json"},
      {"user", t.home() + "/.zedod/settings.json"},
      {"team", t.home() + "/.zedod/settings.json"},
      {"", t.home() + "/.zedod/settings.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SettingsPathForScope(t.env(), c.scope, t.project()), c.want) << c.scope;
  }
  config::Env homeless = t.env();
  homeless.home_dir.clear();
  EXPECT_EQ(SettingsPathForScope(homeless, "user", t.project()), ".zedod/settings.json");
}

TEST(SetMCPServerInSettingsTest, CreatesPrivateFileAndKeepsOtherKeys) {
  TempTree t;
  auto existed = SetMCPServerInSettings(t.env(), "srv", R"({"command":"npx","args":["-y"]})",
                                        "project", t.project());
  ASSERT_TRUE(existed) << existed.error().What();
  EXPECT_FALSE(*existed);
  const std::string path = t.project() + "/.zedod/settings.json";
  EXPECT_EQ(TempTree::Read(path),
            "{\n  \"mcpServers\": {\n    \"srv\": {\n      \"args\": [\n        \"-y\"\n      ],\n"
            "      \"command\": \"npx\"\n    }\n  }\n}\n");
  EXPECT_EQ(ModeOf(path), 0600u);

  // Unknown keys and their big integers survive; a second server joins.
  TempTree::Write(path, R"({"zz":{"n":123456789012345678901234},"mcpServers":{"a":{}},"b":1})");
  existed = SetMCPServerInSettings(t.env(), "srv", "{}", "project", t.project());
  ASSERT_TRUE(existed);
  EXPECT_FALSE(*existed);
  EXPECT_EQ(TempTree::Read(path),
            "{\n  \"b\": 1,\n  \"mcpServers\": {\n    \"a\": {},\n    \"srv\": {}\n  },\n"
            "  \"zz\": {\n    \"n\": 123456789012345678901234\n  }\n}\n");
}

TEST(SetMCPServerInSettingsTest, RemovesNameAndEmptiedKey) {
  TempTree t;
  const std::string path = t.home() + "/.zedod/settings.json";
  TempTree::Write(path, R"({"mcpServers":{"srv":{"url":"https://x"}},"model":"m"})");
  auto existed = SetMCPServerInSettings(t.env(), "srv", std::nullopt, "user", t.project());
  ASSERT_TRUE(existed);
  EXPECT_TRUE(*existed);
  EXPECT_EQ(TempTree::Read(path), "{\n  \"model\": \"m\"\n}\n");

  // Absent name, absent file: a miss that writes and creates nothing.
  existed = SetMCPServerInSettings(t.env(), "srv", std::nullopt, "user", t.project());
  ASSERT_TRUE(existed);
  EXPECT_FALSE(*existed);
  existed = SetMCPServerInSettings(t.env(), "srv", std::nullopt, "local", t.project());
  ASSERT_TRUE(existed);
  EXPECT_FALSE(*existed);
  EXPECT_FALSE(std::filesystem::exists(t.project() + "/.zedod"));
}

TEST(SetMCPServerInSettingsTest, UnusableFileOrJsonLeavesBytes) {
  TempTree t;
  const std::string path = t.project() + "/.zedod/settings.local.json";
  struct Case {
    std::string file;
    std::string server;
    std::string want_error;
  } cases[] = {
      {"{\"mcpServers\": {", "{}", path},
      {"[1,2]", "{}", path},
      {std::string("{\"a\":\"\0\"}", 9), "{}", path},
      {"{\"x\":1}", "{\"a\":", "invalid mcp server JSON"},
      {"{\"x\":1}", std::string("{}\0", 3), "invalid mcp server JSON"},
  };
  for (const auto& c : cases) {
    TempTree::Write(path, c.file);
    auto r = SetMCPServerInSettings(t.env(), "srv", c.server, "local", t.project());
    ASSERT_FALSE(r) << c.file;
    EXPECT_NE(r.error().What().find(c.want_error), std::string::npos) << r.error().What();
    EXPECT_EQ(TempTree::Read(path), c.file);
  }
  // A blank file is an empty object.
  TempTree::Write(path, " \n\t");
  ASSERT_TRUE(SetMCPServerInSettings(t.env(), "s", "[1]", "local", t.project()));
  EXPECT_EQ(TempTree::Read(path), "{\n  \"mcpServers\": {\n    \"s\": [\n      1\n    ]\n  }\n}\n");
}

TEST(ClearMCPServersInSettingsTest, ClearsOnlyWhenThereAreServers) {
  TempTree t;
  const std::string path = t.project() + "/.zedod/settings.json";
  TempTree::Write(path, R"({"mcpServers":{"b":{},"a":{"command":"x"}},"k":[]})");
  auto names = ClearMCPServersInSettings(t.env(), "project", t.project());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(TempTree::Read(path), "{\n  \"k\": []\n}\n");

  for (std::string text : {"{\"k\":[]}", "{\"mcpServers\":{}}", "{\"mcpServers\":[1]}", "{oops"}) {
    TempTree::Write(path, text);
    names = ClearMCPServersInSettings(t.env(), "project", t.project());
    ASSERT_TRUE(names) << text;
    EXPECT_TRUE(names->empty());
    EXPECT_EQ(TempTree::Read(path), text);
  }
  // No folder: nothing made.
  TempTree other;
  ASSERT_TRUE(ClearMCPServersInSettings(other.env(), "project", other.project()));
  EXPECT_FALSE(std::filesystem::exists(other.project() + "/.zedod"));
}

}  // namespace
}  // namespace zedod::cli::pluginio

namespace zedod::cli::pluginio {
namespace {

TEST(EnablePluginInSettingsTest, CreatesTheFileAndKeepsUnknownKeys) {
  TempTree t;
  const std::string path = t.project() + "/.zedod/settings.json";
  ASSERT_TRUE(EnablePluginInSettings(t.env(), "fmt@tools", true, "project", t.project()));
  EXPECT_EQ(TempTree::Read(path), "{\n  \"enabledPlugins\": {\n    \"fmt@tools\": true\n  }\n}\n");

  TempTree::Write(path, R"j({"zeta":{"x":[1,2]},"permissions":{"allow":["Bash(ls)"]},)j"
                        R"j("enabledPlugins":"junk","alpha":1})j");
  ASSERT_TRUE(EnablePluginInSettings(t.env(), "a&b@m", false, "project", t.project()));
  EXPECT_EQ(TempTree::Read(path),
            "{\n  \"alpha\": 1,\n  \"enabledPlugins\": {\n    \"a\\u0026b@m\": false\n  },\n"
            "  \"permissions\": {\n    \"allow\": [\n      \"Bash(ls)\"\n    ]\n  },\n"
            "  \"zeta\": {\n    \"x\": [\n      1,\n      2\n    ]\n  }\n}\n");
}

TEST(EnablePluginInSettingsTest, UnusableFilesStayByteForByteAndTheEditSaysSo) {
  TempTree t;
  const std::string path = t.home() + "/.zedod/settings.json";
  const std::string texts[] = {"{\"a\": 1,", "[]", "7", std::string("{\"a\":1}\0junk", 12),
                               "\xff\xfe{"};
  for (const std::string& text : texts) {
    TempTree::Write(path, text);
    struct Edit {
      const char* what;
      base::Status st;
    } edits[] = {
        {"enable", EnablePluginInSettings(t.env(), "p@m", true, "user", "")},
        {"remove", RemovePluginFromSettings(t.env(), "p@m", "user", "")},
        {"disable server", SetMCPServerDisabled(t.env(), "s", true, "user", "")},
    };
    for (const auto& e : edits) {
      ASSERT_FALSE(e.st) << e.what << " on " << text;
      EXPECT_NE(e.st.error().What().find(path), std::string::npos) << e.st.error().What();
    }
    EXPECT_EQ(TempTree::Read(path), text);
    EXPECT_EQ(FindPluginScope(t.env(), "p@m", t.project()), "user");
  }
}

TEST(RemovePluginFromSettingsTest, RemovesTheIdAndAnEmptiedKey) {
  TempTree t;
  const std::string path = t.project() + "/.zedod/settings.local.json";
  TempTree::Write(path, R"({"enabledPlugins":{"a@m":true,"b@m":false},"k":1})");
  ASSERT_TRUE(RemovePluginFromSettings(t.env(), "a@m", "local", t.project()));
  EXPECT_EQ(TempTree::Read(path),
            "{\n  \"enabledPlugins\": {\n    \"b@m\": false\n  },\n  \"k\": 1\n}\n");
  ASSERT_TRUE(RemovePluginFromSettings(t.env(), "b@m", "local", t.project()));
  EXPECT_EQ(TempTree::Read(path), "{\n  \"k\": 1\n}\n");

  // Not listed: the file is not rewritten; no file: none is made.
  TempTree::Write(path, R"({"k":1})");
  ASSERT_TRUE(RemovePluginFromSettings(t.env(), "b@m", "local", t.project()));
  EXPECT_EQ(TempTree::Read(path), R"({"k":1})");
  ASSERT_TRUE(RemovePluginFromSettings(t.env(), "b@m", "user", t.project()));
  EXPECT_FALSE(std::filesystem::exists(t.home() + "/.zedod"));
}

TEST(FindScopeTest, FirstOfLocalProjectUser) {
  TempTree t;
  const std::string local = t.project() + "/.zedod/settings.local.json";
  const std::string project = t.project() + "/.zedod/settings.json";
  const std::string user = t.home() + "/.zedod/settings.json";
  EXPECT_EQ(FindPluginScope(t.env(), "a@m", t.project()), "user");
  EXPECT_EQ(FindMCPServerScope(t.env(), "s", t.project()), "user");
  TempTree::Write(user, R"({"enabledPlugins":{"a@m":true},"disabledMcpServers":["s"]})");
  TempTree::Write(local, R"({"enabledPlugins":{"a@m":false},"disabledMcpServers":[1,"s"]})");
  TempTree::Write(project, R"({"enabledPlugins":{"b@m":true},"disabledMcpServers":["t"]})");
  EXPECT_EQ(FindPluginScope(t.env(), "a@m", t.project()), "local");
  EXPECT_EQ(FindPluginScope(t.env(), "b@m", t.project()), "project");
  EXPECT_EQ(FindMCPServerScope(t.env(), "s", t.project()), "local");
  EXPECT_EQ(FindMCPServerScope(t.env(), "t", t.project()), "project");
  // A broken file is passed over.
  TempTree::Write(local, "{oops");
  EXPECT_EQ(FindPluginScope(t.env(), "a@m", t.project()), "user");
  EXPECT_EQ(FindMCPServerScope(t.env(), "s", t.project()), "user");
}

TEST(SetMCPServerDisabledTest, KeepsTextsOnceAndDropsTheRest) {
  TempTree t;
  const std::string path = t.project() + "/.zedod/settings.json";
  TempTree::Write(path, R"({"disabledMcpServers":["s","x",7,"s",{"a":1},"x"]})");
  ASSERT_TRUE(SetMCPServerDisabled(t.env(), "s", false, "project", t.project()));
  EXPECT_EQ(TempTree::Read(path), "{\n  \"disabledMcpServers\": [\n    \"x\"\n  ]\n}\n");
  ASSERT_TRUE(SetMCPServerDisabled(t.env(), "y", true, "project", t.project()));
  ASSERT_TRUE(SetMCPServerDisabled(t.env(), "y", true, "project", t.project()));
  EXPECT_EQ(TempTree::Read(path),
            "{\n  \"disabledMcpServers\": [\n    \"x\",\n    \"y\"\n  ]\n}\n");
  ASSERT_TRUE(SetMCPServerDisabled(t.env(), "x", false, "project", t.project()));
  ASSERT_TRUE(SetMCPServerDisabled(t.env(), "y", false, "project", t.project()));
  EXPECT_EQ(TempTree::Read(path), "{}\n");
  // Enabling on a missing file still writes it.
  ASSERT_TRUE(SetMCPServerDisabled(t.env(), "z", false, "local", t.project()));
  EXPECT_EQ(TempTree::Read(t.project() + "/.zedod/settings.local.json"), "{}\n");
}

}  // namespace
}  // namespace zedod::cli::pluginio
