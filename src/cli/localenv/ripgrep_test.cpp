/*
 * Exercises the runner with the real ripgrep for matches, missing matches and bad patterns, and
 * with small shell scripts for time-outs, resource errors and oversized output. The fixture puts
 * two text files in a temporary folder, and the scripts are written there as well. Scripts that
 * log their arguments show how many runs took place. The lookup of the program is tested apart
 * from the fixture, with made-up folders.
 */
#include "cli/localenv/ripgrep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cli/localenv/test_util.h"
#include "platform/os/os_error.h"

namespace zedod::cli::localenv {
namespace {

using testing::kCtx;

using std::chrono::milliseconds;
using ::testing::IsEmpty;
using testing::Slurp;
using testing::Spit;
using testing::TempDir;

// An executable script standing in for ripgrep where the real one cannot be
// made to fail that way.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir / name;
  Spit(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

class RipgrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal check in SetUp keeps the test body from running, so a machine without ripgrep gets
    // this message instead of a string of odd failures.
    ASSERT_TRUE(RgAvailable()) << "ripgrep is not installed";
    Spit(dir_ / "a.txt", "hello world\nbye\n");
    Spit(dir_ / "b.txt", "say hello\r\n");
  }
  TempDir dir_;
};

TEST_F(RipgrepTest, RealRipgrepFindsMatches) {
  // Sorting by path fixes the order, which ripgrep's parallel search otherwise leaves open.
  auto out = ExecRg(kCtx, {"--sort", "path", "-n", "hello"}, dir_.path());
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, "a.txt:1:hello world\nb.txt:1:say hello\r\n");  // as ripgrep wrote it
}

TEST_F(RipgrepTest, NoMatchIsAnEmptyListWithoutError) {
  auto out = ExecRg(kCtx, {"nothing-like-this"}, dir_.path());
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_THAT(*out, IsEmpty());
}

TEST_F(RipgrepTest, WithoutAPathItDoesNotWaitForInput) {
  // Standard input is the null device, so ripgrep never blocks on it.
  auto lines = ExecRg(kCtx, {"-l", "--sort", "path", "hello"}, dir_.path());
  ASSERT_TRUE(lines) << lines.error().What();
}

TEST_F(RipgrepTest, InvalidPatternIsAUserError) {
  auto lines = ExecRg(kCtx, {"(unclosed"}, dir_.path());
  ASSERT_FALSE(lines);
  EXPECT_TRUE(IsRgUserError(lines.error()));
  EXPECT_THAT(lines.error().What(), ::testing::StartsWith("ripgrep error: regex parse error"));
  EXPECT_THAT(lines.error().What(), ::testing::HasSubstr("unclosed group"));
}

TEST_F(RipgrepTest, MissingFolderIsAFailure) {
  // The second folder is an existing file, so changing into it fails as well. Both failures happen
  // before ripgrep starts and must carry neither the user nor the time-out tag.
  for (const std::string& folder : {dir_ / "missing", dir_ / "a.txt"}) {
    auto lines = ExecRg(kCtx, {"hello"}, folder);
    ASSERT_FALSE(lines);
    EXPECT_THAT(lines.error().What(), ::testing::StartsWith("ripgrep failed: chdir " + folder));
    EXPECT_FALSE(IsRgUserError(lines.error()));
    EXPECT_FALSE(IsRgTimeoutError(lines.error()));
  }
}

TEST_F(RipgrepTest, TimeLimitKeepsTheOutputSoFarOrReportsATimeOut) {
  // With exec the sleep replaces the shell, so the run lasts far beyond the limit and has to be
  // killed. The printf writes three bytes: "a", a zero byte and "b".
  const std::string talker = Script(dir_, "talker", "printf 'a\\0b'\nexec sleep 30\n");
  auto out = ExecRgWith(kCtx, talker, {}, "", std::chrono::seconds(3));
  ASSERT_TRUE(out) << out.error().What();
  // The length is given because a plain C string would end at the zero byte.
  EXPECT_EQ(*out, std::string("a\0b", 3));  // its reader drops the cut "b"

  const std::string silent = Script(dir_, "silent", "exec sleep 30\n");
  auto none = ExecRgWith(kCtx, silent, {}, "", milliseconds(300));
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsRgTimeoutError(none.error()));
  EXPECT_EQ(none.error().What(),
            "ripgrep timed out after 300ms. Try a more specific path or pattern.");
}

TEST_F(RipgrepTest, ResourceExhaustionIsRetriedOnceOnOneThread) {
  const std::string calls = dir_ / "calls";
  // Appends its arguments to a log, one line per run, then fails with a status other than 2 so
  // that the EAGAIN text is examined.
  const std::string flaky = Script(
      dir_, "flaky", "printf '%s\\n' \"$*\" >> " + calls + "\necho 'spawn: EAGAIN' >&2\nexit 3\n");
  auto lines = ExecRgWith(kCtx, flaky, {"-n", "x"}, "", std::chrono::seconds(10));
  ASSERT_FALSE(lines);
  EXPECT_TRUE(IsEAGAIN(lines.error()));
  // Exactly two lines: the first run as asked, and the single retry with "-j 1" after the caller's
  // own arguments.
  EXPECT_EQ(Slurp(calls), "-n x\n-n x -j 1\n");

  // The same failure without the EAGAIN text must leave one line in its log, which means no retry.
  const std::string broken =
      Script(dir_, "broken", "printf '%s\\n' \"$*\" >> " + calls + "2\nexit 3\n");
  auto failed = ExecRgWith(kCtx, broken, {"x"}, "", std::chrono::seconds(10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().What(), "ripgrep failed: exit status 3");
  EXPECT_EQ(Slurp(calls + "2"), "x\n");
}

TEST_F(RipgrepTest, OutputBeyondTheCapIsDroppedSilently) {
  // 11-byte lines: the cap falls inside a line, whose start is kept.
  const std::string flood = Script(dir_, "flood", "yes 0123456789 | head -c 26214400\n");
  auto out = ExecRgWith(kCtx, flood, {}, "", std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error().What();
  ASSERT_EQ(out->size(), kRgOutputCap);
  EXPECT_TRUE(out->starts_with("0123456789\n0123456789\n"));
}

TEST(RipgrepFindTest, PrefersTheCopyBesideTheExecutable) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "app").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  Script(dir, "app/rg", "");
  Script(dir, "bin/rg", "");
  // The copy beside the executable wins over the one on the search path. The next line has none
  // beside it and must pass over the relative entry to reach "bin".
  EXPECT_EQ(FindRgIn(dir / "app/zedod", "relative:" + (dir / "bin")), dir / "app/rg");
  EXPECT_EQ(FindRgIn(dir / "elsewhere/zedod", "relative:" + (dir / "bin")), dir / "bin/rg");
  // Without an executable path only the search path counts.
  EXPECT_EQ(FindRgIn("", dir / "app"), dir / "app/rg");
  EXPECT_EQ(FindRgIn(dir / "elsewhere/zedod", dir / "elsewhere"), "");
  EXPECT_THAT(FindRg(), ::testing::EndsWith("/rg"));
}

}  // namespace
}  // namespace zedod::cli::localenv
