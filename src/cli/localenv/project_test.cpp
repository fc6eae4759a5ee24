/*
 * Checks root finding against a repository made by the real git and against hand-written layouts
 * in which one link at a time is changed. Each layout lives in its own temporary folder, so a
 * broken link in one case cannot affect the next. The expected answer for a broken link is the
 * worktree's own folder, never an error. The path-to-key conversion is checked on plain strings.
 */
#include "cli/localenv/project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cli/localenv/test_util.h"

namespace zedod::cli::localenv {
namespace {

using testing::Spit;
using testing::TempDir;

void Sh(const std::string& command) {
  // Output is discarded and input comes from the null device, so a failure shows only the command
  // itself.
  const std::string full = command + " >/dev/null 2>&1 </dev/null";
  ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

void MakeDir(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

TEST(ProjectTest, RealRepositoryAndLinkedWorktreeShareOneRoot) {
  TempDir dir;
  const std::string repo = dir / "r";
  MakeDir(repo);
  Sh("git -C " + repo + " init -q");
  // Name and address are given on the command line so that the commit does not depend on the
  // machine's git configuration. The worktree added next needs a commit to check out, hence the
  // empty one.
  Sh("git -C " + repo + " -c user.email=t@e -c user.name=t commit -q --allow-empty -m first");
  Sh("git -C " + repo + " worktree add -q " + (dir / "w/feature"));
  MakeDir(repo + "/src");
  MakeDir(dir / "w/feature/sub");

  EXPECT_EQ(FindCanonicalGitRoot(repo + "/src"), repo);
  EXPECT_EQ(FindGitRoot(repo + "/src"), repo);
  EXPECT_EQ(FindGitRoot(dir / "w/feature/sub"), dir / "w/feature");
  EXPECT_EQ(FindCanonicalGitRoot(dir / "w/feature/sub"), repo);
  // The two folders differ, yet their keys must match, since that is what lets a worktree share
  // the main repository's data.
  EXPECT_EQ(SanitizeProjectPath(FindCanonicalGitRoot(dir / "w/feature")),
            SanitizeProjectPath(repo));
}

TEST(ProjectTest, OutsideAnyRepositoryAFolderIsItsOwnRoot) {
  TempDir dir;
  MakeDir(dir / "plain");
  EXPECT_EQ(FindGitRoot(dir / "plain"), "");
  EXPECT_EQ(FindCanonicalGitRoot(dir / "plain"), dir / "plain");
}

// The worktree layout of /r and /w/feature, written by hand so each link can
// be broken on its own.
void MakeWorktreeLayout(const TempDir& dir) {
  // Parents come before their children because mkdir makes one level at a time.
  for (const char* d :
       {"r", "r/.git", "r/.git/worktrees", "r/.git/worktrees/feature", "w", "w/feature"}) {
    MakeDir(dir / d);
  }
  Spit(dir / "w/feature/.git", "gitdir: " + (dir / "r/.git/worktrees/feature") + "\n");
  // Relative to the record's own folder: two levels up from "r/.git/worktrees/feature" is
  // "r/.git".
  Spit(dir / "r/.git/worktrees/feature/commondir", "../..\n");
  Spit(dir / "r/.git/worktrees/feature/gitdir", (dir / "w/feature/.git") + "\n");
}

TEST(ProjectTest, HandWrittenWorktreeLayouts) {
  struct Case {
    const char* name;
    std::string file;     // changed from the genuine layout; empty for none
    std::string content;  // "@" stands for the temporary folder
    std::string want;     // likewise
  };
  // Each changed case fails a different check. "@/r/.git" exists but resolves to another path than
  // the worktree's file, while "/nowhere/.git" does not resolve at all. The commondir "../../.."
  // leads to "r", so the record would have to lie in "r/worktrees" and does not.
  const Case cases[] = {
      {"genuine", "", "", "@/r"},
      {"relative gitdir", "w/feature/.git", "gitdir: ../../r/.git/worktrees/feature", "@/r"},
      {"back-link elsewhere", "r/.git/worktrees/feature/gitdir", "@/r/.git", "@/w/feature"},
      {"back-link missing", "r/.git/worktrees/feature/gitdir", "/nowhere/.git", "@/w/feature"},
      {"no gitdir prefix", "w/feature/.git", "nonsense", "@/w/feature"},
      {"commondir elsewhere", "r/.git/worktrees/feature/commondir", "../../..", "@/w/feature"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    MakeWorktreeLayout(dir);
    auto expand = [&](std::string text) {
      // Only a leading "@" is replaced, so the relative and nonsense contents pass through as they
      // are.
      if (text.starts_with("@")) text = dir.path() + text.substr(1);
      return text;
    };
    if (!c.file.empty()) Spit(dir / c.file, expand(c.content));
    EXPECT_EQ(FindCanonicalGitRoot(dir / "w/feature"), expand(c.want)) << c.name;
  }
}

TEST(ProjectTest, SubmoduleWithoutCommondirIsItsOwnRoot) {
  TempDir dir;
  MakeWorktreeLayout(dir);
  MakeDir(dir / "r/.git/modules");
  MakeDir(dir / "r/.git/modules/sub");
  MakeDir(dir / "r/sub");
  // The gitdir is relative to "r/sub" and leads to a folder without a commondir file, which stops
  // the lookup before the worktree checks.
  Spit(dir / "r/sub/.git", "gitdir: ../.git/modules/sub");
  EXPECT_EQ(FindCanonicalGitRoot(dir / "r/sub"), dir / "r/sub");
}

TEST(ProjectTest, WorktreeOfABareRepositoryMapsToTheBareRepository) {
  TempDir dir;
  MakeDir(dir / "r.git");
  MakeDir(dir / "r.git/worktrees");
  MakeDir(dir / "r.git/worktrees/feature");
  MakeDir(dir / "feature");
  Spit(dir / "feature/.git", "gitdir: " + (dir / "r.git/worktrees/feature"));
  Spit(dir / "r.git/worktrees/feature/commondir", "../..");
  Spit(dir / "r.git/worktrees/feature/gitdir", dir / "feature/.git");
  // The common folder's last part is "r.git", not ".git", so the folder itself is the answer and
  // not its parent.
  EXPECT_EQ(FindCanonicalGitRoot(dir / "feature"), dir / "r.git");
}

TEST(ProjectTest, SanitizeProjectPath) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/Users/me/proj", "-Users-me-proj"},
      {"/Users/me/proj/", "-Users-me-proj"},
      {"C:\\work\\x", "C-work-x"},
      {"/", ""},
      {"rel/a:b", "rel-ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeProjectPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zedod::cli::localenv
