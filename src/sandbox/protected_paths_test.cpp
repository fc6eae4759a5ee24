/*
 * Checks the protected and writable path lists, the private temporary folder and the reading of
 * git metadata. Each HostPaths is filled in by hand, so platform, home and temporary folder do not
 * come from the machine's environment. Tests that need real files lay them out in a ScratchDir,
 * call the function and compare the result with strings built from the scratch path; the worktree
 * and bare-repository tests also run git itself. Where a whole list is compared, its order is part
 * of the check.
 */
#include "sandbox/protected_paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::Not;

// Compares whole strings, so a path spelled differently, for instance with a trailing slash, does
// not count as present.
bool Has(const std::vector<std::string>& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// The parents come first because ofstream creates no folders. The stream is a temporary, closed at
// the end of the statement, so the text is on file before the next call reads it; an existing file
// is replaced.
void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// Spells the patterns out instead of building them from the header's tables, so that a change to a
// table shows up here.
TEST(SandboxProtected, DenyWritePatternsInOrder) {
  const std::vector<std::string> want = {"**/.bashrc",
                                         "**/.zshrc",
                                         "**/.bash_profile",
                                         "**/.zprofile",
                                         "**/.profile",
                                         "**/.gitconfig",
                                         "**/.gitmodules",
                                         "**/.ripgreprc",
                                         "**/.mcp.json",
                                         "**/.ziruva/settings.json",
                                         "**/.ziruva/settings.local.json",
                                         "**/.zedod/settings.json",
                                         "**/.zedod/settings.local.json",
                                         "**/.vscode",
                                         "**/.vscode/**",
                                         "**/.idea",
                                         "**/.idea/**",
                                         "**/.git/hooks",
                                         "**/.git/hooks/**",
                                         "**/.git/config",
                                         "**/.ziruva/commands",
                                         "**/.ziruva/commands/**",
                                         "**/.ziruva/agents",
                                         "**/.ziruva/agents/**",
                                         "**/.ziruva/skills",
                                         "**/.ziruva/skills/**",
                                         "**/.zedod/commands",
                                         "**/.zedod/commands/**",
                                         "**/.zedod/agents",
                                         "**/.zedod/agents/**",
                                         "**/.zedod/skills",
                                         "**/.zedod/skills/**",
                                         "**/.agents/skills",
                                         "**/.agents/skills/**",
                                         "**/.env",
                                         "**/.env.*"};
  EXPECT_THAT(GetMandatoryDenyWritePatterns(false), ElementsAreArray(want));
  std::vector<std::string> allowed = want;
  // Removes the one matching entry and keeps the order of the rest, which pins down that
  // `allow_git_config` lifts this pattern and nothing else.
  std::erase(allowed, "**/.git/config");
  EXPECT_THAT(GetMandatoryDenyWritePatterns(true), ElementsAreArray(allowed));
  EXPECT_EQ(allowed.size(), 35u);
}

TEST(SandboxProtected, TempDirLocation) {
  struct Case {
    HostPaths host;
    std::string want;
  };
  // Covers the default "/tmp", the "/private" prefix that Darwin paths gain, and cleaning:
  // "/run/user/7//x/../" becomes "/run/user/7" before the folder name is added.
  const Case cases[] = {
      {{.platform = Platform::kDarwin, .uid = 501}, "/private/tmp/zedod-sandbox-501"},
      {{.platform = Platform::kDarwin, .tmpdir = "/var/folders/ab/T/", .uid = 501},
       "/private/var/folders/ab/T/zedod-sandbox-501"},
      {{.platform = Platform::kLinux, .uid = 1000}, "/tmp/zedod-sandbox-1000"},
      {{.platform = Platform::kLinux, .tmpdir = "/run/user/7//x/../", .uid = 7},
       "/run/user/7/zedod-sandbox-7"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetSandboxTempDir(c.host), c.want);
}

TEST(SandboxProtected, DefaultWritePaths) {
  const HostPaths mac{.platform = Platform::kDarwin, .home = "/Users/u", .uid = 501};
  EXPECT_THAT(
      GetDefaultWritePaths(mac),
      ElementsAreArray({"/dev/null", "/dev/stderr", "/dev/stdout", "/dev/tty", "/dev/dtracehelper",
                        "/dev/autofs_nowait", "/private/tmp/zedod-sandbox-501", "/tmp/ziruva",
                        "/private/tmp/ziruva", "/Users/u/.npm/_logs", "/Users/u/.ziruva/debug"}));
  // No home: no home entries; a temporary folder equal to a later entry once.
  const HostPaths odd{.platform = Platform::kLinux, .tmpdir = "/x", .uid = 3};
  auto paths = GetDefaultWritePaths(odd);
  // Six devices, the temporary folder and the two ziruva folders make 9; with a home there would
  // be 11. Index 6 is the first entry after the devices.
  EXPECT_EQ(paths.size(), 9u);
  EXPECT_EQ(paths[6], "/x/zedod-sandbox-3");
}

// GoogleTest builds a new fixture for each test, so `root` starts fresh every time. Dir() only
// computes the path and creates nothing; a test that wants the folder to exist beforehand makes it
// itself.
class SandboxTempDirTest : public ::testing::Test {
 protected:
  HostPaths Host() const {
    // The uid is the real one, so folders made by the test pass the ownership check.
    return HostPaths{.platform = Platform::kLinux,
                     .tmpdir = root.path(),
                     .uid = static_cast<uint32_t>(::getuid())};
  }
  std::string Dir() const { return GetSandboxTempDir(Host()); }
  testing::ScratchDir root;
};

// Uses lstat, so a link would be reported with its own mode and not its target's. The mask 07777
// keeps the set-uid, set-gid and sticky bits, so a match with 0700 also shows that none of these
// is set. When lstat fails, the failure is recorded and 0 is returned.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SandboxTempDirTest, CreatesPrivateFolder) {
  auto made = EnsureSandboxTempDir(Host());
  ASSERT_TRUE(made.has_value()) << made.error().What();
  EXPECT_EQ(*made, Dir());
  EXPECT_EQ(ModeOf(Dir()), 0700u);
}

TEST_F(SandboxTempDirTest, ResetsModeOfOwnFolder) {
  // The mode given at creation is cut by the umask, while chmod sets it exactly; the folder is
  // therefore at 0777 for certain before the call.
  fs::create_directory(Dir());
  ::chmod(Dir().c_str(), 0777);
  ASSERT_TRUE(EnsureSandboxTempDir(Host()).has_value());
  EXPECT_EQ(ModeOf(Dir()), 0700u);
}

TEST_F(SandboxTempDirTest, MissingParentsAreCreated) {
  HostPaths host = Host();
  // Neither "a" nor "a/b" exists yet, so two levels have to be made before the sandbox folder
  // itself.
  host.tmpdir = root / "a/b";
  auto made = EnsureSandboxTempDir(host);
  ASSERT_TRUE(made.has_value()) << made.error().What();
  EXPECT_TRUE(fs::is_directory(root / "a/b"));
}

TEST_F(SandboxTempDirTest, RefusesWhatIsNotOurOwnFolder) {
  // `make` puts the obstacle at `dir`, using `root` for anything else it needs; `why` is the part
  // of the error text that must name the reason.
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& root)> make;
    const char* why;
  };
  // The first link leads to a folder this user owns, so a check of the target's type and owner
  // would accept it; only looking at the link itself refuses it. The dangling link covers the case
  // where a lookup that follows links finds nothing there.
  const Case cases[] = {
      {"link to one of our folders",
       [](const std::string& dir, const std::string& r) {
         fs::create_directory(r + "/mine");
         ::chmod((r + "/mine").c_str(), 0755);
         fs::create_directory_symlink(r + "/mine", dir);
       },
       "is a symbolic link"},
      {"dangling link",
       [](const std::string& dir, const std::string& r) {
         fs::create_symlink(r + "/nowhere", dir);
       },
       "is a symbolic link"},
      {"file in the way", [](const std::string& dir, const std::string&) { WriteText(dir, "x"); },
       "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new scratch folder for each case, since the obstacle sits at the same name inside the
    // temporary folder each time.
    testing::ScratchDir fresh;
    const HostPaths host{.platform = Platform::kLinux,
                         .tmpdir = fresh.path(),
                         .uid = static_cast<uint32_t>(::getuid())};
    const std::string dir = GetSandboxTempDir(host);
    c.make(dir, fresh.path());
    auto made = EnsureSandboxTempDir(host);
    ASSERT_FALSE(made.has_value());
    // The message has to carry the full path as well as the reason, so that a user can find what
    // is in the way.
    EXPECT_THAT(made.error().What(), ::testing::HasSubstr(dir));
    EXPECT_THAT(made.error().What(), ::testing::HasSubstr(c.why));
  }
  // The folder a link pointed at kept its mode: nothing was changed through it.
  testing::ScratchDir again;
  // Mode 0755 differs from the 0700 that EnsureSandboxTempDir sets, so a mode reset that went
  // through the link would be visible in the last check.
  fs::create_directory(again / "mine");
  ::chmod((again / "mine").c_str(), 0755);
  const HostPaths host{.platform = Platform::kLinux,
                       .tmpdir = again.path(),
                       .uid = static_cast<uint32_t>(::getuid())};
  fs::create_directory_symlink(again / "mine", GetSandboxTempDir(host));
  ASSERT_FALSE(EnsureSandboxTempDir(host).has_value());
  EXPECT_EQ(ModeOf(again / "mine"), 0755u);
}

