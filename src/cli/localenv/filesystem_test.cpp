/*
 * Runs the FS class against real files in a temporary folder: reading, plain and atomic writing,
 * appending, deleting, stat and folder listing. The tests set the scene with system calls, the
 * standard library or the test helpers, call FS, then check contents, modes and error texts,
 * mostly by means other than FS itself. The fixture fixes the process umask, because several tests
 * compare exact permission bits. Several error texts are compared word for word, so changing the
 * wording breaks tests here.
 */
#include "cli/localenv/filesystem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/localenv/test_util.h"
#include "platform/os/os_error.h"

namespace zedod::env {
// Sits in DirEntry's own namespace because ElementsAre compares inside gmock's code, where
// argument-dependent lookup has to find it. A difference in a field other than these two would go
// unnoticed.
bool operator==(const DirEntry& a, const DirEntry& b) {
  return a.name == b.name && a.is_dir == b.is_dir;
}
}  // namespace zedod::env

namespace zedod::cli::localenv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ModeOf;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

class FSTest : public ::testing::Test {
 protected:
  // With 022 masked out, a file asked for as 0666 comes out 0644 and a folder asked for as 0777
  // comes out 0755, whatever umask the developer's shell has.
  void SetUp() override { old_umask_ = ::umask(022); }
  // The umask belongs to the whole process, so leaving 022 in place would leak into later tests.
  void TearDown() override { ::umask(old_umask_); }

  TempDir dir_;
  FS fs_;
  mode_t old_umask_ = 0;
};

TEST_F(FSTest, ReadsBytesAsTheyAre) {
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "a".
  const std::string bytes("a\0b\xff\r\n", 6);
  Spit(dir_ / "f", bytes);
  EXPECT_EQ(fs_.ReadFile(dir_ / "f").value(), bytes);
  EXPECT_EQ(fs_.ReadFileBytes(dir_ / "f").value(), bytes);
}

TEST_F(FSTest, ReadErrorsAreTheSystemsOwn) {
  auto missing = fs_.ReadFile(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "open " + (dir_ / "missing") + ": no such file or directory");
  EXPECT_TRUE(platform::os::IsNotExist(missing.error()));

  // Opening a folder for reading succeeds on POSIX systems and the read then fails, hence "read"
  // and not "open" in the text.
  auto folder = fs_.ReadFile(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().What(), "read " + dir_.path() + ": is a directory");

  // As a C string this name would end at "a" and could reach a different file, so the embedded NUL
  // has to be refused with EINVAL.
  auto nul = fs_.ReadFile(dir_ / std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(platform::os::Errno(nul.error()), EINVAL);
}

TEST_F(FSTest, WriteFileCreatesFoldersAndKeepsAnExistingMode) {
  const std::string deep = dir_ / "x/y/z.txt";
  ASSERT_TRUE(fs_.WriteFile(deep, "one"));
  EXPECT_EQ(Slurp(deep), "one");
  EXPECT_EQ(ModeOf(deep), 0644u);
  EXPECT_EQ(ModeOf(dir_ / "x"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "x/y"), 0755u);

  ::chmod(deep.c_str(), 0600);
  // The second text is shorter on purpose: bytes left over from "one" would show up as "2ne".
  ASSERT_TRUE(fs_.WriteFile(deep, "2"));
  EXPECT_EQ(Slurp(deep), "2");
  EXPECT_EQ(ModeOf(deep), 0600u);
}

// The writers open the file the permission engine judged: a ".." after a link
// leaves the link's target (as the kernel would), and folders are made only
// along that path, never beside the link.
TEST_F(FSTest, WritersOpenThePhysicalPath) {
  std::filesystem::create_directories(dir_ / "proj");
  std::filesystem::create_directories(dir_ / "home/.cache");
  // proj/sub now leads to home/.cache, so proj/sub/.. is home to the kernel, while cancelling the
  // names as text would give proj. The checks below tell the two readings apart.
  std::filesystem::create_directory_symlink(dir_ / "home/.cache", dir_ / "proj/sub");
  ASSERT_TRUE(fs_.WriteFile(dir_ / "proj/sub/../.bash_login", "x"));
  EXPECT_EQ(Slurp(dir_ / "home/.bash_login"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "proj/.bash_login"));

  ASSERT_TRUE(fs_.WriteFile(dir_ / "proj/sub/../.ssh/authorized_keys", "k"));
  EXPECT_EQ(Slurp(dir_ / "home/.ssh/authorized_keys"), "k");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "proj/.ssh"));  // no folder beside the link

  ASSERT_TRUE(fs_.AppendFile(dir_ / "proj/sub/../log.txt", "a"));
  EXPECT_EQ(Slurp(dir_ / "home/log.txt"), "a");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "proj/log.txt"));

  // Missing folders, then ".." back into a link: still the physical path.
  ASSERT_TRUE(fs_.WriteFile(dir_ / "proj/new/../sub/../n.txt", "n"));
  EXPECT_EQ(Slurp(dir_ / "home/n.txt"), "n");
  // The ".." right after "new" cancels it, so the folder is not left behind even though the path
  // names it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "proj/new"));

  // A plain path is written as given, with its own name in errors.
  ASSERT_TRUE(fs_.WriteFile(dir_ / "proj/a/../b.txt", "b"));
  // Nothing here made proj/a beforehand, and the kernel refuses ".." through a missing folder, so
  // the writer must deal with that part before it opens the file.
  EXPECT_EQ(Slurp(dir_ / "proj/b.txt"), "b");
}

