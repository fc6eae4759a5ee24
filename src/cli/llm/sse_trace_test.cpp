/*
 * Drives one trace through a fixed clock and a temporary file, then compares the whole file with
 * the expected text. It goes on to check the file's mode, that a second trace appends, and that
 * Open gives nullptr for an unusable path. The environment is process-wide, so the test sets TZ
 * and the dump variable itself and puts TZ back at the end.
 */
#include "cli/llm/sse_trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/clock.h"

namespace zedod::cli::llm {
namespace {

namespace fs = std::filesystem;

TEST(SseTraceTest, LinesOfOneStream) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::string dir = fs::temp_directory_path() / ("sse-trace-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = dir + "/trace.log";
  const char* tz = std::getenv("TZ");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  std::optional<std::string> old_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so tzset makes the change take effect.
  tzset();
  setenv("ZEDOD_OPENAI_SSE_DUMP", path.c_str(), 1);

  // The base is midnight UTC on 2026-01-01; adding 13 h, 4 min, 5 s and 67 ms gives the
  // 13:04:05.067 expected below.
  base::FakeClock clock(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1767225600000 + 13 * 3600000 + 4 * 60000 + 5 * 1000 + 67)));
  {
    auto trace = SseTraceFile::Open(clock);
    ASSERT_NE(trace, nullptr);
    trace->StreamStart();
    trace->Received({"response.output_text.delta", R"({"delta":"<hi>"})"});
    // A quote and a line break in the name must come out escaped, on one line.
    trace->Received({"a\"b\n", ""});
    trace->Emitted(provider::TextDeltaEvent{"<hi>"});
    trace->Emitted(provider::ToolUseStartEvent{"call_1", "Read", ""});
    trace->Emitted(provider::ThinkingBlockBoundaryEvent{});
    // The last count is 0, so its key must be missing from the expected JSON.
    trace->Emitted(provider::MessageCompleteEvent{"end_turn", {3, 4, 5, 0}});
    trace->Emitted(provider::ErrorEvent{base::Error("boom")});
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "=== stream start 2026-01-01T13:04:05.067Z ===\n"
            "13:04:05.067 SSE event=\"response.output_text.delta\" data={\"delta\":\"<hi>\"}\n"
            "13:04:05.067 SSE event=\"a\\\"b\\n\" data=\n"
            "13:04:05.067 EMIT provider.TextDeltaEvent {\"Text\":\"\\u003chi\\u003e\"}\n"
            "13:04:05.067 EMIT provider.ToolUseStartEvent "
            "{\"ID\":\"call_1\",\"Name\":\"Read\",\"Signature\":\"\"}\n"
            "13:04:05.067 EMIT provider.ThinkingBlockBoundaryEvent {}\n"
            "13:04:05.067 EMIT provider.MessageCompleteEvent {\"StopReason\":\"end_turn\","
            "\"Usage\":{\"input_tokens\":3,\"output_tokens\":4,\"cache_read_input_tokens\":5}}\n"
            "13:04:05.067 EMIT provider.ErrorEvent {\"Err\":{}}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second stream appends.
  SseTraceFile::Open(clock)->StreamStart();
  std::ifstream again(path);
  std::stringstream all;
  all << again.rdbuf();
  EXPECT_TRUE(
      all.str().ends_with("EMIT provider.ErrorEvent {\"Err\":{}}\n"
                          "=== stream start 2026-01-01T13:04:05.067Z ===\n"));

  // O_CREAT makes a file but not its parent directory, so this open fails.
  setenv("ZEDOD_OPENAI_SSE_DUMP", (dir + "/missing/x.log").c_str(), 1);
  EXPECT_EQ(SseTraceFile::Open(clock), nullptr);
  setenv("ZEDOD_OPENAI_SSE_DUMP", "", 1);
  EXPECT_EQ(SseTraceFile::Open(clock), nullptr);
  unsetenv("ZEDOD_OPENAI_SSE_DUMP");
  EXPECT_EQ(SseTraceFile::Open(clock), nullptr);

  if (old_tz) {
    setenv("TZ", old_tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zedod::cli::llm
