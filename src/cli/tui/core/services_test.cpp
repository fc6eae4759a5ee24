/*
 * Checks the spinner's single tick chain, the order and fault tolerance of the settings reader,
 * and the text sent for QR codes and window titles. The settings test works on real files in a
 * temporary folder named after the process id, cleared before and after, so parallel runs do not
 * collide.
 */
#include "cli/tui/core/services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/tui/core/spinner.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace fs = std::filesystem;

// The parent folders are created first because ofstream does not create them.
void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Start returns true only when a new chain has to begin, and Tick returns whether the chain goes
// on.
TEST(SpinnerTest, OneChainEvenAcrossAQuickStopAndStart) {
  Spinner s;
  EXPECT_TRUE(s.Start("tasks"));
  EXPECT_FALSE(s.Start("btw"));
  EXPECT_FALSE(s.Start("tasks"));
  // "btw" still subscribes, so the next tick advances the frame to 1.
  s.Stop("tasks");
  EXPECT_TRUE(s.Tick());
  EXPECT_EQ(s.FrameIndex(), 1);
  s.Stop("btw");
  // The tick of the ended chain is still in flight: a new subscriber rides
  // on it instead of starting a second chain.
  EXPECT_FALSE(s.Start("tasks"));
  s.Stop("tasks");
  EXPECT_FALSE(s.Start("tasks"));
  EXPECT_TRUE(s.Tick());
  s.Stop("tasks");
  // Also shows that a repeated Start counts once: "tasks" was started twice in a row above, and
  // one Stop was enough to remove it.
  EXPECT_FALSE(s.Tick());  // the chain runs out without advancing
  EXPECT_EQ(s.FrameIndex(), 2);
  EXPECT_TRUE(s.Start("voice"));  // now a new chain begins
  // The frame index carries over between chains: 2 plus these 8 ticks makes 10.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(s.Tick());
  EXPECT_EQ(s.Frame(), "⠋");  // ten frames later the first glyph again
}

TEST(SettingsReaderTest, MergesReadableFilesInOrderAndSkipsBadOnes) {
  const fs::path root = fs::temp_directory_path() / ("tui-settings-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path home = root / "home";
  const fs::path project = root / "project";
  EXPECT_FALSE(LoadSettings(project.string(), home.string()));
  const auto paths = SettingsPaths(project.string(), home.string());
  ASSERT_EQ(paths.size(), 8u);
  EXPECT_EQ(paths[0], (home / ".ziruva/settings.json").string());
  EXPECT_EQ(paths[7], (project / ".zedod/settings.local.json").string());
  EXPECT_EQ(SettingsPaths(project.string(), "").size(), 4u);

  WriteFile(project / ".zedod/settings.local.json", R"({"enabledPlugins":{"b@m":false}})");
  auto only = LoadSettings(project.string(), home.string());
  ASSERT_TRUE(only);
  EXPECT_EQ(only->enabled_plugins, (std::map<std::string, bool>{{"b@m", false}}));

  // b@m is true here but false in the project's later file, so false must win, while a@m survives
  // because the maps merge key by key.
  WriteFile(home / ".zedod/settings.json", R"({"enabledPlugins":{"a@m":true,"b@m":true}})");
  // A file that fails to parse must not cost the others their settings.
  WriteFile(project / ".ziruva/settings.json", "{not json");
  fs::create_directories(project / ".ziruva/settings.local.json");  // a folder: unreadable
  auto merged = LoadSettings(project.string(), home.string());
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->enabled_plugins, (std::map<std::string, bool>{{"a@m", true}, {"b@m", false}}));
  fs::remove_all(root);
}

TEST(SmallServicesTest, QrCodeAndTitle) {
  const std::string qr = FormatQRCode("https://example.com/login?code=abc");
  ASSERT_FALSE(qr.empty());
  EXPECT_NE(qr.find("█"), std::string::npos);
  // 8000 bytes exceed what the largest QR code can hold.
  EXPECT_EQ(FormatQRCode(std::string(8000, 'x')), "");
  // Sent raw, the BEL would end the title sequence early and the terminal would act on what
  // follows; the last check expects ESC as ^[ and BEL as ^G, with only the closing BEL real.
  const auto title = WindowTitle("name\x1b]52;c;ZXZpbA==\a\x1b[2J");
  ASSERT_TRUE(title);
  const platform::termui::Msg raw = title();
  const auto* msg = raw.As<platform::termui::RawWriteMsg>();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->bytes, platform::termui::WindowTitleSequence("name\x1b]52;c;ZXZpbA==\a\x1b[2J"));
  EXPECT_EQ(msg->bytes, "\x1b]0;name^[]52;c;ZXZpbA==^G^[[2J\a");
}

}  // namespace
}  // namespace zedod::cli::tui::core
