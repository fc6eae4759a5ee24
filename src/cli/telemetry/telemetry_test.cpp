/*
 * Checks the parts the uploaders share against real files, real zlib streams and a clock that
 * stands still. The log tests read the file back and compare it byte for byte, which works because
 * the zone and the time are fixed before a line is written. The batch test records its callbacks
 * in one list, so the order of sends and failure reports is checked along with the counts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/clock.h"
#include "cli/telemetry/collector_test_support.h"
#include "cli/telemetry/common.h"
#include "cli/telemetry/gzip.h"
#include "cli/telemetry/upload_log.h"
#include "cli/telemetry/upload_loop.h"

namespace zedod::cli::telemetry {
namespace {

using testing::FixedNow;
using testing::kFixedLocal;
using testing::Lines;
using testing::ReadFileText;
using testing::TempDir;

// SetUp fixes the zone before a test body opens a log, as the expected prefix holds +05:30.
// Notices are collected in warnings_ instead of going to standard error, so a test can also assert
// that there were none.
class UploadLogTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseFixedZone(); }
  TempDir dir_;
  base::FakeClock clock_{FixedNow()};
  std::vector<std::string> warnings_;
  WarnFunc warn_ = [this](std::string_view line) { warnings_.emplace_back(line); };
};

// Open, Write, Close and a second Open run on one path: the second session must add to the first
// one's lines, and the line written after Close must be missing. The mode checks need a umask that
// leaves 0755 and 0644 whole, such as 022.
TEST_F(UploadLogTest, AppendsTimedLinesAndCreatesFoldersWithTheirModes) {
  std::string path = dir_.path() + "/a/b/upload.log";
  {
    std::ofstream(dir_.path() + "/seed");  // the log appends to what is there
  }
  auto log = UploadLog::Open(path, "analytics", clock_, warn_);
  log->Write("first line");
  log->Printf("n={} s={}", 3, "x y");
  log->Close();
  log->Write("after close");
  auto again = UploadLog::Open(path, "analytics", clock_, warn_);
  again->Write("second session");

  EXPECT_EQ(ReadFileText(path), std::string(kFixedLocal) + " first line\n" +
                                    std::string(kFixedLocal) + " n=3 s=x y\n" +
                                    std::string(kFixedLocal) + " second session\n");
  EXPECT_TRUE(warnings_.empty());
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Both notices come from Open, one for each failing step, and the writes that follow add none, so
// two logs make exactly two warnings. The last check shows that the plain file in the folder's way
// keeps its content.
TEST_F(UploadLogTest, UnusableFolderOrFileSaysSoOnceAndDiscards) {
  std::string file = dir_.path() + "/plain";
  std::ofstream(file) << "x";
  std::string folder_path = file + "/logs/upload.log";  // a file stands in the folder's way
  auto no_dir = UploadLog::Open(folder_path, "metrics", clock_, warn_);
  no_dir->Write("lost");
  EXPECT_FALSE(no_dir->enabled());

  std::string dir_as_file = dir_.path() + "/adir";
  ::mkdir(dir_as_file.c_str(), 0755);
  auto no_file = UploadLog::Open(dir_as_file, "analytics", clock_, warn_);
  no_file->Write("lost");

  ASSERT_EQ(warnings_.size(), 2u);
  EXPECT_EQ(warnings_[0], "metrics: log dir unavailable (" + file + "/logs): mkdir " + file +
                              ": not a directory; upload logging disabled\n");
  EXPECT_EQ(warnings_[1], "analytics: cannot open log file " + dir_as_file + ": open " +
                              dir_as_file + ": is a directory; upload logging disabled\n");
  EXPECT_EQ(ReadFileText(file), "x");
}

TEST_F(UploadLogTest, EmptyPathDiscardsWithoutANotice) {
  auto log = UploadLog::Open("", "analytics", clock_, warn_);
  log->Write("nothing");
  EXPECT_FALSE(log->enabled());
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(UploadLogTest, ConcurrentWritersLeaveWholeLines) {
  std::string path = dir_.path() + "/upload.log";
  auto log = UploadLog::Open(path, "metrics", clock_, warn_);
  const std::string payload(300, 'p');
  {
    // The vector's end joins the eight writers, so the file is complete before it is read: 8
    // threads times 200 lines are 1600.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) log->Printf("t={} {}", t, payload);
      });
    }
  }
  auto lines = Lines(ReadFileText(path));
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& line : lines) {
    // The thread number has one digit, so "t=0 " is 4 bytes and each line has the same length: 28
    // for the time, 1 for the blank, 4 and 300, or 333. A torn or mixed line would change it.
    ASSERT_EQ(line.size(), kFixedLocal.size() + 1 + 4 + 300) << line.substr(0, 80);
  }
}

TEST(GzipTest, RoundTripsWhatItCompresses) {
  std::string big;
  // The product stays below 1.6 billion and so fits an int. The 200000 bytes exceed Gunzip's
  // 65536-byte buffer, so decoding takes several rounds.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 7919 % 251);
  // The explicit length 5 keeps the bytes after the embedded NUL in the input.
  for (const std::string& input :
       {std::string(), std::string("[]"), std::string("a\0b\xff\xfe", 5), big}) {
    auto packed = Gzip(input);
    ASSERT_TRUE(packed) << packed.error().What();
    // A gzip member has at least a 10-byte header and an 8-byte trailer, even for empty input; 1f
    // 8b are its magic bytes.
    ASSERT_GE(packed->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
    EXPECT_EQ(testing::Gunzip(*packed), input);
  }
}

TEST(CommonTest, OnlyOneAndTrueSwitchOff) {
  struct Case {
    std::string_view value;
    bool off;
  } cases[] = {{"1", true},
               {"true", true},
               {"TRUE", false},
               {"True", false},
               {"yes", false},
               {"0", false},
               {"", false},
               {" 1", false},
               {"1 ", false},
               {"false", false},
               {std::string_view("1\0", 2), false}};
  // The comparison is by whole length: a blank on either side or a trailing NUL makes a different
  // value.
  for (const auto& c : cases) EXPECT_EQ(IsOffValue(c.value), c.off) << "'" << c.value << "'";
}

TEST(CommonTest, TruncatedBodiesStayOnOneLine) {
  EXPECT_EQ(TruncateBody("a\nb\n", 256), "a b ");
  EXPECT_EQ(TruncateBody(std::string(300, 'x'), 256), std::string(256, 'x') + "...");
  EXPECT_EQ(TruncateBody(std::string(256, 'x'), 256), std::string(256, 'x'));
  // 257 bytes are cut to 256 first, so one of the two line feeds is left to become the blank
  // before the dots.
  EXPECT_EQ(TruncateBody(std::string(255, 'x') + "\n\n", 256), std::string(255, 'x') + " ...");
  EXPECT_EQ(TruncateBody("", 256), "");
}

TEST(CommonTest, TrailingSlashesGo) {
  EXPECT_EQ(TrimTrailingSlashes("http://h/code/api/"), "http://h/code/api");
  EXPECT_EQ(TrimTrailingSlashes("http://h//"), "http://h");
  EXPECT_EQ(TrimTrailingSlashes("http://h"), "http://h");
  EXPECT_EQ(EndpointURL("http://h//", "/import"), "http://h/import");
}

TEST(SendInBatchesTest, SplitsCountsAndNumbersTheFailedBatches) {
  struct Case {
    std::size_t total;
    std::size_t fail_at;  // the begin of the batch that fails; SIZE_MAX: none
    std::vector<std::string> calls;
    std::size_t uploaded;
    std::size_t failed;
  };
  const std::size_t kNone = SIZE_MAX;
  // With 7 items in threes there are (7 + 2) / 3 = 3 batches. The one beginning at 3 fails as
  // number 2, and sending goes on with the single item at 6, so 3 + 1 = 4 items count as uploaded
  // and 1 batch as failed.
  const Case cases[] = {
      {0, kNone, {}, 0, 0},
      {3, kNone, {"0+3"}, 3, 0},
      {6, kNone, {"0+3", "3+3"}, 6, 0},
      {7, 3, {"0+3", "3+3", "failed 2/3 size 3: no", "6+1"}, 4, 1},
      {2, 0, {"0+2", "failed 1/1 size 2: no"}, 0, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    BatchTally tally = SendInBatches(
        c.total, 3,
        [&](std::size_t begin, std::size_t size) -> base::Status {
          calls.push_back(std::to_string(begin) + "+" + std::to_string(size));
          if (begin == c.fail_at) return base::Fail(base::Error("no"));
          return base::Ok();
        },
        [&](std::size_t number, std::size_t batches, std::size_t size, const base::Error& err) {
          calls.push_back(
              fmt::format("failed {}/{} size {}: {}", number, batches, size, err.What()));
        });
    EXPECT_EQ(calls, c.calls) << c.total;
    EXPECT_EQ(tally.uploaded, c.uploaded) << c.total;
    EXPECT_EQ(tally.failed, c.failed) << c.total;
  }
}

}  // namespace
}  // namespace zedod::cli::telemetry
