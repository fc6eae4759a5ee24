#include "sandbox/linux_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

bool Listed(const std::vector<std::string>& list, const std::string& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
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
  EXPECT_EQ(g.anchors, std::vector<std::string>{main + "/.git"});
  for (const std::string& p :
       {main + "/.git/config", main + "/.git/modules/a/modules/b/config",
        main + "/.git/modules/a/modules/b/hooks", main + "/.git/worktrees/feat/commondir",
        main + "/.git/worktrees/feat/gitdir"}) {
    EXPECT_TRUE(Listed(g.read_only, p)) << p;
  }
  EXPECT_TRUE(std::find(g.absent.begin(), g.absent.end(),
                        AbsentPath{main + "/.git/hooks", true}) != g.absent.end());
  EXPECT_TRUE(std::find(g.absent.begin(), g.absent.end(), AbsentPath{main + "/.bashrc", false}) !=
              g.absent.end());
  EXPECT_FALSE(Listed(GuardRoot(main, true).read_only, main + "/.git/config"));
  EXPECT_EQ(CommondirToPin(main), main + "/.git/commondir");

  // A worktree's ".git" file and its git folder's own pointers.
  const RootGuard w = GuardRoot(wt, false);
  EXPECT_TRUE(w.anchors.empty());
  EXPECT_TRUE(Listed(w.read_only, wt + "/.git"));
  EXPECT_TRUE(Listed(w.read_only, main + "/.git/worktrees/feat/commondir"));
  EXPECT_EQ(CommondirToPin(wt), "");

  // No repository: ".git" may not be made; an empty ".git" folder may not
  // become one.
  for (bool empty_git : {false, true}) {
    if (empty_git) fs::create_directories(none + "/.git");
    const RootGuard n = GuardRoot(none, false);
    EXPECT_TRUE(std::find(n.absent.begin(), n.absent.end(), AbsentPath{none + "/.git", true}) !=
                n.absent.end())
        << empty_git;
    EXPECT_TRUE(n.anchors.empty()) << empty_git;
    EXPECT_EQ(CommondirToPin(none), "");
  }
}

// A placeholder a command left counts as absent only while it is the very
// entry marked and unchanged; anything else there is the project's own.
TEST(LinuxGuard, LeftPlaceholdersCountAsAbsentOnlyUntouched) {
  ScratchDir dir;
  const std::string root = dir / "p";
  fs::create_directories(root);
  for (const char* d : {".vscode", ".idea", ".zedod", ".ziruva"})
    fs::create_directories(root + "/" + d);
  for (const char* f : {".bashrc", ".profile", ".zshrc", ".gitconfig"}) {
    std::ofstream(root + "/" + f) << "";
  }
  LeftPlaceholders left;
  for (const char* e :
       {".vscode", ".idea", ".zedod", ".ziruva", ".bashrc", ".profile", ".gitconfig"}) {
    const auto mark = MarkOf(root + "/" + e);
    ASSERT_TRUE(mark.has_value()) << e;
    left[root + "/" + e] = *mark;
  }
  // Changed since the marks were taken (a mark's change time is set back
  // for what changed within the clock's last tick).
  std::ofstream(root + "/.idea/workspace.xml") << "x";
  left[root + "/.idea"].ctime_sec -= 1;
  std::ofstream(root + "/.profile") << "echo hi";
  left[root + "/.zedod"].ino += 1;  // another folder under the same name
  fs::remove(root + "/.gitconfig");
  fs::create_symlink("/etc/passwd", root + "/.gitconfig");

  struct Case {
    const char* name;
    bool absent;
  };
  const Case cases[] = {
      {".vscode", true},      // an untouched placeholder folder
      {".ziruva", true},      // the same
      {".bashrc", true},      // an untouched placeholder file
      {".idea", false},       // an entry added
      {".profile", false},    // written
      {".zedod", false},      // replaced
      {".gitconfig", false},  // replaced by a link
      {".zshrc", false},      // never a placeholder
  };
  const RootGuard with = GuardRoot(root, false, &left);
  const RootGuard without = GuardRoot(root, false);
  for (const Case& c : cases) {
    const std::string p = root + "/" + c.name;
    const bool absent = std::any_of(with.absent.begin(), with.absent.end(),
                                    [&](const AbsentPath& a) { return a.path == p; });
    EXPECT_EQ(absent, c.absent) << c.name;
    EXPECT_NE(Listed(with.read_only, p) || Listed(with.anchors, p), c.absent) << c.name;
    EXPECT_TRUE(Listed(without.read_only, p) || Listed(without.anchors, p)) << c.name;
  }
  EXPECT_FALSE(MarkOf(root + "/.gitconfig").has_value());
  EXPECT_FALSE(MarkOf(root + "/.profile").has_value());
  EXPECT_FALSE(MarkOf(root + "/missing").has_value());
}

}  // namespace
}  // namespace zedod::sandbox
