#include "platform/os/replace_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/os_error.h"

namespace zedod::platform::os {
namespace {

namespace fs = std::filesystem;

class ReplaceDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "os-replace-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // The names in the folder other than `keep`.
  std::vector<std::string> Others(const std::string& keep) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename() != keep) out.push_back(e.path().filename().string());
    }
    return out;
  }
  std::string dir_;
};

TEST_F(ReplaceDir, WriteFileAtomicallyCreatesAndReplacesWithTheMode) {
  const std::string path = dir_ + "/settings.json";
  ASSERT_TRUE(WriteFileAtomically(path, "first", 0600));
  EXPECT_EQ(Slurp(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(WriteFileAtomically(path, std::string("sec\0ond", 7), 0644));
  EXPECT_EQ(Slurp(path), std::string("sec\0ond", 7));
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_TRUE(Others("settings.json").empty());
}

TEST_F(ReplaceDir, WriteFileAtomicallyReplacesALinkItselfAndLeavesNoTempOnFailure) {
  const std::string target = dir_ + "/target";
  const std::string link = dir_ + "/link";
  ASSERT_TRUE(WriteFileAtomically(target, "kept", 0600));
  fs::create_symlink(target, link);
  ASSERT_TRUE(WriteFileAtomically(link, "new", 0600));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(link), "new");
  EXPECT_EQ(Slurp(target), "kept");

  // A folder in the way: the rename fails, naming both paths.
  fs::create_directory(dir_ + "/folder");
  auto st = WriteFileAtomically(dir_ + "/folder", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().What().find("rename " + dir_ + "/.folder.tmp-"), std::string::npos)
      << st.error().What();
  EXPECT_NE(Errno(st.error()), 0);
  fs::remove(dir_ + "/folder");
  EXPECT_EQ(Others("").size(), 2u);  // target and link only

  auto missing = WriteFileAtomically(dir_ + "/no/such/file", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  auto nul = WriteFileAtomically(dir_ + std::string("/a\0b", 4), "x", 0600);
  ASSERT_FALSE(nul);
  EXPECT_EQ(Errno(nul.error()), EINVAL);
}

// A pid that no process has: a child that has been reaped.
pid_t DeadPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

TEST_F(ReplaceDir, NewFileAppearsWholeWithTheUsualModeAndNoTemp) {
  const mode_t old_mask = ::umask(022);
  const std::string path = dir_ + "/new.txt";
  std::string big(3 << 20, 'n');
  ASSERT_TRUE(ReplaceFileContent(path, big));
  ::umask(old_mask);
  EXPECT_EQ(Slurp(path), big);
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_TRUE(Others("new.txt").empty());
  // A folder that is not there: the error names the file, nothing is made.
  auto missing = ReplaceFileContent(dir_ + "/no/such.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_NE(missing.error().What().find(dir_ + "/no/such.txt"), std::string::npos)
      << missing.error().What();
}

// The check runs once, last, under the file's lock: another open of the file
// cannot take the lock then, and a failing check leaves the file and no temp.
TEST_F(ReplaceDir, CheckRunsUnderTheFilesLockAndCanStopTheReplacement) {
  struct Row {
    std::string name;
    bool existing;
    bool linked;  // a second hard link: written in place
  };
  for (const Row& row : std::vector<Row>{{"replaced.txt", true, false},
                                         {"created.txt", false, false},
                                         {"linked.txt", true, true}}) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_ + "/" + row.name;
    if (row.existing) std::ofstream(path) << "old";
    if (row.linked) fs::create_hard_link(path, path + ".link");
    int calls = 0;
    bool locked_out = false;
    auto st = ReplaceFileContent(path, "new", [&]() -> base::Status {
      ++calls;
      const int fd = ::open(path.c_str(), O_RDONLY);
      locked_out = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      if (fd >= 0) ::close(fd);
      return base::Fail(base::Error("changed under us"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "changed under us");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(locked_out, row.existing);
    EXPECT_EQ(Slurp(path), row.existing ? "old" : "");
    EXPECT_EQ(fs::exists(path), row.existing);
    ASSERT_TRUE(ReplaceFileContent(path, "new", [] { return base::Ok(); }));
    EXPECT_EQ(Slurp(path), "new");
    if (row.linked) {
      EXPECT_EQ(Slurp(path + ".link"), "new");
      fs::remove(path + ".link");
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"created.txt", "linked.txt", "replaced.txt"}));
}

// Temporary files of dead processes go; anything that might be someone
// else's, or still in use, stays.
TEST_F(ReplaceDir, StaleTempFilesOfDeadProcessesAreSweptOnTheNextWrite) {
  const std::string dead = std::to_string(DeadPid());
  const std::string self = std::to_string(::getpid());
  struct Row {
    std::string name;
    bool removed;
  };
  const std::vector<Row> rows = {
      {".a.txt.tmp-" + dead + "-123", true},
      {".b c.tmp-" + dead + "-4294967295", true},
      {".a.txt.tmp-" + self + "-5", false},  // this process: a write in flight
      {".a.txt.tmp-1-5", false},             // a live process
      {".a.txt.tmp-" + dead, false},         // no pid: not ours to judge
      {"a.txt.tmp-" + dead + "-5", false},   // not hidden
      {".a.txt.tmp-" + dead + "-5x", false},
      {".a.txt.tmp--5", false},
      {".a.txt.tmp-0-5", false},
      {".tmp-" + dead + "-5", false},
      {".a.txt.tmp-99999999999999999999-5", false},
  };
  for (const Row& row : rows) std::ofstream(dir_ + "/" + row.name) << "part";
  fs::create_directory(dir_ + "/.d.tmp-" + dead + "-7");
  fs::create_symlink("/etc/hostname", dir_ + "/.l.tmp-" + dead + "-7");
  ASSERT_TRUE(ReplaceFileContent(dir_ + "/other.txt", "x"));
  for (const Row& row : rows) {
    EXPECT_EQ(fs::exists(dir_ + "/" + row.name), !row.removed) << row.name;
  }
  EXPECT_TRUE(fs::is_directory(dir_ + "/.d.tmp-" + dead + "-7"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/.l.tmp-" + dead + "-7"));
  // A folder is swept once per process: what a dead writer left after that
  // waits for the next run, so writing many files into one folder reads it
  // once, not once a file.
  std::ofstream(dir_ + "/.e.tmp-" + dead + "-1") << "part";
  ASSERT_TRUE(ReplaceFileContent(dir_ + "/other.txt", "y"));
  EXPECT_TRUE(fs::exists(dir_ + "/.e.tmp-" + dead + "-1"));
  RemoveStaleTempFiles(dir_);
  EXPECT_FALSE(fs::exists(dir_ + "/.e.tmp-" + dead + "-1"));
  // The atomic writer sweeps too, and a sweep of a missing folder is quiet.
  fs::create_directory(dir_ + "/atomic");
  std::ofstream(dir_ + "/atomic/.c.tmp-" + dead + "-1") << "part";
  ASSERT_TRUE(WriteFileAtomically(dir_ + "/atomic/c", "x", 0600));
  EXPECT_FALSE(fs::exists(dir_ + "/atomic/.c.tmp-" + dead + "-1"));
  RemoveStaleTempFiles(dir_ + "/missing");
}

// Names of temporary files left anywhere under `root`.
std::vector<std::string> TempsUnder(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

// A batch of more files than it keeps open, across folders, through a link
// and into new files: every file ends whole with its new content; a file
// that turned into a folder before the commit, and one whose folder is
// missing, are the only failures, each named at its place.
TEST_F(ReplaceDir, BatchReplacesEveryFileWholeAndNamesEachFailure) {
  const int n = static_cast<int>(ReplaceBatch::kMaxPending) * 2 + 7;
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    const std::string sub = dir_ + "/d" + std::to_string(i % 5);
    fs::create_directories(sub);
    paths.push_back(sub + "/f" + std::to_string(i));
    if (i % 3 != 0) std::ofstream(paths.back()) << "old " << i;  // every third one is new
  }
  ::chmod(paths[1].c_str(), 0640);
  const std::string target = dir_ + "/target", link = dir_ + "/d0/link";
  std::ofstream(target) << "old target";
  fs::create_symlink(target, link);
  const std::string folder = dir_ + "/d1/turns-into-folder";
  std::ofstream(folder) << "old";

  ReplaceBatch batch;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(batch.Add(paths[i], "new " + std::to_string(i) + std::string(5000, 'x')));
  }
  auto missing = batch.Add(dir_ + "/no/such/file", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  ASSERT_TRUE(batch.Add(link, "through the link"));
  ASSERT_TRUE(batch.Add(folder, "lost"));
  fs::remove(folder);
  fs::create_directories(folder + "/inside");
  const auto failures = batch.Commit();

  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].first, static_cast<size_t>(n) + 2);
  EXPECT_NE(failures[0].second.What().find("rename " + folder), std::string::npos)
      << failures[0].second.What();
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(Slurp(paths[i]), "new " + std::to_string(i) + std::string(5000, 'x')) << paths[i];
  }
  EXPECT_EQ(ModeOf(paths[1]), 0640u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(target), "through the link");
  EXPECT_TRUE(fs::is_directory(folder + "/inside"));
  EXPECT_TRUE(TempsUnder(dir_).empty());
  EXPECT_TRUE(batch.Commit().empty());  // reported once
}

// A batch dropped before its commit leaves every file as it was.
TEST_F(ReplaceDir, BatchDroppedBeforeCommitChangesNothing) {
  const std::string a = dir_ + "/a", b = dir_ + "/b";
  std::ofstream(a) << "old a";
  {
    ReplaceBatch batch;
    ASSERT_TRUE(batch.Add(a, "new a"));
    ASSERT_TRUE(batch.Add(b, "new b"));
  }
  EXPECT_EQ(Slurp(a), "old a");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(TempsUnder(dir_).empty());
}

// Run under strace by the test below: replaces the two files it names and
// creates the third, then replaces the fourth and creates the fifth in one
// batch.
TEST(ReplaceHelper, DISABLED_Replace) {
  const char* replace = std::getenv("ZEDOD_REPLACE_PATH");
  const char* atomic = std::getenv("ZEDOD_ATOMIC_PATH");
  const char* created = std::getenv("ZEDOD_NEW_PATH");
  const char* batch_replace = std::getenv("ZEDOD_BATCH_REPLACE_PATH");
  const char* batch_created = std::getenv("ZEDOD_BATCH_NEW_PATH");
  if (replace == nullptr || atomic == nullptr || created == nullptr || batch_replace == nullptr ||
      batch_created == nullptr) {
    GTEST_SKIP();
  }
  ASSERT_TRUE(ReplaceFileContent(replace, "new content"));
  ASSERT_TRUE(WriteFileAtomically(atomic, "new content", 0600));
  ASSERT_TRUE(ReplaceFileContent(created, "new content"));
  ReplaceBatch batch;
  ASSERT_TRUE(batch.Add(batch_replace, "new content"));
  ASSERT_TRUE(batch.Add(batch_created, "new content"));
  ASSERT_TRUE(batch.Commit().empty());
}

// The position in `lines` of the first line at or after `from` holding all of
// `parts`; lines.size() if none.
size_t Find(const std::vector<std::string>& lines, size_t from,
            const std::vector<std::string>& parts) {
  for (size_t i = from; i < lines.size(); ++i) {
    bool all = true;
    for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
    if (all) return i;
  }
  return lines.size();
}

// What survives a crash depends on the order of the system calls: the new
// content must reach the disk before the rename publishes it, and the rename
// itself must be flushed with the folder.
TEST_F(ReplaceDir, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string replace = dir_ + "/edited.txt";
  const std::string atomic = dir_ + "/tasks.json";
  const std::string created = dir_ + "/created.txt";
  const std::string batch_replace = dir_ + "/batch-edited.txt";
  const std::string batch_created = dir_ + "/batch-created.txt";
  {
    std::ofstream(replace) << "old content";
    std::ofstream(atomic) << "old content";
    std::ofstream(batch_replace) << "old content";
  }
  const std::string log = dir_ + "/strace.log";
  // This test binary itself: under strace, /proc/self/exe would name strace.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // LeakSanitizer cannot run under a tracer.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 ZEDOD_REPLACE_PATH=" + replace +
                          " ZEDOD_ATOMIC_PATH=" + atomic + " ZEDOD_NEW_PATH=" + created +
                          " ZEDOD_BATCH_REPLACE_PATH=" + batch_replace +
                          " ZEDOD_BATCH_NEW_PATH=" + batch_created +
                          " strace -f -y -qq -e trace=write,fsync,fdatasync,rename,renameat,"
                          "renameat2 -o " +
                          log + " " + self +
                          " --gtest_filter=ReplaceHelper.DISABLED_Replace"
                          " --gtest_also_run_disabled_tests >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  if (!std::ifstream(log)) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(log);
  EXPECT_EQ(Slurp(replace), "new content");
  EXPECT_EQ(Slurp(atomic), "new content");
  EXPECT_EQ(Slurp(created), "new content");

  std::vector<std::string> lines;
  std::istringstream in(Slurp(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const std::string name :
       {"edited.txt", "tasks.json", "created.txt", "batch-edited.txt", "batch-created.txt"}) {
    SCOPED_TRACE(name);
    const std::string temp = dir_ + "/." + name + ".tmp-";
    const size_t write = Find(lines, 0, {"write(", temp, "new content"});
    const size_t sync = Find(lines, write, {"fsync(", temp});
    const size_t rename = Find(lines, sync, {"rename", temp, dir_ + "/" + name});
    const size_t sync_dir = Find(lines, rename, {"fsync(", "<" + dir_ + ">"});
    EXPECT_LT(write, lines.size()) << "no write to the temporary file\n" << Slurp(log);
    EXPECT_LT(sync, lines.size()) << "no flush of the file after its write\n" << Slurp(log);
    EXPECT_LT(rename, lines.size()) << "no rename after the flush\n" << Slurp(log);
    EXPECT_LT(sync_dir, lines.size()) << "no flush of the folder after the rename\n" << Slurp(log);
  }
  // In a batch, both contents are on the disk before either rename.
  const size_t first_batch_rename =
      std::min(Find(lines, 0, {"rename", dir_ + "/.batch-edited.txt.tmp-"}),
               Find(lines, 0, {"rename", dir_ + "/.batch-created.txt.tmp-"}));
  for (const std::string name : {"batch-edited.txt", "batch-created.txt"}) {
    EXPECT_LT(Find(lines, 0, {"fsync(", dir_ + "/." + name + ".tmp-"}), first_batch_rename)
        << name << " renamed before every content was flushed\n"
        << Slurp(log);
  }
  EXPECT_EQ(Slurp(batch_replace), "new content");
  EXPECT_EQ(Slurp(batch_created), "new content");
}

}  // namespace
}  // namespace zedod::platform::os
