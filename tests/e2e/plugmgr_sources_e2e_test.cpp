// The plugin manager of the real zedod in a pseudo-terminal, over what it
// fetches and installs: a marketplace added from the dialog by the URL of
// its marketplace.json (served on 127.0.0.1), and a plugin installed from
// it; a batch install of a good plugin, one whose folder is missing and one
// whose manifest is broken, where the good one installs and each failure
// shows its own message and Errors row.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "terminal_run.h"

namespace zedod::e2e {
namespace {

using testkit::PtyTerminal;

constexpr std::string_view kSrcDown = "\x1b[B";

void SrcWriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string SrcReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Opens the manager and goes `tabs` tabs to the right.
bool SrcOpenTab(PtyTerminal& t, int tabs, std::string_view shows) {
  if (!TypeLine(t, "/plugin")) return false;
  if (!ScreenShows(t, "Marketplaces")) return false;
  for (int i = 0; i < tabs; ++i) t.Write("\t");
  return ScreenShows(t, shows);
}

TEST(PlugMgrSourcesE2E, MarketplaceFileByURLThenInstallFromIt) {
  Harness h;
  const std::string plugin = h.home() + "/webplug";
  SrcWriteFile(plugin + "/.zedod-plugin/plugin.json", R"({"name":"web","version":"2.0.0"})");
  fakegateway::FakeGateway web;
  const std::string manifest =
      R"({"name":"webtools","plugins":[{"name":"web","description":"From the web",)"
      R"("source":{"source":"directory","path":")" +
      plugin + R"("}}]})";
  web.SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.path == "/m/marketplace.json") return fakegateway::Response::Json(manifest);
    return fakegateway::Response::Error(404, "no");
  });
  const std::string url = web.BaseUrl() + "/m/marketplace.json";

  // Without the test switch a loopback address is refused.
  const RunResult refused =
      h.Run({.args = {"plugin", "marketplace", "add", url}, .anthropic = false});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE((refused.out + refused.err).find("loopback"), std::string::npos)
      << refused.out << refused.err;
  EXPECT_TRUE(web.Requests().empty());

  auto t = StartInTerminal(
      h, {.rows = 30, .cols = 160, .env = {{"ZEDOD_TEST_PLUGIN_FETCH_LOOPBACK", "1"}}});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(SrcOpenTab(*t, 2, "No marketplaces configured.")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "https://example.com/marketplace.json")) << TerminalText(*t);
  t->Write(url);
  ASSERT_TRUE(ScreenShows(*t, url)) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "● webtools")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "1 available")) << TerminalText(*t);
  const std::string known = SrcReadFile(h.home() + "/.zedod/plugins/known_marketplaces.json");
  EXPECT_NE(known.find("\"source\": \"url\""), std::string::npos) << known;
  EXPECT_EQ(SrcReadFile(h.home() + "/.zedod/plugins/marketplaces/webtools/.zedod-plugin/"
                                   "marketplace.json"),
            manifest);

  // Discover lists its plugin; the detail view installs it for the user.
  for (int i = 0; i < 2; ++i) t->Write("\t");
  ASSERT_TRUE(ScreenShows(*t, "Discover plugins (1/1)")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "web · webtools")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Install for you (user scope)")) << TerminalText(*t);
  t->Write("\r");
  ASSERT_TRUE(ScreenShows(*t, "Installed web@webtools.")) << TerminalText(*t);
  const std::string installed = SrcReadFile(h.home() + "/.zedod/plugins/installed_plugins.json");
  EXPECT_NE(installed.find("\"web@webtools\""), std::string::npos) << installed;
  EXPECT_TRUE(std::filesystem::exists(h.home() +
                                      "/.zedod/plugins/cache/webtools/web/2.0.0/.zedod-plugin/"
                                      "plugin.json"));
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

TEST(PlugMgrSourcesE2E, BatchInstallNamesEachFailureAndInstallsTheRest) {
  Harness h;
  const std::string folder = h.home() + "/mkt";
  SrcWriteFile(folder + "/.zedod-plugin/marketplace.json",
               R"({"name":"tools","plugins":[{"name":"good","source":"./p/good"},)"
               R"({"name":"missing","source":"./p/missing"},)"
               R"({"name":"broken","source":"./p/broken"}]})");
  SrcWriteFile(folder + "/p/good/.zedod-plugin/plugin.json",
               R"({"name":"good","version":"1.0.0"})");
  SrcWriteFile(folder + "/p/broken/.zedod-plugin/plugin.json", R"({"name":"broken",)");

  auto t = StartInTerminal(h, {.rows = 40, .cols = 200});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "> ")) << TerminalText(*t);
  ASSERT_TRUE(TypeLine(*t, "/plugin marketplace add " + folder));
  ASSERT_TRUE(ScreenShows(*t, "Added marketplace tools")) << TerminalText(*t);

  ASSERT_TRUE(SrcOpenTab(*t, 0, "Discover plugins (1/3)")) << TerminalText(*t);
  t->Write(" ");
  t->Write(kSrcDown);
  t->Write(" ");
  t->Write(kSrcDown);
  t->Write(" ");
  ASSERT_TRUE(ScreenShows(*t, "i=install(3)")) << TerminalText(*t);
  t->Write("i");
  ASSERT_TRUE(ScreenShows(*t, "Installed 1 of 3 plugins.")) << TerminalText(*t);

  // The Errors tab, one row per failed plugin with its own cause.
  ASSERT_TRUE(ScreenShows(*t, "Errors (2)")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "missing@tools")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t,
                          "plugin manifest not found: resolve dependencies: ./p/missing not "
                          "found in " +
                              folder))
      << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "broken@tools")) << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "plugin manifest is invalid: resolve dependencies: parse manifest " +
                                  folder + "/p/broken/.zedod-plugin/plugin.json"))
      << TerminalText(*t);
  const std::string screen = TerminalText(*t);
  EXPECT_EQ(screen.find("No plugin errors"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("escapes"), std::string::npos) << screen;

  const std::string installed = SrcReadFile(h.home() + "/.zedod/plugins/installed_plugins.json");
  EXPECT_NE(installed.find("\"good@tools\""), std::string::npos) << installed;
  EXPECT_EQ(installed.find("missing@tools"), std::string::npos) << installed;
  EXPECT_EQ(installed.find("broken@tools"), std::string::npos) << installed;
  EXPECT_NE(SrcReadFile(h.home() + "/.zedod/settings.json").find("\"good@tools\": true"),
            std::string::npos);

  // Esc leaves the manager; the report names both failures.
  t->Write("\x1b");
  ASSERT_TRUE(ScreenShows(*t, "missing@tools: resolve dependencies: ./p/missing not found in"))
      << TerminalText(*t);
  ASSERT_TRUE(ScreenShows(*t, "broken@tools: resolve dependencies: parse manifest"))
      << TerminalText(*t);
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
