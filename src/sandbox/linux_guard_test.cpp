#include "sandbox/linux_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

bool Listed(const std::vector<std::string>& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

// The files the manager pins below `root`, by path, each with the content
// it gets: "." and a newline for a commondir, nothing for a config.
std::vector<std::string> PinnedPaths(const std::string& root) {
  std::vector<std::string> out;
  for (const PinnedFile& pin : GitFilesToPin(root)) {
    EXPECT_EQ(pin.content, pin.path.ends_with("/commondir") ? ".\n" : "") << pin.path;
    out.push_back(pin.path);
  }
  return out;
}

TEST(LinuxGuard, FoldersBetween) {
  struct Case {
    std::string outer, inner;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/p", "/p/a/b/c", {"/p/a", "/p/a/b"}},
      {"/", "/a/b", {"/a"}},
      {"/p", "/p/a", {}},
      {"/p", "/p", {}},
      {"/p/a", "/p", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FoldersBetween(c.outer, c.inner), c.want) << c.inner;
}

TEST(LinuxGuard, GitFoldersAndWorktrees) {
  ScratchDir dir;
  const std::string main = dir / "main", wt = dir / "wt", none = dir / "none";
  fs::create_directories(main + "/.git/worktrees/feat");
  fs::create_directories(main + "/.git/modules/a/modules/b/hooks");
  fs::create_directories(wt);
  fs::create_directories(none);
  std::ofstream(main + "/.git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(main + "/.git/config") << "";
  std::ofstream(main + "/.git/modules/a/HEAD") << "x";
  std::ofstream(main + "/.git/modules/a/modules/b/HEAD") << "x";
  std::ofstream(main + "/.git/modules/a/modules/b/config") << "";
  std::ofstream(main + "/.git/worktrees/feat/commondir") << "../..\n";
  std::ofstream(main + "/.git/worktrees/feat/gitdir") << wt + "/.git\n";
  std::ofstream(wt + "/.git") << "gitdir: " << main << "/.git/worktrees/feat\n";

  const RootGuard g = GuardRoot(main, false);
  EXPECT_TRUE(g.refused.empty()) << g.refused;
  EXPECT_TRUE(Listed(g.anchors, main + "/.git"));
  for (const std::string& p :
       {main + "/.git/config", main + "/.git/modules/a/modules/b/config",
        main + "/.git/modules/a/modules/b/hooks", main + "/.git/worktrees/feat/commondir",
        main + "/.git/worktrees/feat/gitdir"}) {
    EXPECT_TRUE(Listed(g.read_only, p)) << p;
  }
  EXPECT_TRUE(std::find(g.absent.begin(), g.absent.end(),
                        AbsentPath{main + "/.git/hooks", true}) != g.absent.end());
  EXPECT_FALSE(std::find(g.absent.begin(), g.absent.end(), AbsentPath{main + "/.bashrc", false}) !=
               g.absent.end());
  EXPECT_FALSE(Listed(GuardRoot(main, true).read_only, main + "/.git/config"));
  const std::string a = main + "/.git/modules/a";
  EXPECT_EQ(PinnedPaths(main), (std::vector<std::string>{
                                   main + "/.git/config.worktree", main + "/.git/commondir",
                                   a + "/config", a + "/config.worktree", a + "/commondir",
                                   a + "/modules/b/config.worktree", a + "/modules/b/commondir"}));

  // A worktree's ".git" file and its git folder's own pointers.
  const RootGuard w = GuardRoot(wt, false);
  EXPECT_TRUE(w.anchors.empty());
  EXPECT_TRUE(Listed(w.read_only, wt + "/.git"));
  EXPECT_TRUE(Listed(w.read_only, main + "/.git/worktrees/feat/commondir"));
  EXPECT_TRUE(PinnedPaths(wt).empty());

  // No repository: ".git" may not be made; an empty ".git" folder may not
  // become one.
  for (bool empty_git : {false, true}) {
    if (empty_git) fs::create_directories(none + "/.git");
    const RootGuard n = GuardRoot(none, false);
    EXPECT_TRUE(std::find(n.absent.begin(), n.absent.end(), AbsentPath{none + "/.git", true}) !=
                n.absent.end())
        << empty_git;
    EXPECT_TRUE(n.anchors.empty()) << empty_git;
    EXPECT_TRUE(PinnedPaths(none).empty());
  }
}

bool AbsentListed(const RootGuard& g, const std::string& p, bool folder) {
  return std::find(g.absent.begin(), g.absent.end(), AbsentPath{p, folder}) != g.absent.end();
}

// Every git folder a checkout of the project uses or could be pointed at:
// what git runs or follows there is read-only or kept from being made, and
// "modules" is read-only but for the git folders in it.
TEST(LinuxGuard, GitFoldersGuardedWhole) {
  ScratchDir dir;
  const std::string p = dir / "p", g = p + "/.git", elsewhere = dir / "elsewhere";
  for (const std::string& d :
       {g + "/hooks", g + "/worktrees/feat", g + "/modules/a/hooks", g + "/modules/nohead/hooks",
        g + "/modules/x/y", elsewhere, p + "/sub", p + "/vendor/.git"}) {
    fs::create_directories(d);
  }
  for (const std::string& f :
       {g + "/HEAD", g + "/config", g + "/modules/a/HEAD", g + "/modules/x/y/HEAD",
        g + "/worktrees/feat/HEAD", elsewhere + "/config", p + "/vendor/.git/HEAD",
        p + "/vendor/.git/config"}) {
    std::ofstream(f) << "x\n";
  }
  std::ofstream(g + "/worktrees/feat/commondir") << "../..\n";
  std::ofstream(g + "/modules/x/y/commondir") << "../../../../../elsewhere\r\n";
  std::ofstream(p + "/sub/.git") << "gitdir: ../.git/modules/a\n";

  std::set<std::string> seen;
  RootGuard r = GuardRoot(p, false, nullptr, {}, &seen);
  ASSERT_TRUE(r.refused.empty()) << r.refused;
  for (const std::string& ro :
       {g + "/config", g + "/hooks", g + "/worktrees/feat/commondir", g + "/modules/a/hooks",
        g + "/modules/x/y/commondir", elsewhere + "/config"}) {
    EXPECT_TRUE(Listed(r.read_only, ro)) << ro;
  }
  for (const auto& [path, folder] :
       std::vector<std::pair<std::string, bool>>{{g + "/config.worktree", false},
                                                 {g + "/worktrees/feat/config.worktree", false},
                                                 {g + "/modules/a/config", false},
                                                 {g + "/modules/a/config.worktree", false},
                                                 {g + "/modules/a/modules", true},
                                                 {elsewhere + "/hooks", true}}) {
    EXPECT_TRUE(AbsentListed(r, path, folder)) << path;
  }
  // A folder without HEAD stays inside the read-only tree, whatever it holds.
  ASSERT_FALSE(r.trees.empty());
  EXPECT_EQ(r.trees.front(),
            (ReadOnlyTree{g + "/modules", {g + "/modules/a", g + "/modules/x/y"}}));
  EXPECT_FALSE(Listed(r.read_only, g + "/modules/nohead/hooks"));
  EXPECT_EQ(PinnedPaths(p),
            (std::vector<std::string>{
                g + "/config.worktree", g + "/commondir", g + "/modules/a/config",
                g + "/modules/a/config.worktree", g + "/modules/a/commondir",
                g + "/modules/x/y/config", g + "/modules/x/y/config.worktree",
                g + "/worktrees/feat/config", g + "/worktrees/feat/config.worktree"}));

  // Checkouts below the root: a submodule's ".git" file (its git folder
  // guarded once already) and a nested repository.
  RootGuard nested;
  GuardCheckout(p + "/sub", false, nullptr, {}, seen, nested);
  GuardCheckout(p + "/vendor", false, nullptr, {}, seen, nested);
  EXPECT_TRUE(nested.refused.empty()) << nested.refused;
  EXPECT_TRUE(Listed(nested.read_only, p + "/sub/.git"));
  EXPECT_FALSE(AbsentListed(nested, g + "/modules/a/config", false));
  EXPECT_TRUE(Listed(nested.read_only, p + "/vendor/.git/config"));
  EXPECT_TRUE(AbsentListed(nested, p + "/vendor/.git/hooks", true));

  // With git's config allowed, only git's config is left writable.
  const RootGuard allowed = GuardRoot(p, true);
  EXPECT_FALSE(Listed(allowed.read_only, g + "/config"));
  EXPECT_TRUE(Listed(allowed.read_only, g + "/hooks"));
  EXPECT_TRUE(AbsentListed(allowed, g + "/config.worktree", false));
}

// Past a limit the guard refuses instead of leaving the rest unguarded.
TEST(LinuxGuard, TooManyGitFoldersIsRefused) {
  struct Case {
    const char* folder;  // below ".git", filled with `count` folders
    size_t count;
    const char* refused;  // empty: not refused
  };
  const Case cases[] = {
      {"worktrees", 3, ""},  // with ".git" itself: 4 git folders, the limit
      {"worktrees", 4, "more than 4 git folders to protect"},
      {"modules", 4, ""},
      {"modules", 5, "more than 4 folders in git's \"modules\" folders"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string p = dir / "p";
    fs::create_directories(p + "/.git/" + c.folder);
    std::ofstream(p + "/.git/HEAD") << "x\n";
    for (size_t i = 0; i < c.count; ++i) {
      fs::create_directory(p + "/.git/" + c.folder + "/f" + std::to_string(i));
    }
    const RootGuard g =
        GuardRoot(p, false, nullptr, {}, nullptr, {.git_folders = 4, .module_folders = 4});
    if (*c.refused == '\0') {
      EXPECT_EQ(g.refused, "") << c.folder << " " << c.count;
    } else {
      EXPECT_NE(g.refused.find(c.refused), std::string::npos) << g.refused;
    }
  }
}

// A placeholder a command left counts as absent only while it is the very
// entry marked and unchanged; anything else there is the project's own.
TEST(LinuxGuard, LeftPlaceholdersCountAsAbsentOnlyUntouched) {
  ScratchDir dir;
  LeftPlaceholders left;
  for (const char* r : {"a", "b"}) {
    const std::string g = dir / r + "/.git";
    fs::create_directories(g + "/hooks");
    std::ofstream(g + "/HEAD") << "ref: refs/heads/main\n";
    for (const char* f : {"config", "config.worktree"}) std::ofstream(g + "/" + f) << "";
    for (const char* e : {"hooks", "config", "config.worktree"}) {
      const auto mark = MarkOf(g + "/" + e);
      ASSERT_TRUE(mark.has_value()) << e;
      left[g + "/" + e] = *mark;
    }
  }
  const std::string a = dir / "a/.git", b = dir / "b/.git";
  // Changed since the marks were taken (a mark's change time is set back
  // for what changed within the clock's last tick).
  std::ofstream(a + "/config.worktree") << "[core]";
  std::ofstream(b + "/hooks/pre-commit") << "x";
  left[b + "/hooks"].ctime_sec -= 1;
  fs::remove(b + "/config");
  fs::create_symlink("/etc/passwd", b + "/config");
  left[b + "/config.worktree"].ino += 1;  // another file under the same name

  struct Case {
    std::string path;
    bool absent;
  };
  const Case cases[] = {
      {a + "/hooks", true},             // an untouched placeholder folder
      {a + "/config", true},            // an untouched placeholder file
      {a + "/config.worktree", false},  // written
      {b + "/hooks", false},            // an entry added
      {b + "/config", false},           // replaced by a link
      {b + "/config.worktree", false},  // replaced
  };
  for (const Case& c : cases) {
    const std::string root = c.path.substr(0, c.path.find("/.git/"));
    const RootGuard with = GuardRoot(root, false, &left);
    const RootGuard without = GuardRoot(root, false);
    const bool absent = std::any_of(with.absent.begin(), with.absent.end(),
                                    [&](const AbsentPath& x) { return x.path == c.path; });
    EXPECT_EQ(absent, c.absent) << c.path;
    EXPECT_NE(Listed(with.read_only, c.path), c.absent) << c.path;
    EXPECT_TRUE(Listed(without.read_only, c.path)) << c.path;
  }
  EXPECT_FALSE(MarkOf(b + "/config").has_value());
  EXPECT_FALSE(MarkOf(a + "/config.worktree").has_value());
  EXPECT_FALSE(MarkOf(dir / "missing").has_value());
}

// Protected names outside git's folders are never placeholders: what exists
// is read-only, what does not is left to the look around each command.
TEST(LinuxGuard, ProtectedNamesOutsideGitAreNeverAbsent) {
  ScratchDir dir;
  const std::string root = dir / "p";
  fs::create_directories(root + "/.vscode");
  std::ofstream(root + "/.bashrc") << "x";
  const RootGuard g = GuardRoot(root, false);
  for (const AbsentPath& x : g.absent) {
    EXPECT_TRUE(x.path == root + "/.git") << x.path;
  }
  EXPECT_TRUE(Listed(g.read_only, root + "/.vscode"));
  EXPECT_TRUE(Listed(g.read_only, root + "/.bashrc"));
  EXPECT_FALSE(Listed(g.read_only, root + "/.zshrc"));
}

}  // namespace
}  // namespace zedod::sandbox
