/*
 * Checks path resolution against real folders and symbolic links. The fixture builds a fresh tree
 * before each test and removes it afterwards, and root_ gives the tests the prefix for both inputs
 * and expected results.
 */
#include "base/physical_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace zedod::base {
namespace {

class PhysicalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "phys-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `tmpl` then
    // holds the real name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The temporary folder may itself lie behind a link. Resolution would follow it, so the
    // expected paths must start from the canonical form.
    root_ = std::filesystem::canonical(tmpl).string();
    std::filesystem::create_directories(root_ + "/a/b");
    std::filesystem::create_directories(root_ + "/t/u");
    std::filesystem::create_directory_symlink(root_ + "/t/u", root_ + "/a/link");
    // A relative target counts from the folder holding the link, so this one leads to /t under the
    // root.
    std::filesystem::create_directory_symlink("../t", root_ + "/a/rel");
    std::filesystem::create_symlink(root_ + "/nowhere/file", root_ + "/a/dangling");
    std::filesystem::create_symlink(root_ + "/a/loop2", root_ + "/a/loop1");
    std::filesystem::create_symlink(root_ + "/a/loop1", root_ + "/a/loop2");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(PhysicalPathTest, DotDotAfterALinkLeavesItsTarget) {
  const std::string r = root_;
  struct Case {
    std::string in, want;
  };
  // In "/a/link/../x" the link leads to /t/u, ".." steps to /t, and the result is /t/x; cleaning
  // the text first would give /a/x.
  const Case cases[] = {
      {r + "/a/b/c.txt", r + "/a/b/c.txt"},
      {r + "/a/link/x", r + "/t/u/x"},
      {r + "/a/link/../x", r + "/t/x"},
      {r + "/a/link/../../x", r + "/x"},
      {r + "/a/rel/u/../y", r + "/t/y"},
      {r + "/a/missing/../link/../z", r + "/t/z"},
      {r + "/a/b/../link/./../w", r + "/t/w"},
      {r + "//a///b/./c", r + "/a/b/c"},
      {r + "/a/dangling", r + "/nowhere/file"},
      {r + "/a/b/new/deeper/f", r + "/a/b/new/deeper/f"},
      {"/", "/"},
      {"/..", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePhysicalPath(c.in), std::optional<std::string>(c.want)) << c.in;
  }
  EXPECT_EQ(ResolvePhysicalPath("relative/x"), std::nullopt);
  // The two links lead to each other, so following them ends only at the hop limit.
  EXPECT_EQ(ResolvePhysicalPath(r + "/a/loop1/x"), std::nullopt);
  std::string with_nul = r + "/a";
  // The NUL is pushed separately because a plain literal appended as a C string would end there.
  with_nul.push_back('\0');
  with_nul += "/b";
  EXPECT_EQ(ResolvePhysicalPath(with_nul), std::nullopt);
  // A long path of missing components is fine.
  std::string deep = r;
  // Missing components are not links, so 500 of them do not count towards the limit of 40.
  for (int i = 0; i < 500; ++i) deep += "/d";
  EXPECT_EQ(ResolvePhysicalPath(deep), std::optional<std::string>(deep));
}

TEST_F(PhysicalPathTest, AbsoluteUncleanedKeepsDotDot) {
  EXPECT_EQ(AbsoluteUncleaned("/x/../y"), "/x/../y");
  char buf[4096];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  std::string cwd = buf;
  // A working folder of "/" already ends in a slash, so none is added.
  EXPECT_EQ(AbsoluteUncleaned("a/../b"), (cwd == "/" ? "/" : cwd + "/") + "a/../b");
}

}  // namespace
}  // namespace zedod::base
