/*
 * Tests the host helpers together with three neighbours: the output accumulator, the file lock and
 * the checkpoint store. The lock tests need a second process, so the test program starts itself
 * again with a disabled test as the helper, and the two sides follow each other through marker
 * files beside the lock.
 */
#include "cli/localenv/host.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "cli/localenv/checkpoint_store.h"
#include "cli/localenv/end_truncating_accumulator.h"
#include "cli/localenv/test_util.h"
#include "platform/os/file_lock.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {
namespace {

using testing::ModeOf;
using testing::TempDir;

TEST(HostTest, SessionIdsAre32LowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = GenerateSessionID();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
    seen.insert(id);
  }
  // A repeated id would leave the set smaller than the number of calls.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(HostTest, BashMaxOutputLengthFromEnv) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  };
  // One leading plus is accepted, but spaces, trailing letters and a second sign are not. The
  // 20-digit value does not fit 64 bits and counts as malformed, so it gives 0.
  const Case cases[] = {
      {"50000", 50000}, {"+7", 7}, {"-5", 0}, {"0", 0},   {"word", 0},
      {"", 0},          {" 7", 0}, {"7x", 0}, {"+-5", 0}, {"99999999999999999999", 0},
      {nullptr, 0}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("BASH_MAX_OUTPUT_LENGTH");
    } else {
      ::setenv("BASH_MAX_OUTPUT_LENGTH", c.value, 1);
    }
    EXPECT_EQ(BashMaxOutputLengthFromEnv(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv("BASH_MAX_OUTPUT_LENGTH");
}

// Runs `probe` with `fd` replaced by `replacement` for the call.
template <class Probe>
bool WithStream(int fd, int replacement, Probe probe) {
  // The duplicate keeps the real stream open while the replacement sits on its number. It must be
  // put back before any check prints, so the probe's answer is returned and not tested in here.
  const int saved = ::dup(fd);
  ::dup2(replacement, fd);
  const bool answer = probe();
  ::dup2(saved, fd);
  ::close(saved);
  return answer;
}

TEST(HostTest, TerminalProbes) {
  // A pipe is the piped case. /dev/null is a character device, so the probes treat it like a
  // terminal.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int null_dev = ::open("/dev/null", O_RDWR);
  ASSERT_GE(null_dev, 0);
  EXPECT_TRUE(WithStream(STDIN_FILENO, fds[0], IsStdinPiped));
  EXPECT_FALSE(WithStream(STDIN_FILENO, null_dev, IsStdinPiped));  // a character device
  EXPECT_FALSE(WithStream(STDOUT_FILENO, fds[1], IsStdoutTTY));
  EXPECT_TRUE(WithStream(STDOUT_FILENO, null_dev, IsStdoutTTY));
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(null_dev);
}

TEST(AccumulatorTest, KeepsTheBeginningAndCountsTheRest) {
  // 6 + 7 = 13 bytes against a limit of 10 keep "abcdefghij" and drop 3. The notice rounds up to
  // whole kilobytes, so 3 bytes read as 1KB. Once full, all 4 bytes of "more" are dropped, which
  // makes 7.
  EndTruncatingAccumulator acc(10);
  acc.WriteString("abcdef");
  acc.WriteString("ghijklm");
  EXPECT_EQ(acc.dropped(), 3);
  EXPECT_EQ(acc.String(), "abcdefghij\n\n... [output truncated - 1KB removed]");
  acc.WriteString("more");
  EXPECT_EQ(acc.dropped(), 7);

  // Filling the limit exactly drops nothing, so no notice is added.
  EndTruncatingAccumulator fits(4);
  fits.WriteString("abcd");
  EXPECT_EQ(fits.String(), "abcd");

  // The edge of the rounding: 2048 bytes are exactly 2KB, and one byte more makes 3KB.
  for (auto [dropped, kb] : {std::pair{2048, 2}, {2049, 3}}) {
    EndTruncatingAccumulator none(0);
    none.WriteString(std::string(static_cast<size_t>(dropped), 'x'));
    EXPECT_EQ(none.String(), "\n\n... [output truncated - " + std::to_string(kb) + "KB removed]");
  }
}

TEST(FileLockTest, FailsInAMissingFolderWithoutCreatingIt) {
  TempDir dir;
  auto lock = platform::os::AcquireFileLock(dir / "missing/x.lock");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(platform::os::IsNotExist(lock.error()));
}

// Holds the lock named by ZEDOD_LOCK_PATH for 600 ms, announcing it with a
// "<path>.held" file.
TEST(FileLockHelper, DISABLED_HoldLock) {
  // The test's name keeps it out of ordinary runs; this check also skips it when disabled tests
  // are switched on.
  if (!testing::IsHelper()) GTEST_SKIP() << "runs as a helper process only";
  const std::string path = std::getenv("ZEDOD_LOCK_PATH");
  auto lock = platform::os::AcquireFileLock(path);
  ASSERT_TRUE(lock);
  testing::Spit(path + ".held", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Written while the lock is still held, so whoever gets the lock next must find this file.
  testing::Spit(path + ".released", "");
  ASSERT_TRUE(lock->Release());
}

TEST(FileLockTest, WaitsForAnotherProcessThenAnotherThread) {
  TempDir dir;
  const std::string path = dir / "task.lock";
  auto helper =
      testing::StartHelper("FileLockHelper.DISABLED_HoldLock", {"ZEDOD_LOCK_PATH=" + path});
  // Waits until the helper surely holds the lock; asking earlier could win the race and test
  // nothing.
  while (::access((path + ".held").c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto lock = platform::os::AcquireFileLock(path);
  ASSERT_TRUE(lock);
  EXPECT_EQ(::access((path + ".released").c_str(), F_OK), 0) << "got the lock while it was held";
  EXPECT_EQ(testing::WaitHelper(helper), 0);

  // A second holder in this process waits for the first.
  std::atomic<bool> second_held{false};
  // A lock owned by the process as a whole would let this thread straight in, so the wait shows
  // that holders within one process exclude each other too.
  std::jthread other([&] {
    auto again = platform::os::AcquireFileLock(path);
    second_held = again.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_held.load());
  ASSERT_TRUE(lock->Release());
  other.join();
  EXPECT_TRUE(second_held.load());
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(CheckpointStoreTest, SavesAndLoadsPrivateBackups) {
  TempDir dir;
  CheckpointStore store(dir / "file-history");
  // The explicit length carries the NUL byte into the string, which shows that contents are stored
  // as bytes.
  ASSERT_TRUE(store.SaveBackup("s1", "0123456789abcdef@v1", std::string("a\0b", 3)));
  EXPECT_EQ(store.LoadBackup("s1", "0123456789abcdef@v1").value(), std::string("a\0b", 3));
  EXPECT_EQ(ModeOf(dir / "file-history/s1"), 0700u);
  EXPECT_EQ(ModeOf(dir / "file-history/s1/0123456789abcdef@v1"), 0600u);
  ASSERT_TRUE(store.SaveBackup("s1", "0123456789abcdef@v1", "new"));
  EXPECT_EQ(store.LoadBackup("s1", "0123456789abcdef@v1").value(), "new");

  EXPECT_TRUE(platform::os::IsNotExist(store.LoadBackup("s1", "missing").error()));
  // Neither the session nor the backup name may climb out of the store's folder.
  EXPECT_FALSE(store.SaveBackup("../x", "n", "d"));
  EXPECT_FALSE(store.SaveBackup("s1", "../../escape", "d"));

  // A plain file where the store's folder should be makes creating the session folder fail.
  testing::Spit(dir / "blocker", "");
  CheckpointStore blocked(dir / "blocker");
  auto st = blocked.SaveBackup("s1", "n", "d");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("create backup dir: mkdir "));
}

}  // namespace
}  // namespace zedod::cli::localenv
