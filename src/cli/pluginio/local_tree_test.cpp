#include "cli/pluginio/local_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "config/test_tree.h"

namespace zedod::cli::pluginio {
namespace {

namespace fs = std::filesystem;
using config::testing::TempTree;

TEST(CopyLocalTest, CopiesFilesModesAndLinksButNotGitOrSpecialFiles) {
  TempTree t;
  const std::string src = t.root() + "/src";
  TempTree::Write(src + "/.git/HEAD", "ref");
  TempTree::Write(src + "/bin/run", "#!/bin/sh\n");
  ::chmod((src + "/bin/run").c_str(), 0755);
  TempTree::Write(src + "/a/b/c.txt", "c");
  fs::create_symlink("/etc/passwd", src + "/abs");
  fs::create_symlink("../../outside", src + "/a/rel");
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);  // would block a plain copy for ever
  // A large file goes through in chunks (sparse here, so cheap to make).
  {
    const int fd = ::open((src + "/big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
    ::close(fd);
  }

  const std::string dest = t.root() + "/dest";
  ASSERT_TRUE(CopyLocal(src, dest));
  EXPECT_FALSE(fs::exists(dest + "/.git"));
  EXPECT_FALSE(fs::exists(dest + "/fifo"));
  EXPECT_EQ(TempTree::Read(dest + "/a/b/c.txt"), "c");
  struct stat st;
  ASSERT_EQ(::stat((dest + "/bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(fs::read_symlink(dest + "/abs"), "/etc/passwd");
  EXPECT_EQ(fs::read_symlink(dest + "/a/rel"), "../../outside");
  EXPECT_EQ(fs::file_size(dest + "/big"), 100u << 20);
}

TEST(CopyLocalTest, RefusesADestinationInsideTheSource) {
  // A "directory" source holding the plugins folder (the home folder, "/")
  // would copy the cache into itself until the disk is full.
  TempTree t;
  const std::string src = t.root() + "/home";
  TempTree::Write(src + "/f", "f");
  for (const auto& dest :
       std::vector<std::string>{src, src + "/.zedod/plugins/cache/m/p/1", src + "/../home/x"}) {
    auto got = CopyLocal(src, dest);
    ASSERT_FALSE(got) << dest;
    EXPECT_EQ(got.error().What(),
              "copy " + src + " to " + dest + ": the destination is inside the source");
  }
  EXPECT_FALSE(fs::exists(src + "/.zedod"));
  EXPECT_FALSE(fs::exists(src + "/x"));
}

TEST(LocalTreeTest, ResolveWithinAndRemovalsStayInside) {
  TempTree t;
  const std::string base = t.root() + "/base";
  TempTree::Write(base + "/p/plugin.json", "{}");
  TempTree::Write(t.root() + "/secret/keep", "k");
  fs::create_symlink(t.root() + "/secret", base + "/link");
  ASSERT_TRUE(ResolveWithin(base, "p"));
  ASSERT_TRUE(ResolveWithin(base, "./p/../p"));
  for (const auto& rel :
       std::vector<std::string>{"../secret", "link", "link/keep", "/etc", "missing"}) {
    EXPECT_FALSE(ResolveWithin(base, rel)) << rel;
  }
  // A missing folder is named as missing; one that would lie outside the
  // base, even through a link or with a missing last part, escapes.
  struct Case {
    std::string rel;
    bool missing;
  } cases[] = {{"missing", true},       {"./p/missing/deeper", true}, {"../missing", false},
               {"link/missing", false}, {"p/../../secret", false},    {"missing/../../x", false}};
  for (const Case& c : cases) {
    auto r = ResolveWithin(base, c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_EQ(base::Is(r.error(), kErrPathMissing), c.missing) << c.rel;
    EXPECT_EQ(r.error().What(), c.rel + (c.missing ? " not found in " : " escapes ") + base)
        << c.rel;
  }

  const std::string plugins = t.root() + "/plugins";
  TempTree::Write(plugins + "/cache/m/p/1/f", "f");
  fs::create_symlink(t.root() + "/secret", plugins + "/cache/m/out");
  for (const auto& path : std::vector<std::string>{
           plugins + "/cache", plugins + "/cache/..", plugins, t.root() + "/secret",
           plugins + "/cache/m/out/keep", "/", plugins + "/cache/m/p/1/../../../../secret"}) {
    EXPECT_FALSE(RemoveInsidePluginsArea(plugins, "cache", path)) << path;
  }
  EXPECT_EQ(TempTree::Read(t.root() + "/secret/keep"), "k");
  // A link inside the cache goes as a link; its target stays.
  ASSERT_TRUE(RemoveInsidePluginsArea(plugins, "cache", plugins + "/cache/m/out"));
  EXPECT_EQ(TempTree::Read(t.root() + "/secret/keep"), "k");
  ASSERT_TRUE(RemoveInsidePluginsArea(plugins, "cache", plugins + "/cache/m/p/1"));
  EXPECT_FALSE(fs::exists(plugins + "/cache/m/p/1"));
  EXPECT_TRUE(fs::exists(plugins + "/cache/m/p"));
}

}  // namespace
}  // namespace zedod::cli::pluginio