TEST_F(SandboxTempDirTest, RefusesFolderOfAnotherUser) {
  // The folder is ours on disk; a host that runs as someone else sees it as
  // another user's folder and must not use it.
  fs::create_directory(Dir());
  ::chmod(Dir().c_str(), 0777);
  HostPaths other = Host();
  // The uid is also part of the folder name, so GetSandboxTempDir(other) is not the same path as
  // Dir(). The test process creates that folder too, which makes its owner on disk uid while the
  // host claims uid + 1.
  other.uid = Host().uid + 1;
  other.tmpdir = root.path();
  fs::create_directory(GetSandboxTempDir(other));
  // Full permissions, so that a reset to 0700 before the refusal would show up in the mode
  // compared at the end.
  fs::permissions(GetSandboxTempDir(other), fs::perms::all);
  auto made = EnsureSandboxTempDir(other);
  ASSERT_FALSE(made.has_value());
  EXPECT_THAT(made.error().What(), ::testing::HasSubstr("owned by uid"));
  EXPECT_THAT(made.error().What(), ::testing::HasSubstr(GetSandboxTempDir(other)));
  EXPECT_EQ(ModeOf(GetSandboxTempDir(other)), 0777u);  // left as found
}

TEST(SandboxGit, WorktreeFileAndCommonDir) {
  testing::ScratchDir dir;
  struct Case {
    const char* content;
    std::optional<std::string> want;
  };
  // The second case covers a relative target: the blanks around it are trimmed, it is joined to
  // the scratch folder, and "rel/../g//x" is cleaned to "g/x". A "gitdir:" with nothing after it
  // gives no value, as does text without that prefix.
  const Case cases[] = {
      {"gitdir: /repo/.git/worktrees/feat\n", "/repo/.git/worktrees/feat"},
      {"  gitdir:   rel/../g//x  \n", dir.path() + "/g/x"},
      {"gitdir:", std::nullopt},
      {"gitdir:   \n", std::nullopt},
      {"nothing here", std::nullopt},
      {"", std::nullopt},
  };
  // Each round overwrites the same ".git" file, so the cases do not depend on one another.
  for (const Case& c : cases) {
    WriteText(dir / ".git", c.content);
    EXPECT_EQ(IsGitWorktree(dir.path()), c.want) << c.content;
  }
  // The file has to go first, as a folder of the same name is created next.
  fs::remove(dir / ".git");
  EXPECT_EQ(IsGitWorktree(dir.path()), std::nullopt);  // no .git
  fs::create_directory(dir / ".git");
  EXPECT_EQ(IsGitWorktree(dir.path()), std::nullopt);  // a .git folder

  struct Common {
    const char* in;
    const char* want;
  };
  // The doubled path shows that the last ".git/worktrees" pair decides. A path ending in
  // "worktrees" still matches, since the pair is complete without a name after it. The final case
  // has no pair and comes back with its slashes untouched, because the cleaned copy serves only
  // the search.
  const Common commons[] = {
      {"/repo/.git/worktrees/feat", "/repo/.git"},
      {"/repo/.git/worktrees/feat/", "/repo/.git"},
      {"/a/.git/worktrees/x/.git/worktrees/y", "/a/.git/worktrees/x/.git"},
      {"/.git/worktrees/x", "/.git"},
      {".git/worktrees/x", ".git"},
      {"/repo/.git", "/repo/.git"},
      {"/repo/.git/worktrees", "/repo/.git"},
      {"/repo/x//", "/repo/x//"},  // returned as given
  };
  for (const Common& c : commons) EXPECT_EQ(CommonGitDir(c.in), c.want) << c.in;
}

