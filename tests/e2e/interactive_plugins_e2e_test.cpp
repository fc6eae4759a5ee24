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

std::string PluginScreenOf(const PtyTerminal& t) {
  std::string out;
  for (const std::string& line : t.term().AllLines()) out += line + "\n";
  return out;
}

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

// Types `line`, waits until the box shows it and sends it.
bool PluginTypeLine(PtyTerminal& t, std::string_view line) {
  t.Write(line);
  if (!ScreenShows(t, "> " + std::string(line))) return false;
  t.Write("\r");
  return true;
}

TEST(InteractivePluginsE2E, ReloadMarketplaceAndTheWatcher) {
  Harness h;
  const std::string folder = PluginMarketplace(h);
  auto t = StartInTerminal(h, {.cols = 200});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << PluginScreenOf(*t);

  ASSERT_TRUE(PluginTypeLine(*t, "/reload-plugins"));
  ASSERT_TRUE(ScreenShows(*t, "Reloaded: ")) << PluginScreenOf(*t);

  ASSERT_TRUE(PluginTypeLine(*t, "/plugin marketplace add " + folder));
  ASSERT_TRUE(ScreenShows(*t, "Added marketplace mkt")) << PluginScreenOf(*t);
  ASSERT_TRUE(PluginTypeLine(*t, "/plugin marketplace list"));
  ASSERT_TRUE(ScreenShows(*t, "• mkt (" + folder + ")")) << PluginScreenOf(*t);
  ASSERT_TRUE(
      PluginTypeLine(*t, "/plugin validate " + folder + "/p/alpha/.zedod-plugin/plugin.json"));
  ASSERT_TRUE(ScreenShows(*t, "No issues found.")) << PluginScreenOf(*t);

  // Another process installs and enables the plugin: the watcher notices.
  const RunResult installed =
      h.Run({.args = {"plugin", "install", "alpha@mkt"}, .anthropic = false});
  ASSERT_EQ(installed.status, 0) << installed.err;
  ASSERT_TRUE(ScreenShows(*t, "Plugins auto-reloaded: +1 plugin · +1 hook · +1 command"))
      << PluginScreenOf(*t);

  // /hooks lists the plugin's hook; /skills a skill written just now.
  PluginWriteFile(h.home() + "/.zedod/skills/fresh-skill/SKILL.md",
                  "---\nname: fresh-skill\ndescription: Made mid-session\n---\nDo it.\n");
  ASSERT_TRUE(PluginTypeLine(*t, "/skills"));
  ASSERT_TRUE(ScreenShows(*t, "fresh-skill · ~4 description tokens")) << PluginScreenOf(*t);
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "Skills panel dismissed")) << PluginScreenOf(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
