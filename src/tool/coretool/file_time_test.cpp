/*
 * Checks a tracker that remembers what a file held when it was read and calls the file stale once
 * other bytes are on disk. The tests work on real files in a temporary folder: they record a read,
 * change bytes, times or both, and ask Assert whether the record still holds. GuardedWrite is
 * tested as the joined path of check, callback and new record. Times are set by hand where a
 * result hangs on them.
 */
#include "tool/coretool/file_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "cli/localenv/filesystem.h"
#include "cli/localenv/test_util.h"

namespace zedod::tool::coretool {
namespace {

using cli::localenv::testing::Spit;
using cli::localenv::testing::TempDir;
using ::testing::MatchesRegex;

// Sets the file's modification time with the real touch program.
void TouchDate(const std::string& path, const std::string& date) {
  // The single quotes keep a date such as +1 hour one shell argument, so neither value may hold a
  // single quote.
  const std::string cmd = "touch -d '" + date + "' '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class FileTimeTest : public ::testing::Test {
 protected:
  std::shared_ptr<cli::localenv::FS> fs_ = std::make_shared<cli::localenv::FS>();
  FileTimeTracker tracker_{fs_};
  TempDir dir_;
  std::string file_ = dir_ / "f.txt";
};

TEST_F(FileTimeTest, UnknownTouchedDeletedForgottenAndAliasedPathsPass) {
  Spit(file_, "one\n");
  EXPECT_TRUE(tracker_.Assert(file_)) << "never read";
  tracker_.RecordReadContent(file_, "one\n");
  TouchDate(file_, "+1 hour");
  EXPECT_TRUE(tracker_.Assert(file_)) << "touched, same bytes";
  Spit(file_, "two\n");
  TouchDate(file_, "+1 hour");
  EXPECT_FALSE(tracker_.Assert(file_));
  // Records are kept by the path string as given, so this spelling has none and passes as never
  // read.
  EXPECT_TRUE(tracker_.Assert(dir_.path() + "/./f.txt")) << "another string for the file";
  tracker_.Forget(file_);
  EXPECT_TRUE(tracker_.Assert(file_)) << "forgotten";
  tracker_.RecordReadContent(file_, "two\n");
  // Changed first, then removed: a stale record must not block a path that no longer exists.
  Spit(file_, "three\n");
  std::filesystem::remove(file_);
  EXPECT_TRUE(tracker_.Assert(file_)) << "deleted";
}

TEST_F(FileTimeTest, StaleMessageAndItStaysStaleUntilReadAgain) {
  // Times print in the local zone with nanoseconds, trailing zeros dropped.
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv, which may overwrite the text getenv returned; afterwards old_tz only
  // tells set from unset.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  Spit(file_, "one\n");
  tracker_.RecordReadContent(file_, "one\n");
  Spit(file_, "changed\n");
  // The touch process inherits TZ, so this is Kolkata time, and .120 must print as .12.
  TouchDate(file_, "2030-05-06 07:08:09.120");
  const std::string stamp =
      R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]*[1-9])?)";
  // The second round proves that a failed check does not record the new content.
  for (int i = 0; i < 2; ++i) {
    auto st = tracker_.Assert(file_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(),
                MatchesRegex("file has been modified since last read: " + file_ + R"( \(read at )" +
                             stamp + R"(\+05:30, modified at 2030-05-06T07:08:09\.12\+05:30\))"));
  }
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  tracker_.RecordReadContent(file_, "changed\n");
  EXPECT_TRUE(tracker_.Assert(file_));
}

TEST_F(FileTimeTest, FileReplacedByAnOlderCopyIsCaught) {
  // A restore or `cp -p` brings back other bytes with an old modification
  // time; the size and time recorded at the read give it away.
  Spit(file_, "seen by the model\n");
  tracker_.RecordReadContent(file_, "seen by the model\n");
  Spit(file_, "restored backup!!\n");  // same size
  // Older than the read, so a check that looked only for a newer time would let this file pass.
  TouchDate(file_, "2001-02-03 04:05:06");
  EXPECT_FALSE(tracker_.Assert(file_));

  // The same bytes put back with an old time are no change.
  Spit(file_, "seen by the model\n");
  TouchDate(file_, "2001-02-03 04:05:06");
  EXPECT_TRUE(tracker_.Assert(file_));

  // A change right after the read (inside the 50 ms slack) is caught too.
  Spit(file_, "x");
  tracker_.RecordReadContent(file_, "x");
  // The size goes from 1 to 2 bytes, which shows the change however close the two times are.
  Spit(file_, "xy");
  EXPECT_FALSE(tracker_.Assert(file_));
}

TEST_F(FileTimeTest, GuardedWriteChecksWritesAndRecords) {
  Spit(file_, "a");
  tracker_.RecordReadContent(file_, "a");
  auto write = [&](std::string data) {
    // The returned string is recorded as the file's new content, so it must equal the bytes
    // written.
    return tracker_.GuardedWrite(file_, [&, data]() -> base::Result<std::string> {
      Spit(file_, data);
      return data;
    });
  };
  ASSERT_TRUE(write("b"));
  ASSERT_TRUE(write("c")) << "the first write re-recorded the file";
  Spit(file_, "outside");
  TouchDate(file_, "+1 hour");
  bool ran = false;
  auto st = tracker_.GuardedWrite(file_, [&]() -> base::Result<std::string> {
    ran = true;
    return std::string("d");
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(ran) << "a stale file is not written";
  auto failed = tracker_.GuardedWrite(dir_ / "new", []() -> base::Result<std::string> {
    return base::Fail(base::Error("disk full"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "disk full");
}

TEST_F(FileTimeTest, ForgetNeverLetsTwoGuardedWritesOverlap) {
  std::promise<void> entered, release;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto body = [&](bool first) -> base::Result<std::string> {
    if (++inside > 1) overlapped = true;
    if (first) {
      entered.set_value();
      release.get_future().wait();
    }
    --inside;
    return std::string("x");
  };
  std::thread a([&] { (void)tracker_.GuardedWrite(file_, [&] { return body(true); }); });
  // Forget has to run while the first write is inside its callback; called sooner, it would not
  // meet a write in progress.
  entered.get_future().wait();
  tracker_.Forget(file_);
  std::thread b([&] { (void)tracker_.GuardedWrite(file_, [&] { return body(false); }); });
  // Gives the second thread time to reach its callback while the first is still inside; otherwise
  // an overlap could go unseen.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  a.join();
  b.join();
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace zedod::tool::coretool
