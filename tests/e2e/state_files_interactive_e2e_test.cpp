// End to end in a terminal: an interactive start over state files it cannot
// read. A trusted-folders file that does not parse (or is a FIFO) is named
// when the answer cannot be remembered and is never rewritten; plugin
// registry files that are FIFOs do not stop the start, and Ctrl+C twice
// still quits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "terminal_run.h"

namespace zedod::e2e {
namespace {

namespace fs = std::filesystem;

class StateFilesInteractiveE2E : public ::testing::Test {
 protected:
  StateFilesInteractiveE2E() {
    // Project settings that widen what runs: the start asks about trust.
    fs::create_directories(h_.project() + "/.zedod");
    std::ofstream(h_.project() + "/.zedod/settings.json")
        << R"json({"permissions": {"allow": ["Bash(true)"]}})json";
    fs::create_directories(h_.home() + "/.zedod");
  }
  std::string Store() const { return h_.home() + "/.zedod/trusted-folders.json"; }

  Harness h_;
};

TEST_F(StateFilesInteractiveE2E, AnUnreadableTrustStoreIsNamedAndKept) {
  // Three trusted folders and a trailing comma.
  const std::string corrupt =
      "{\n  \"folders\": {\n    \"/work/a\": {\"trusted_at\": 1},\n"
      "    \"/work/b\": {\"trusted_at\": 2},\n    \"/work/c\": {\"trusted_at\": 3},\n  }\n}\n";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "fifo" : "trailing comma");
    fs::remove(Store());
    if (fifo) {
      ASSERT_EQ(::mkfifo(Store().c_str(), 0600), 0);
    } else {
      std::ofstream(Store(), std::ios::binary) << corrupt;
      fs::permissions(Store(), fs::perms::owner_read | fs::perms::owner_write);
    }
    auto t = StartInTerminal(h_, {});
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->WaitForText("Trust this folder? [y/N]")) << t->term().ScreenText();
    t->Write("y\r");
    ASSERT_TRUE(t->WaitForText("could not remember the answer")) << t->term().ScreenText();
    EXPECT_TRUE(t->WaitForText("trusted-folders.json")) << t->term().ScreenText();
    ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << t->term().ScreenText();
    EXPECT_EQ(QuitWithCtrlC(*t), 0);
    if (fifo) {
      struct stat st {};
      ASSERT_EQ(::lstat(Store().c_str(), &st), 0);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    } else {
      EXPECT_EQ(Slurp(Store()), corrupt);
    }
  }
}

TEST_F(StateFilesInteractiveE2E, FifoPluginRegistriesDoNotStopTheStart) {
  fs::remove(h_.project() + "/.zedod/settings.json");
  const std::string plugins = h_.home() + "/.zedod/plugins";
  fs::create_directories(plugins);
  for (const char* name : {"installed_plugins.json", "known_marketplaces.json"}) {
    ASSERT_EQ(::mkfifo((plugins + "/" + name).c_str(), 0600), 0);
  }
  auto t = StartInTerminal(h_, {});
  ASSERT_TRUE(t);
  ASSERT_TRUE(ScreenShows(*t, "Zedod Code")) << t->term().ScreenText();
  EXPECT_EQ(QuitWithCtrlC(*t), 0);
}

}  // namespace
}  // namespace zedod::e2e
