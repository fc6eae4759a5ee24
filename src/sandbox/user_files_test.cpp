/*
 * Checks what git configuration text yields, which of the user's files are then guarded, and which
 * paths commands may not read. The parser cases need no files. The guard and hidden path cases
 * build a home and a project in a scratch folder, write small configurations there and look for
 * the expected entries in the result. Whether a path exists when the guard is built decides if it
 * is expected as read-only or as absent, so the order of file creation and calls matters.
 */
#include "sandbox/user_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sandbox/hidden_paths.h"
#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(ParseGitConfigTest, FindsHooksPathsAndIncludesAsGitReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> hooks, includes;
  };
  // Both lists are compared whole, so an empty one also proves that nothing extra was picked up.
  // The case with a NUL gives its length, 23 bytes, because a plain literal would end at the NUL
  // and lose the rest of the value.
  const Case cases[] = {
      {"plain", "[core]\n\thooksPath = .githooks\n", {".githooks"}, {}},
      {"case and blanks", "[CORE]\nHOOKSPATH=  x y  \n", {"x y"}, {}},
      {"same line", "[core] hooksPath = h", {"h"}, {}},
      {"quoted with comment", "[core]\nhooksPath = \"a ;b\" # c\n", {"a ;b"}, {}},
      {"escapes", "[core]\nhooksPath = a\\\\b\\\"c\\td\n", {"a\\b\"c\td"}, {}},
      {"continued line", "[core]\nhooksPath = .git\\\nhooks\n", {".githooks"}, {}},
      {"crlf", "[core]\r\nhooksPath = h\r\n", {"h"}, {}},
      {"subsection is not core",
       "[core \"x\"]\nhooksPath = no\n[core.y]\nhooksPath = no\n",
       {},
       {}},
      {"other section", "[alias]\nhooksPath = no\n", {}, {}},
      {"comment lines", "# [core]\n; hooksPath = no\n[core]\n#hooksPath = no\n", {}, {}},
      {"includes",
       "[include]\npath = a.inc\n[includeIf \"gitdir:~/w/\"]\n\tpath = ~/b.inc\n",
       {},
       {"a.inc", "~/b.inc"}},
      {"include subsection is not include", "[include \"x\"]\npath = no\n", {}, {}},
      {"boolean key", "[core]\nhooksPath\nbare = false\n", {}, {}},
      {"unterminated header", "[core\nhooksPath = no\n", {}, {}},
      {"several", "[core]\nhooksPath=a\nhooksPath=b\n", {"a", "b"}, {}},
      {"nul and invalid utf-8",
       std::string("[core]\nhooksPath = a\0\xff\n", 23),
       {std::string("a\0\xff", 3)},
       {}},
      {"dangling backslash", "[core]\nhooksPath = a\\", {"a"}, {}},
  };
  for (const Case& c : cases) {
    const GitConfigRefs got = ParseGitConfig(c.text);
    EXPECT_EQ(got.hooks_paths, c.hooks) << c.name;
    EXPECT_EQ(got.includes, c.includes) << c.name;
  }
}

TEST(ParseGitConfigTest, HostileInputEndsInLinearTime) {
  // About a million opening brackets and no closing one: a parser that searched ahead afresh from
  // each would need some 2^39 steps.
  std::string deep(1 << 20, '[');
  EXPECT_TRUE(ParseGitConfig(deep).hooks_paths.empty());
  std::string long_value = "[core]\nhooksPath = " + std::string(1 << 20, 'a');
  EXPECT_EQ(ParseGitConfig(long_value).hooks_paths.at(0).size(), size_t{1} << 20);
  std::string continued = "[core]\nhooksPath = ";
  // Each round adds three bytes, of which the backslash and line break join the lines and vanish,
  // so 300000 bytes leave a value of 100000.
  for (int i = 0; i < 100000; ++i) continued += "x\\\n";
  EXPECT_EQ(ParseGitConfig(continued).hooks_paths.at(0).size(), 100000u);
}

bool HasPath(const std::vector<std::string>& v, const std::string& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}
// Compares the folder flag along with the path, so an entry guarded as the wrong kind does not
// count as found.
bool HasAbsent(const UserFileGuard& g, const std::string& p, bool folder) {
  return std::find(g.absent.begin(), g.absent.end(), AbsentPath{p, folder}) != g.absent.end();
}

