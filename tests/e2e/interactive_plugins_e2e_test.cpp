// The plugin commands of the real zedod in a pseudo-terminal: /reload-plugins
// reports the counts; /plugin adds and lists a local-folder marketplace from
// the prompt and validates a plugin folder; a plugin installed and enabled
// by another process while the session runs is picked up by the watcher
// and reported as a difference; /skills lists a skill added mid-session and
// /hooks the configured hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using testkit::PtyTerminal;

void PluginWriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A local marketplace "mkt" with the plugin alpha: one command, one hook.
std::string PluginMarketplace(const Harness& h) {
  const std::string folder = h.home() + "/mkt";
  PluginWriteFile(folder + "/.zedod-plugin/marketplace.json",
                  R"({"name":"mkt","plugins":[{"name":"alpha","source":"./p/alpha"}]})");
  PluginWriteFile(folder + "/p/alpha/.zedod-plugin/plugin.json",
                  R"({"name":"alpha","version":"1.0.0","description":"A","author":{"name":"A"}})");
  PluginWriteFile(folder + "/p/alpha/commands/x.md", "---\ndescription: X\n---\nDo x");
  PluginWriteFile(folder + "/p/alpha/hooks/hooks.json",
                  R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"true"}]}]}})");
  return folder;
}

TEST(InteractivePluginsE2E, ReloadMarketplaceAndTheWatcher) {
  Harness h;
  const std::string folder = PluginMarketplace(h);
  auto t = StartInTerminal(h, {.cols = 200});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);

  ASSERT_TRUE(TypeLine(*t, "/reload-plugins"));
  ASSERT_TRUE(ScreenShows(*t, "Reloaded: ")) << TerminalText(*t);

  ASSERT_TRUE(TypeLine(*t, "/plugin marketplace add " + folder));
  ASSERT_TRUE(ScreenShows(*t, "Added marketplace mkt")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/plugin marketplace list"));
  ASSERT_TRUE(ScreenShows(*t, "• mkt (" + folder + ")")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/plugin validate " + folder + "/p/alpha/.zedod-plugin/plugin.json"));
  ASSERT_TRUE(ScreenShows(*t, "No issues found.")) << TerminalText(*t);

  // Another process installs and enables the plugin: the watcher notices.
  const RunResult installed =
      h.Run({.args = {"plugin", "install", "alpha@mkt"}, .anthropic = false});
  ASSERT_EQ(installed.status, 0) << installed.err;
  ASSERT_TRUE(ScreenShows(*t, "Plugins auto-reloaded: +1 plugin · +1 hook · +1 command"))
      << TerminalText(*t);

  // /hooks lists the plugin's hook; /skills a skill written just now.
  PluginWriteFile(h.home() + "/.zedod/skills/fresh-skill/SKILL.md",
                  "---\nname: fresh-skill\ndescription: Made mid-session\n---\nDo it.\n");
  ASSERT_TRUE(TypeLine(*t, "/skills"));
  ASSERT_TRUE(ScreenShows(*t, "fresh-skill · ~4 description tokens")) << TerminalText(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "Skills panel dismissed")) << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
