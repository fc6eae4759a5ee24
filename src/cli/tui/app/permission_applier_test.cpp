// The permission-update applier on real settings files: user and local
// updates are written, session and unknown ones skipped, and the first
// failed write stops the batch with what came before it kept.
#include "cli/tui/app/permission_applier.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/localenv/filesystem.h"
#include "cli/localenv/test_util.h"

namespace zedod::cli::tui::app {
namespace {

using localenv::testing::Slurp;
using localenv::testing::TempDir;

class PermissionApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(cwd());
  }
  std::string home() const { return dir_ / "home"; }
  std::string cwd() const { return dir_ / "project"; }
  std::string UserFile() const { return home() + "/.zedod/settings.json"; }
  std::string LocalFile() const { return cwd() + "/.zedod/settings.local.json"; }
  ConfigPermissionUpdateApplier Applier() const {
    return ConfigPermissionUpdateApplier(
        config::Env{.fs = std::make_shared<localenv::FS>(), .home_dir = home()}, cwd());
  }

  TempDir dir_;
};

TEST_F(PermissionApplierTest, UserAndLocalUpdatesAreWrittenSessionOnesSkipped) {
  const std::vector<permission::PermissionUpdate> batch = {
      {"user", "allow", "Bash(ls:*)"},
      {"session", "allow", "Bash(session-only:*)"},
      {"elsewhere", "allow", "Bash(nowhere:*)"},
      {"local", "deny", "Read(secret)"}};
  ASSERT_TRUE(Applier().ApplyPermissionUpdates(base::Context::Background(), batch));
  const std::string user = Slurp(UserFile());
  const std::string local = Slurp(LocalFile());
  EXPECT_NE(user.find("Bash(ls:*)"), std::string::npos) << user;
  EXPECT_NE(local.find("Read(secret)"), std::string::npos) << local;
  for (const std::string& text : {user, local}) {
    EXPECT_EQ(text.find("session-only"), std::string::npos);
    EXPECT_EQ(text.find("nowhere"), std::string::npos);
  }
}

TEST_F(PermissionApplierTest, TheFirstFailedWriteStopsTheBatch) {
  // A user file that is no JSON object cannot take a rule.
  std::filesystem::create_directories(home() + "/.zedod");
  std::ofstream(UserFile()) << "[1, 2]";
  const std::vector<permission::PermissionUpdate> batch = {{"user", "allow", "Bash(ls:*)"},
                                                           {"local", "allow", "Bash(pwd)"}};
  EXPECT_FALSE(Applier().ApplyPermissionUpdates(base::Context::Background(), batch));
  EXPECT_EQ(Slurp(UserFile()), "[1, 2]");
  EXPECT_FALSE(std::filesystem::exists(LocalFile()));
}

}  // namespace
}  // namespace zedod::cli::tui::app
