/*
 * Checks the paths built for accepted ids, the refusal of ids that are not plain components, and
 * the exact text of the component error. A table drives both folder kinds from the same id, so
 * their differing forms can be compared side by side.
 */
#include "cli/pluginio/plugins_dir.h"

#include <gtest/gtest.h>

namespace zedod::cli::pluginio {
namespace {

TEST(PluginsDirTest, HomeOrRelative) {
  config::Env env;
  env.home_dir = "/home/u";
  EXPECT_EQ(PluginsDir(env), "/home/u/.zedod/plugins");
  env.home_dir.clear();
  EXPECT_EQ(PluginsDir(env), ".zedod/plugins");
}

TEST(PluginsDirTest, DataAndPrivateHomeFolders) {
  // An "@" becomes "--" in the data form but "_" in the private-home form. The NUL case is built
  // with an explicit length of 4, since the literal would otherwise be cut at the NUL.
  struct Case {
    std::string id;
    std::string data;     // empty: refused
    std::string sandbox;  // empty: refused
  } cases[] = {
      {"fmt@tools", "/p/data/fmt--tools", "/p/sandbox/fmt_tools"},
      {"fmt", "/p/data/fmt", "/p/sandbox/fmt"},
      {"a.b_c-d@m", "/p/data/a.b_c-d--m", "/p/sandbox/a.b_c-d_m"},
      {"\xc3\xa9@m", "/p/data/\xc3\xa9--m", "/p/sandbox/__m"},
      {"..", "", ""},
      {".", "", ""},
      {"", "", ""},
      {"a/b", "", ""},
      {"a\\b@m", "", ""},
      {"x@..", "", ""},
      {"x@", "", ""},
      {"..@m", "", ""},
      {std::string("a\0@m", 4), "", ""},
  };
  for (const auto& c : cases) {
    auto data = PluginDataDir("/p", c.id);
    auto sandbox = PluginSandboxDir("/p", c.id);
    // An empty data path marks a refusal by both functions, so the sandbox column is not
    // consulted.
    if (c.data.empty()) {
      EXPECT_FALSE(data) << c.id;
      EXPECT_FALSE(sandbox) << c.id;
      continue;
    }
    ASSERT_TRUE(data) << c.id << ": " << data.error().What();
    ASSERT_TRUE(sandbox) << c.id;
    EXPECT_EQ(*data, c.data);
    EXPECT_EQ(*sandbox, c.sandbox);
  }
  EXPECT_EQ(PrivateHomeName(""), "plugin");
  auto st = CheckPathComponent("version", "1/2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "version \"1/2\" is not a plain folder name");
}

}  // namespace
}  // namespace zedod::cli::pluginio