TEST_F(FSTest, WriteFileStopsWhenAFolderCannotBeMade) {
  Spit(dir_ / "file", "x");
  auto st = fs_.WriteFile(dir_ / "file/sub/f", "y");
  ASSERT_FALSE(st);
  // The error names the component that blocks the way, not the full path that was asked for.
  EXPECT_EQ(st.error().What(), "mkdir " + (dir_ / "file") + ": not a directory");
}

TEST_F(FSTest, WriteFileAtomicReplacesWithAPrivateFile) {
  const std::string path = dir_ / "settings.json";
  Spit(path, "old");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(fs_.WriteFileAtomic(path, "new"));
  EXPECT_EQ(Slurp(path), "new");
  // Unlike WriteFile, which keeps an existing mode, the atomic writer ends at 0600 although the
  // old file was 0644.
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(fs_.WriteFileAtomic(dir_ / "a/b/new.json", "n"));
  EXPECT_EQ(Slurp(dir_ / "a/b/new.json"), "n");
}

TEST_F(FSTest, WriteFileAtomicLeavesNothingBehindWhenTheRenameFails) {
  // A folder cannot be replaced by a file: the rename fails.
  const std::string target = dir_ / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  Spit(target + "/keep", "k");
  auto st = fs_.WriteFileAtomic(target, "data");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::HasSubstr("rename "));
  EXPECT_EQ(Slurp(target + "/keep"), "k");
  // A temporary file left by the failed write would appear as a second entry.
  EXPECT_THAT(fs_.ReadDir(dir_.path()).value(), ElementsAre(env::DirEntry{"target", true}));
}

TEST_F(FSTest, AppendFileCreatesThenAppends) {
  const std::string path = dir_ / "new/log.txt";
  ASSERT_TRUE(fs_.AppendFile(path, "a"));
  ASSERT_TRUE(fs_.AppendFile(path, "b"));
  EXPECT_EQ(Slurp(path), "ab");
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST_F(FSTest, DeleteFile) {
  // A file that is already gone counts as deleted.
  EXPECT_TRUE(fs_.DeleteFile(dir_ / "missing"));
  Spit(dir_ / "f", "x");
  EXPECT_TRUE(fs_.DeleteFile(dir_ / "f"));
  EXPECT_NE(::access((dir_ / "f").c_str(), F_OK), 0);
  ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0755), 0);
  EXPECT_TRUE(fs_.DeleteFile(dir_ / "empty"));

  ASSERT_EQ(::mkdir((dir_ / "full").c_str(), 0755), 0);
  Spit(dir_ / "full/f", "x");
  auto st = fs_.DeleteFile(dir_ / "full");
  ASSERT_FALSE(st);
  // An empty folder may go, but one with contents is refused, so the call never deletes a tree.
  EXPECT_EQ(st.error().What(), "remove " + (dir_ / "full") + ": directory not empty");
}

TEST_F(FSTest, StatFollowsLinksButReadDirDoesNot) {
  ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ / "real").c_str(), (dir_ / "link").c_str()), 0);
  Spit(dir_ / "B", "12345");
  Spit(dir_ / "a", "");

  auto info = fs_.Stat(dir_ / "link");
  ASSERT_TRUE(info);
  // The name is the last part of the path asked for, not that of the link's target, while is_dir
  // describes the target.
  EXPECT_EQ(info->name, "link");
  EXPECT_TRUE(info->is_dir);
  auto file = fs_.Stat(dir_ / "B");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5);
  EXPECT_FALSE(file->is_dir);
  EXPECT_GT(file->mod_time.time_since_epoch().count(), 0);

  // Order is by byte value, so "B" (0x42) comes before "a" (0x61). The link is listed as no folder
  // although it leads to one.
  EXPECT_THAT(fs_.ReadDir(dir_.path()).value(),
              ElementsAre(env::DirEntry{"B", false}, env::DirEntry{"a", false},
                          env::DirEntry{"link", false}, env::DirEntry{"real", true}));
  EXPECT_THAT(fs_.ReadDir(dir_ / "real").value(), IsEmpty());
  EXPECT_TRUE(platform::os::IsNotExist(fs_.ReadDir(dir_ / "nope").error()));
  EXPECT_TRUE(platform::os::IsNotExist(fs_.Stat(dir_ / "nope").error()));
}

}  // namespace
}  // namespace zedod::cli::localenv
