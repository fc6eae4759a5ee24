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