// The home is a fixed path, separate from the scratch folder that serves as the working folder or
// holds the roots.
class SandboxDenyPathsTest : public ::testing::Test {
 protected:
  HostPaths host{.platform = Platform::kLinux, .home = "/home/u", .uid = 1000};
  testing::ScratchDir tmp;
};

// An empty folder gives 9 files, 4 settings files, 9 of the 11 folders and 2 environment entries,
// 24 in all. No bare-repository entry exists there, so none is added. The exact comparison relies
// on tmp.path() being in normalised form already.
TEST_F(SandboxDenyPathsTest, PlainFolderWithoutGit) {
  const std::string cwd = tmp.path();
  auto paths = GetMandatoryDenyWritePathsWithOptions(cwd, {}, false, host);
  std::vector<std::string> want;
  for (auto f : kDangerousFiles) want.push_back(cwd + "/" + std::string(f));
  for (auto f : kProtectedSettingsFiles) want.push_back(cwd + "/" + std::string(f));
  for (auto f : kDangerousDirectories) {
    // Without a ".git" in the root, the function leaves out both entries below it.
    if (f != ".git/hooks" && f != ".git/config") want.push_back(cwd + "/" + std::string(f));
  }
  want.push_back(cwd + "/.env");
  want.push_back(cwd + "/.env.*");
  EXPECT_THAT(paths, ElementsAreArray(want));
}

