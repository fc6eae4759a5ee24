/*
 * Tests the pruning of error dumps and the privacy of the files DumpRequestOnError writes. Each
 * test works in a temporary folder of its own, filled with files whose modification times are set
 * by hand, so that which dump counts as newest never depends on how fast the test runs. The first
 * test calls PruneErrorDumps directly; the other two point HOME into the temporary folder, make
 * one dump through DumpRequestOnError and then look at what lies on disk.
 */
#include "cli/llm/error_dump.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace zedod::cli::llm {
namespace {

namespace fs = std::filesystem;

class PruneErrorDumpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "dumps-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's of the buffer itself, so tmpl is the real
    // path only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of `size` bytes whose modification time is `age` seconds ago.
  void Make(const std::string& name, std::size_t size, int age) const {
    // The temporary stream is closed at the end of this statement. Were it still open, a later
    // flush could replace the time set below.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << std::string(size, 'd');
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, 0), 0);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no set order, so the names are sorted before tests compare them.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Dump(int i) {
    char name[64];
    // Dump(7) gives request-20260101-000007.json. A larger number sorts later by name, yet the
    // first test makes it older, so pruning by name instead of by time would fail there.
    std::snprintf(name, sizeof name, "request-20260101-%06d.json", i);
    return name;
  }
  std::string dir_;
};

TEST_F(PruneErrorDumpsTest, KeepsTheNewestByCountAndSize) {
  // 25 dumps, dump i being i seconds old; and files that are no dumps.
  for (int i = 0; i < 25; ++i) Make(Dump(i), 10, i);
  // These are older than every dump, so they would go first if they were counted. Each of the two
  // names misses one part of the dump pattern; the directory and the link below fit it but are no
  // regular files.
  Make("notes.txt", 10, 100);
  Make("request-old.txt", 10, 100);
  fs::create_directory(dir_ + "/request-dir.json");
  fs::create_symlink("/etc/hostname", dir_ + "/request-link.json");
  // All 25 dumps come to 250 bytes, far under the 1000 allowed, so only the count of 20 decides.
  PruneErrorDumps(dir_, 20, 1000);
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) want.push_back(Dump(i));
  for (const char* other : {"notes.txt", "request-dir.json", "request-link.json",
                            "request-old.txt"}) {
    want.push_back(other);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Names(), want);

  // By size: 40 bytes each under a 100-byte cap keeps the newest two.
  for (const auto& name : Names()) fs::remove_all(dir_ + "/" + name);
  for (int i = 0; i < 5; ++i) Make(Dump(i), 40, i);
  // Two dumps make 80 bytes and a third would make 120, over the cap of 100.
  PruneErrorDumps(dir_, 20, 100);
  EXPECT_EQ(Names(), (std::vector<std::string>{Dump(0), Dump(1)}));

  // The newest dump stays even when it alone is over the cap.
  Make(Dump(99), 500, 0);
  // Five seconds old, this one is behind Dump(99), which alone takes 500 bytes and leaves no room
  // for it or for Dump(1).
  Make(Dump(0), 40, 5);
  PruneErrorDumps(dir_, 20, 100);
  EXPECT_EQ(Names(), (std::vector<std::string>{Dump(99)}));
}

TEST_F(PruneErrorDumpsTest, EveryDumpPrunesTheFolder) {
  std::string home = dir_ + "/home";
  std::string dumps = home + "/.zedod/error-dumps";
  fs::create_directories(dumps);
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  for (int i = 0; i < 30; ++i) {
    std::ofstream(dumps + "/" + Dump(i), std::ios::binary) << "{}";
    // Dump(0) gets the oldest time and must be the first to go; all of them are far older than the
    // dump made below.
    timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};  // long ago
    ::utimensat(AT_FDCWD, (dumps + "/" + Dump(i)).c_str(), times, 0);
  }
  DumpRequestOnError({.request_body = R"({"model":"m"})", .url = "http://x/v1/messages"});
  setenv("HOME", saved.c_str(), 1);
  std::size_t count = 0;
  bool fresh = false;
  for (const auto& e : fs::directory_iterator(dumps)) {
    ++count;
    if (fs::file_size(e.path()) > 2) fresh = true;  // the old ones hold "{}"
    EXPECT_NE(e.path().filename(), Dump(0));
  }
  EXPECT_EQ(count, kErrorDumpsKept);
  EXPECT_TRUE(fresh);
}

// Dumps hold whole conversations: 0600 files in a 0700 folder, whatever mode
// the folder had; a link in the folder's place is not written through.
TEST_F(PruneErrorDumpsTest, DumpsArePrivate) {
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  // Each round has its own home: first a real folder open to everybody, then a link in its place.
  for (const bool linked : {false, true}) {
    std::string home = dir_ + (linked ? "/linked" : "/open");
    std::string dumps = home + "/.zedod/error-dumps";
    std::string elsewhere = dir_ + "/elsewhere";
    fs::create_directories(home + "/.zedod");
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::all);
    if (linked) {
      fs::create_directory_symlink(elsewhere, dumps);
    } else {
      fs::create_directories(dumps);
      fs::permissions(dumps, fs::perms::all);  // 0777, as an old version may have left it
    }
    setenv("HOME", home.c_str(), 1);
    DumpRequestOnError({.request_body = R"({"secret":"conversation"})", .url = "http://x"});
    setenv("HOME", saved.c_str(), 1);
    if (linked) {
      EXPECT_TRUE(fs::is_empty(elsewhere));
      // The target began with mode 0777, so finding 0700 here would mean that the mode change had
      // followed the link.
      EXPECT_NE(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms::owner_all);
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(dumps.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dumps)) {
      ++files;
      ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    }
    // Without this count the loop above would also pass on an empty folder.
    EXPECT_EQ(files, 1u);
  }
}

}  // namespace
}  // namespace zedod::cli::llm