TEST(GuardUserFilesTest, KeepsStartupFilesGitFilesAndHooksFolders) {
  ScratchDir dir;
  const std::string home = dir / "home", proj = dir / "proj", zdot = dir / "zdot";
  // Only .config is made, not the git folder in it, so .config/git is the first missing step and
  // the entry expected below.
  fs::create_directories(home + "/.config");
  fs::create_directories(home + "/dots");
  fs::create_directories(proj + "/.git");
  fs::create_directories(zdot);
  std::ofstream(home + "/.bash_login") << "x";
  std::ofstream(home + "/.gitconfig")
      << "[include]\npath = dots/git.inc\n[core]\nhooksPath = ~/hooks\n";
  // A relative include starts from the folder of the file naming it: more.inc is looked for in
  // dots, not in the home.
  std::ofstream(home + "/dots/git.inc") << "[include]\npath = more.inc\n";
  // The two relative paths here start from different places. The include is taken from .git and so
  // leads to shared.cfg in the checkout, while the hooks path is taken from the checkout itself.
  std::ofstream(proj + "/.git/config")
      << "[core]\n\thooksPath = .githooks\n[include]\npath = ../shared.cfg\n";
  const HostPaths host{.home = home, .zdotdir = zdot};
  const UserFileGuard g = GuardUserFiles(host, {proj});
  EXPECT_TRUE(g.refused.empty());
  // Start-up files, there or not.
  EXPECT_TRUE(HasPath(g.read_only, home + "/.bash_login"));
  EXPECT_TRUE(HasAbsent(g, home + "/.zshenv", false));
  EXPECT_TRUE(HasAbsent(g, home + "/.zlogout.zwc", false));
  EXPECT_TRUE(HasAbsent(g, zdot + "/.zshrc", false));
  // git's files outside the repository: a missing folder on the way is kept
  // from being made.
  EXPECT_TRUE(HasPath(g.read_only, home + "/.gitconfig"));
  EXPECT_TRUE(HasAbsent(g, home + "/.config/git", true));
  EXPECT_TRUE(HasPath(g.read_only, home + "/dots/git.inc"));
  EXPECT_TRUE(HasAbsent(g, home + "/dots/more.inc", false));
  EXPECT_TRUE(HasAbsent(g, proj + "/shared.cfg", false));
  // Hooks folders: the repository's relative to the checkout, the user's
  // from the home.
  EXPECT_TRUE(HasAbsent(g, proj + "/.githooks", true));
  EXPECT_TRUE(HasAbsent(g, home + "/hooks", true));
  // Once the folder exists it moves from absent to read-only. The guard describes the file system
  // at the time of the call, so it has to be built again to see this.
  fs::create_directories(proj + "/.githooks");
  EXPECT_TRUE(HasPath(GuardUserFiles(host, {proj}).read_only, proj + "/.githooks"));
}

TEST(GuardUserFilesTest, FollowsLinksAndXdgAndStopsIncludeLoops) {
  ScratchDir dir;
  const std::string home = dir / "home", real = dir / "realconfig", xdg = dir / "xdg";
  fs::create_directories(home);
  fs::create_directories(real);
  fs::create_directories(xdg);
  fs::create_directory_symlink(real, home + "/.config");
  // Includes that include each other.
  std::ofstream(home + "/.gitconfig") << "[include]\npath = .gitconfig\npath = a\n";
  // Closes the loop back to .gitconfig, which also includes itself. Without a record of the files
  // already read, the call below would not end.
  std::ofstream(home + "/a") << "[include]\npath = .gitconfig\n";
  const UserFileGuard g = GuardUserFiles(HostPaths{.home = home, .xdg_config_home = xdg}, {});
  // The missing folder is kept from being made where the link leads.
  EXPECT_TRUE(HasAbsent(g, real + "/git", true));
  // The folder under .config is still expected when the XDG one is set; neither replaces the
  // other.
  EXPECT_TRUE(HasAbsent(g, xdg + "/git", true));
  EXPECT_TRUE(HasPath(g.read_only, home + "/a"));
}

TEST(GuardUserFilesTest, RefusesAConfigTooLargeToRead) {
  ScratchDir dir;
  const std::string home = dir / "home";
  fs::create_directories(home);
  // One byte over 4 MiB, 4194305 in all. The text is a single comment with no setting in it, so
  // only its size can bring the refusal.
  std::ofstream(home + "/.gitconfig") << std::string((4 << 20) + 1, '#');
  const UserFileGuard g = GuardUserFiles(HostPaths{.home = home}, {});
  EXPECT_NE(g.refused.find(".gitconfig"), std::string::npos) << g.refused;
}

TEST(HiddenPathsTest, HidesWhatCommandsCannotRead) {
  ScratchDir dir;
  const std::string home = dir / "home", proj = dir / "proj";
  fs::create_directories(home + "/real");
  fs::create_directories(proj);
  fs::create_directory_symlink(home + "/real", proj + "/secrets");
  Config config;
  // The entries cover a relative path, a home path with wildcards, an empty entry and a bare name
  // pattern. The empty one must match nothing, or readme.md below would be hidden too.
  config.filesystem.deny_read = {"secrets", "~/keys/**/*.pem", "", "*.key"};
  const HiddenPaths hidden(config, proj, HostPaths{.home = home});
  struct Case {
    std::string path;
    bool hidden;
  };
  // The .env files and the data folders are hidden though no entry names them. Most of these paths
  // were never created, so the answer has to come from the path alone.
  const Case cases[] = {
      {proj + "/.env", true},         {proj + "/sub/.env.local", true},
      {proj + "/.envrc", false},      {proj + "/.env.", false},
      {proj + "/secrets/a", true},    {home + "/real/a", true},  // the entry's target
      {home + "/keys/x/y.pem", true}, {home + "/keys/y.txt", false},
      {proj + "/x.key", true},        {home + "/.zedod/projects/p/file-history/f@v1", true},
      {home + "/.ziruva", true},      {home + "/.zedodx", false},
      {proj + "/readme.md", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hidden.Hides(c.path), c.hidden) << c.path;
}

}  // namespace
}  // namespace zedod::sandbox