TEST_F(SandboxDenyPathsTest, GitRepositoryAndLinkedWorktree) {
  const std::string repo = tmp / "repo";
  fs::create_directory(repo);
  // The empty commit gives the new worktree something to check out. "../wt" is relative to `repo`,
  // so the worktree lands beside it and git keeps its data in ".git/worktrees/wt".
  auto init = testing::RunShell(repo, testing::Git("init -q") + " && " +
                                          testing::Git("commit -q --allow-empty -m c") + " && " +
                                          testing::Git("worktree add -q ../wt"));
  ASSERT_EQ(init.status, 0) << init.output;
  const std::string wt = tmp / "wt";
  const std::string git_dir = repo + "/.git/worktrees/wt";
  // Asserted rather than expected, because the worktree checks below are built on this path.
  ASSERT_EQ(IsGitWorktree(wt), git_dir);

  // The main checkout: its own .git hooks and config.
  auto main_paths = GetMandatoryDenyWritePathsWithOptions(repo, {}, false, host);
  EXPECT_TRUE(Has(main_paths, repo + "/.git/hooks"));
  EXPECT_TRUE(Has(main_paths, repo + "/.git/config"));
  auto main_allowed = GetMandatoryDenyWritePathsWithOptions(repo, {}, true, host);
  EXPECT_TRUE(Has(main_allowed, repo + "/.git/hooks"));
  EXPECT_FALSE(Has(main_allowed, repo + "/.git/config"));
  // ".gitconfig" is a separate start-up file entry; the permission covers ".git/config" only.
  EXPECT_TRUE(Has(main_allowed, repo + "/.gitconfig"));

  // The worktree: the git folder's and the common folder's hooks and config
  // instead of "<wt>/.git/…".
  auto wt_paths = GetMandatoryDenyWritePathsWithOptions(wt, {}, false, host);
  for (const std::string& p :
       {git_dir + "/config", git_dir + "/hooks", repo + "/.git/config", repo + "/.git/hooks"}) {
    EXPECT_TRUE(Has(wt_paths, p)) << p;
  }
  // The worktree's ".git" is a file, so paths below it would protect nothing.
  EXPECT_FALSE(Has(wt_paths, wt + "/.git/hooks"));
  EXPECT_FALSE(Has(wt_paths, wt + "/.git/config"));
  // The order is fixed: the worktree's own git folder first, then the common one, with config
  // before hooks in both.
  EXPECT_THAT(GitProtectionPaths(wt, false),
              ElementsAreArray({git_dir + "/config", git_dir + "/hooks", repo + "/.git/config",
                                repo + "/.git/hooks"}));
  EXPECT_THAT(GitProtectionPaths(wt, true),
              ElementsAreArray({git_dir + "/hooks", repo + "/.git/hooks"}));
  // In the main checkout ".git" is a folder, so there is no worktree to protect and the list is
  // empty.
  EXPECT_THAT(GitProtectionPaths(repo, false), ::testing::IsEmpty());
  auto wt_allowed = GetMandatoryDenyWritePathsWithOptions(wt, {}, true, host);
  EXPECT_FALSE(Has(wt_allowed, git_dir + "/config"));
  EXPECT_FALSE(Has(wt_allowed, repo + "/.git/config"));
  EXPECT_TRUE(Has(wt_allowed, repo + "/.git/hooks"));
}

