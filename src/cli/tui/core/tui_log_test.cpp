// The UI log: two sessions append to one file under the home; the previous
// logger comes back; a home that cannot hold the folder leaves logging as it
// was.
#include "cli/tui/core/tui_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/log.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::tui::core {
namespace {

// A file that cannot be opened reads as an empty string, so a missing log fails the find checks
// below.
std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TuiLogTest, TwoSessionsAppendToOneFileAndRestore) {
  localenv::testing::TempDir home;
  base::log::LineRecorder before;
  // The recorder becomes the previous logger, the one each restore must bring back.
  base::log::Logger saved = base::log::SetDefault(before.logger());
  for (const char* session : {"first", "second"}) {
    std::function<void()> restore = SetupTUILog(home.path());
    base::log::Default().Info("session", {{"name", session}});
    base::log::Default().Debug("hidden");
    restore();
  }
  base::log::Default().Info("after");
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the
  // recorder dies with it.
  base::log::SetDefault(saved);

  const std::string path = home.path() + "/.zedod/log/cli.log";
  const std::string text = ReadLog(path);
  const size_t first = text.find("name=first");
  const size_t second = text.find("name=second");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  // Both names present and in this order shows that the second session appended.
  EXPECT_LT(first, second);
  EXPECT_EQ(text.find("hidden"), std::string::npos);  // below info
  EXPECT_EQ(text.find("after"), std::string::npos);
  // Only the line logged after the last restore reached the recorder, so no session line leaked
  // into it.
  EXPECT_EQ(before.Lines(), (std::vector<std::string>{"level=INFO msg=after"}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TuiLogTest, UnusableHomeLeavesTheLoggerInPlace) {
  localenv::testing::TempDir home;
  // The temporary stream closes at the end of this statement, leaving a plain file at the folder's
  // path.
  std::ofstream(home.path() + "/.zedod") << "a file where the folder should be";
  base::log::LineRecorder rec;
  base::log::Logger saved = base::log::SetDefault(rec.logger());
  std::function<void()> restore = SetupTUILog(home.path());
  base::log::Default().Info("still here");
  // Setup failed, yet the returned function can still be called and does nothing.
  restore();
  base::log::SetDefault(saved);
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"level=INFO msg=\"still here\""}));
}

}  // namespace
}  // namespace zedod::cli::tui::core
