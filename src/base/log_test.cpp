/*
 * Checks the logger through the text it produces. Three cases log through a LineRecorder and
 * compare its complete list of lines, which carry no time, while the file case reads back what a
 * logger from OpenFileLogger wrote. The default logger is state shared by the whole process, so
 * the case that replaces it puts the original back before it ends.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zedod::base::log {
namespace {

TEST(LogTest, FormatsKeyValueLines) {
  LineRecorder rec;
  const base::Error err = Wrap(base::Error("connection refused"), "memory review failed");
  const std::string model = "anthropic/x";
  rec.logger().Info("memory review failed", {{"err", err}, {"model", model}});
  rec.logger().Warn("counts",
                    {{"n", 3}, {"size", std::uint64_t{42}}, {"ok", true}, {"ratio", 0.5}});
  // Each of these values needs quotes: an empty one would vanish, and the others hold "=", a quote
  // or a newline. The newline comes out as the two characters \n, so an entry stays on one line.
  rec.logger().Error("quoting",
                     {{"empty", ""}, {"eq", "a=b"}, {"q", "say \"hi\""}, {"nl", "a\nb"}});
  rec.logger().Debug("plain");
  EXPECT_EQ(
      rec.Lines(),
      (std::vector<std::string>{
          R"(level=INFO msg="memory review failed" err="memory review failed: connection refused" model=anthropic/x)",
          "level=WARN msg=counts n=3 size=42 ok=true ratio=0.5",
          R"(level=ERROR msg=quoting empty="" eq="a=b" q="say \"hi\"" nl="a\nb")",
          "level=DEBUG msg=plain",
      }));
}

TEST(LogTest, LevelFilter) {
  LineRecorder rec(Level::kWarn);
  rec.logger().Debug("d");
  rec.logger().Info("i");
  rec.logger().Warn("w");
  rec.logger().Error("e");
  // With the threshold at kWarn, kInfo is below it and kError above; Enabled must agree with what
  // the calls above let through.
  EXPECT_FALSE(rec.logger().Enabled(Level::kInfo));
  EXPECT_TRUE(rec.logger().Enabled(Level::kError));
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"level=WARN msg=w", "level=ERROR msg=e"}));
}

TEST(LogTest, SetDefaultAndRestore) {
  LineRecorder outer;
  LineRecorder inner;
  // SetDefault returns the logger it replaces, so nested replacements are undone in reverse order:
  // first `previous`, then `original`.
  Logger original = SetDefault(outer.logger());
  Info("one");
  Logger follows;  // a default-constructed logger follows the process logger
  Logger previous = SetDefault(inner.logger());
  Info("two", {{"k", "v"}});
  // `follows` was built while outer's logger was the default, yet this line must reach `inner`:
  // the process logger is looked up when logging, not at construction.
  follows.Warn("three");
  SetDefault(previous);
  Info("four");
  SetDefault(original);

  EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"level=INFO msg=one", "level=INFO msg=four"}));
  EXPECT_EQ(inner.Lines(),
            (std::vector<std::string>{"level=INFO msg=two k=v", "level=WARN msg=three"}));
}

TEST(LogTest, FileLoggerAppends) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / ("log_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "cli.log").string();
  { std::ofstream(path) << "earlier\n"; }
  {
    // The enclosing block destroys the logger before the file is read back.
    auto logger = OpenFileLogger(path, Level::kInfo);
    ASSERT_TRUE(logger.has_value()) << logger.error().What();
    logger->Debug("hidden");
    logger->Info("started", {{"pid", 12}});
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // rfind with position 0 can match only at the start, so this is a prefix test: the old line
  // survived and the new one follows it. The time itself varies and is not compared.
  EXPECT_EQ(s.rfind("earlier\ntime=", 0), 0u) << s;
  EXPECT_NE(s.find(" level=INFO msg=started pid=12\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("hidden"), std::string::npos);

  const std::string fresh = (dir / "new.log").string();
  ASSERT_TRUE(OpenFileLogger(fresh, Level::kInfo).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // logs hold what the session did: the user's alone

  // The folder "no" was never created, and opening a log must fail rather than create it.
  auto missing = OpenFileLogger((dir / "no" / "such.log").string(), Level::kInfo);
  EXPECT_FALSE(missing.has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zedod::base::log
