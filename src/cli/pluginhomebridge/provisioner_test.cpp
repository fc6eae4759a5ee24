/*
 * Runs the Provisioner against a temporary home tree and checks the paths it returns, the links it
 * leaves on disk and its preparation count. The count tells a cached answer from a fresh
 * preparation, since both return the same path. The last test goes through a HookExecutor and
 * reads back what a shell command saw.
 */
#include "cli/pluginhomebridge/provisioner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cli/localenv/test_util.h"
#include "skill/disk_fs_test.h"

namespace zedod::cli::pluginhomebridge {
namespace {

namespace fsys = std::filesystem;
using testing::TempTree;

class ProvisionerTest : public ::testing::Test {
 protected:
  // p_ is built from paths of t_, so t_ must stay declared before it.
  ProvisionerTest() : p_(t_.Path("home"), t_.Path("home/.zedod/plugins/sandbox")) {
    t_.Write("home/.zedod/settings.json", "{\"theme\":\"dark\"}");
    t_.Write("home/.ssh/config", "Host x");
    t_.Write("home/.aws/credentials", "k");
  }
  std::string Sandbox(const std::string& name) {
    return t_.Path("home/.zedod/plugins/sandbox/" + name);
  }
  TempTree t_;
  Provisioner p_;
};

TEST_F(ProvisionerTest, HomesPerPluginAndSwitches) {
  // A default handler has an empty plugin_id, which gives a successful empty string rather than an
  // error.
  auto none = p_.SandboxHomeFor(hook::Handler{});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_EQ(p_.SandboxHomeForPlugin("").value_or("x"), "");

  p_.SetDisabled("off@m", true);
  EXPECT_EQ(p_.SandboxHomeForPlugin("off@m").value_or(""), t_.Path("home"));
  EXPECT_FALSE(fsys::exists(Sandbox("")));  // nothing created for a plugin without a home
  EXPECT_EQ(p_.Preparations(), 0u);

  hook::Handler h;
  h.plugin_id = "fmt@team";
  auto home = p_.SandboxHomeFor(h);
  ASSERT_TRUE(home) << home.error().What();
  // The id "fmt@team" becomes the folder name "fmt_team".
  EXPECT_EQ(*home, Sandbox("fmt_team"));
  EXPECT_EQ(p_.SandboxHomeFor(h).value_or(""), *home);
  EXPECT_EQ(p_.Preparations(), 1u);  // cached
  // symlink_status does not follow links, so even a dangling .ssh link would be found here.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(*home + "/.ssh")));

  // New dotfiles: the next hook re-prepares with the new links.
  p_.SetRequiredDotfiles("fmt@team", {".ssh", ".aws"});
  ASSERT_TRUE(p_.SandboxHomeFor(h));
  EXPECT_EQ(p_.Preparations(), 2u);
  EXPECT_EQ(fsys::read_symlink(*home + "/.ssh"), t_.Path("home/.ssh"));
  EXPECT_EQ(fsys::read_symlink(*home + "/.aws"), t_.Path("home/.aws"));
  // An entry no rule names any more stays until the home is deleted.
  p_.SetRequiredDotfiles("fmt@team", {});
  // An empty list still clears the cached home, hence the third preparation.
  ASSERT_TRUE(p_.SandboxHomeFor(h));
  EXPECT_EQ(p_.Preparations(), 3u);
  EXPECT_TRUE(fsys::is_symlink(fsys::symlink_status(*home + "/.ssh")));

  p_.SetDisabled("fmt@team", true);
  EXPECT_EQ(p_.SandboxHomeFor(h).value_or(""), t_.Path("home"));
  p_.SetDisabled("fmt@team", false);
  // Both SetDisabled calls dropped the cached home, so this prepares again and must arrive at the
  // same path.
  EXPECT_EQ(p_.SandboxHomeFor(h).value_or(""), *home);
}

TEST_F(ProvisionerTest, FailedPreparationIsNotCached) {
  fsys::create_directories(Sandbox(""));
  // A link standing where the plugin's folder belongs makes the preparation fail.
  fsys::create_directory_symlink(t_.Path("home"), Sandbox("evil_m"));
  auto first = p_.SandboxHomeForPlugin("evil@m");
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().What().starts_with("pluginsandbox: create sandbox dir: "));
  fsys::remove(Sandbox("evil_m"));
  // With the link gone the same provisioner succeeds, which it could not do had it kept the first
  // error.
  auto second = p_.SandboxHomeForPlugin("evil@m");
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(*second, Sandbox("evil_m"));
  EXPECT_EQ(p_.Preparations(), 2u);
}

TEST_F(ProvisionerTest, ConcurrentFirstHooksPrepareOnce) {
  constexpr int kThreads = 8;
  std::vector<std::string> homes(kThreads);
  {
    // The jthreads join when this scope ends, so the homes are complete before they are read
    // below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread writes its own element of a vector that is already full size, so the writes
      // need no lock.
      threads.emplace_back([&, i] { homes[i] = p_.SandboxHomeForPlugin("fmt@team").value_or(""); });
    }
  }
  for (const auto& h : homes) EXPECT_EQ(h, Sandbox("fmt_team"));
  EXPECT_EQ(p_.Preparations(), 1u);
}

// A plugin's command hook run by the real executor gets the private home,
// and the settings a plugin expects under it lead to the user's own.
TEST_F(ProvisionerTest, CommandHookSeesThePrivateHome) {
  auto provisioner =
      std::make_shared<Provisioner>(t_.Path("home"), t_.Path("home/.zedod/plugins/sandbox"));
  localenv::HookExecutor exec;
  exec.sandbox_home_provisioner = provisioner;
  hook::Handler h;
  h.source = std::string(hook::kSourcePlugin);
  h.plugin_id = "fmt@team";
  const std::string out = t_.Path("out.txt");
  // Prints HOME, USERPROFILE and the resolved settings path on three lines, then appends the
  // content of the settings file.
  h.command =
      "printf '%s\\n%s\\n%s\\n' \"$HOME\" \"$USERPROFILE\" "
      "\"$(readlink -f ~/.ziruva/settings.json)\" > '" +
      out + "'; cat ~/.ziruva/settings.json >> '" + out + "'";
  hook::Input in;
  in.hook_event_name = std::string(hook::kSessionStart);
  auto ran = exec.Execute(localenv::testing::kCtx, h, in);
  ASSERT_TRUE(ran) << ran.error().What();
  std::ifstream f(out);
  std::stringstream s;
  s << f.rdbuf();
  const std::string home = Sandbox("fmt_team");
  EXPECT_EQ(s.str(), home + "\n" + home + "\n" + t_.Path("home/.zedod/settings.json") +
                         "\n{\"theme\":\"dark\"}");
}

}  // namespace
}  // namespace zedod::cli::pluginhomebridge