TEST_F(SandboxDenyPathsTest, FurtherRoots) {
  const std::string cwd = tmp / "cwd";
  const std::string other = tmp / "other";
  fs::create_directories(cwd);
  fs::create_directories(other);
  fs::create_directory_symlink(other, tmp / "other-link");
  // The baseline for the next check, which compares whole lists and so would notice a changed
  // order as well as an added path.
  auto alone = GetMandatoryDenyWritePathsWithOptions(cwd, {}, false, host);
  // The working folder again, written three ways, adds nothing.
  EXPECT_EQ(GetMandatoryDenyWritePathsWithOptions(cwd, {cwd, ".", cwd + "/"}, false, host), alone);
  // Another root gets its own start-up files but not the settings files; a
  // link to it is resolved to the real folder.
  auto with = GetMandatoryDenyWritePathsWithOptions(cwd, {"../other-link"}, false, host);
  EXPECT_TRUE(Has(with, other + "/.bashrc"));
  EXPECT_TRUE(Has(with, other + "/.zedod/skills"));
  EXPECT_FALSE(Has(with, other + "/.zedod/settings.json"));
  EXPECT_TRUE(Has(with, cwd + "/.zedod/settings.json"));
  // A set drops duplicates, so equal sizes mean that no path occurs twice.
  EXPECT_EQ(std::set<std::string>(with.begin(), with.end()).size(), with.size());
}

TEST_F(SandboxDenyPathsTest, BareRepositoryLayout) {
  const std::string cwd = tmp.path();
  WriteText(cwd + "/HEAD", "ref: refs/heads/main\n");
  WriteText(cwd + "/config", "[core]\n");
  fs::create_directory(cwd + "/objects");
  auto bare = BareGitProtection(cwd, host);
  // The order follows kBareRepoEntries, not the order in which the test created the files:
  // "config" was written before "objects" but is listed after it.
  EXPECT_THAT(bare.existing, ElementsAreArray({cwd + "/HEAD", cwd + "/objects", cwd + "/config"}));
  EXPECT_THAT(bare.missing, ElementsAreArray({cwd + "/refs", cwd + "/hooks"}));
  // The permission is on here to show that it reaches only ".git/config" and worktree config; the
  // bare-repository look takes no such flag.
  auto paths = GetMandatoryDenyWritePathsWithOptions(cwd, {}, true, host);
  EXPECT_TRUE(Has(paths, cwd + "/HEAD"));
  EXPECT_TRUE(Has(paths, cwd + "/config"));  // allowGitConfig does not lift it
  // A missing entry is left out of the deny list and reported only through `missing`.
  EXPECT_FALSE(Has(paths, cwd + "/refs"));

  // A real bare repository created by git: its whole top level.
  const std::string repo = tmp / "bare.git";
  auto init = testing::RunShell(cwd, testing::Git("init -q --bare bare.git"));
  ASSERT_EQ(init.status, 0) << init.output;
  auto real = BareGitProtection(repo, host);
  // All five names in kBareRepoEntries are present.
  EXPECT_EQ(real.existing.size(), 5u);
  EXPECT_THAT(real.missing, ::testing::IsEmpty());
}

TEST_F(SandboxDenyPathsTest, HostileNames) {
  // Long, odd and non-UTF-8 folder names pass through as bytes.
  const std::string odd = tmp / std::string("a\xff\x01 b\"'\\");
  fs::create_directory(odd);
  // A name of 4000 bytes is beyond the usual limit of 255, so no such folder exists. Its start-up
  // file paths are expected all the same, since they are joined without checking that the root is
  // there.
  auto paths = GetMandatoryDenyWritePathsWithOptions(odd, {std::string(4000, 'x')}, false, host);
  EXPECT_TRUE(Has(paths, odd + "/.bashrc"));
  EXPECT_TRUE(Has(paths, odd + "/" + std::string(4000, 'x') + "/.bashrc"));
  EXPECT_THAT(paths, Not(Contains("")));
}

}  // namespace
}  // namespace zedod::sandbox
