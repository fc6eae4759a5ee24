/*
 * Checks the task functions through tables of cases: metadata readers, kind and status predicates,
 * shell results, and the JSON form in both directions. Most tables put a label or the expected
 * text on each failure, so a broken row can be found without a debugger. Shell result tests use a
 * fixed clock, which lets them compare times exactly.
 */
#include "env/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/time.h"

namespace zedod::env {
namespace {

using base::json::Json;

TEST(TaskMetadataTest, Bool) {
  struct Case {
    const char* name;
    Json value;
    std::optional<bool> want;
  };
  // Rows pair near misses with matches: " True " passes because text is trimmed, while "tRUE"
  // fails because case must match a listed spelling. Number 1 and null show that only booleans and
  // text are considered.
  const Case cases[] = {
      {"bool true", true, true},
      {"bool false", false, false},
      {"text yes", " yes ", std::nullopt},
      {"text True", " True ", true},
      {"text with newline", "TRUE\n", true},
      {"text 0", "0", false},
      {"text F", "F", false},
      {"text tRUE", "tRUE", std::nullopt},
      {"number 1", 1, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TaskMetadataBool({{"k", c.value}}, "k"), c.want) << c.name;
  }
  // An empty map covers the missing key, which must look the same to the caller as an unreadable
  // value.
  EXPECT_EQ(TaskMetadataBool({}, "k"), std::nullopt);
}

TEST(TaskMetadataTest, Int64) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    Json value;
    std::optional<int64_t> want;
  };
  // The text rows sit on both sides of the limits: -9223372036854775808 is the lowest value that
  // parses, and 9223372036854775808 is one above the highest. Text "1.5" is refused although the
  // number 3.9 is truncated to 3. The huge float gives the minimum, not nullopt.
  const Case cases[] = {
      {"integer", 1700000000123, 1700000000123},
      {"negative", -5, -5},
      {"float", 3.9, 3},
      {"negative float", -3.9, -3},
      {"text", " 42 ", 42},
      {"text with sign", "+7", 7},
      {"text 42x", "42x", std::nullopt},
      {"text two signs", "+-5", std::nullopt},
      {"text minimum", "-9223372036854775808", kMin},
      {"text overflow", "9223372036854775808", std::nullopt},
      {"text fraction", "1.5", std::nullopt},
      {"empty text", "", std::nullopt},
      {"bool", true, std::nullopt},
      {"object", Json::object(), std::nullopt},
      {"huge float", 1e300, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TaskMetadataInt64({{"k", c.value}}, "k"), c.want) << c.name;
  }
  EXPECT_EQ(TaskMetadataInt64({}, "k"), std::nullopt);
}

TEST(TaskMetadataTest, IntAndString) {
  EXPECT_EQ(TaskMetadataInt({{"k", " 130 "}}, "k"), 130);
  // 2^40 fits in 64 bits but not in a 32-bit int, so this reaches the narrowing check and not the
  // parser.
  EXPECT_EQ(TaskMetadataInt({{"k", int64_t{1} << 40}}, "k"), std::nullopt);

  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  // The spaces in " as is " must survive, which sets this reader apart from the trimming ones.
  // Boolean and null rows expect the same empty string as a missing key.
  const Case cases[] = {
      {"text", " as is ", " as is "}, {"integer", 42, "42"},
      {"float", 1.5, "1.5"},          {"bool", true, ""},
      {"null", nullptr, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TaskMetadataString({{"k", c.value}}, "k"), c.want) << c.name;
  }
  EXPECT_EQ(TaskMetadataString({}, "k"), "");
}

TEST(TaskTest, StatusAndKindPredicates) {
  for (const char* status : {"completed", "failed", "stopped", "timed_out", "deleted"}) {
    EXPECT_TRUE(IsTerminalTaskStatus(status)) << status;
  }
  // "Completed" guards the exact-case comparison, and the empty status must not count as finished.
  for (const char* status : {"pending", "in_progress", "", "Completed"}) {
    EXPECT_FALSE(IsTerminalTaskStatus(status)) << status;
  }
  Task task;
  for (const char* kind : {"background_shell", "background_agent"}) {
    task.kind = kind;
    EXPECT_TRUE(IsBackgroundTask(task)) << kind;
  }
  for (const char* kind : {"planning", ""}) {
    task.kind = kind;
    EXPECT_FALSE(IsBackgroundTask(task)) << kind;
  }
}

TEST(ApplyShellResultToTaskTest, Cases) {
  struct Case {
    const char* reason;
    int exit_code;
    const char* stderr_text;
    const char* want_status;
    // nullopt means that the "error" key must be absent, not merely empty.
    std::optional<std::string> want_error;
    const char* want_summary;
  };
  // Each row separates the part played by the reason from that of the exit code. Exit 2 with blank
  // stderr fails without error text; "spawn_failed" at exit 0 still fails, and its stderr is
  // ignored. The last two rows have no reason, so the exit code alone picks completed or failed,
  // and the summary ends in "()".
  const Case cases[] = {
      {"completed", 0, "", "completed", std::nullopt,
       "Background shell exited with 0 (completed)."},
      {"completed", 2, " \n", "failed", std::nullopt,
       "Background shell exited with 2 (completed)."},
      {"user_cancelled", 130, "", "stopped", std::nullopt,
       "Background shell exited with 130 (user_cancelled)."},
      {"timed_out", 124, "  slow\n", "timed_out", "slow",
       "Background shell exited with 124 (timed_out)."},
      {"non_zero_exit", 1, "boom\n", "failed", "boom",
       "Background shell exited with 1 (non_zero_exit)."},
      {"spawn_failed", 0, "ignored at exit 0", "failed", std::nullopt,
       "Background shell exited with 0 (spawn_failed)."},
      {"", 0, "", "completed", std::nullopt, "Background shell exited with 0 ()."},
      {"", -1, "killed", "failed", "killed", "Background shell exited with -1 ()."},
  };
  for (const auto& c : cases) {
    Task task;
    task.status = "in_progress";
    // This unrelated entry must still be there afterwards, which shows that the result is merged
    // into the metadata and does not replace it.
    task.metadata = {{"command", "sleep 1"}};
    ShellResult result;
    result.exit_code = c.exit_code;
    result.reason = c.reason;
    result.stderr_text = c.stderr_text;
    const base::FakeClock clock(base::FromUnixMilli(1700000000123));
    ApplyShellResultToTask(task, &result, clock);

    // The summary holds both exit code and reason, so it names the failing row in the output of
    // the checks below.
    SCOPED_TRACE(c.want_summary);
    EXPECT_EQ(task.status, c.want_status);
    EXPECT_EQ(task.metadata.at("exit_code"), c.exit_code);
    EXPECT_EQ(task.metadata.at("shell_reason"), c.reason);
    EXPECT_EQ(task.metadata.at("last_activity_summary"), c.want_summary);
    EXPECT_EQ(task.metadata.at("command"), "sleep 1");
    if (c.want_error) {
      EXPECT_EQ(task.metadata.at("error"), *c.want_error);
    } else {
      EXPECT_FALSE(task.metadata.contains("error"));
    }
    EXPECT_EQ(task.updated_at, 1700000000123);
    // Comparing with updated_at, itself checked just above, ties all three times to a single clock
    // reading.
    EXPECT_EQ(task.metadata.at("finished_at"), task.updated_at);
    EXPECT_EQ(task.metadata.at("last_activity_at"), task.updated_at);
  }
}

TEST(ApplyShellResultToTaskTest, WithoutAResult) {
  Task task;
  task.status = "in_progress";
  const base::FakeClock clock(base::FromUnixMilli(42));
  ApplyShellResultToTask(task, nullptr, clock);
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.metadata.at("error"), "no shell result");
  EXPECT_EQ(task.updated_at, 42);
  EXPECT_EQ(task.metadata.at("finished_at"), task.updated_at);
  EXPECT_EQ(task.metadata.at("last_activity_at"), task.updated_at);
  // Without a result these keys must be missing; an invented exit code of 0 would read as success.
  EXPECT_FALSE(task.metadata.contains("exit_code"));
  EXPECT_FALSE(task.metadata.contains("last_activity_summary"));
}

TEST(TaskJSONTest, WireFormAndRoundTrip) {
  struct Case {
    Task task;
    const char* want;
  };
  Task full;
  full.id = "b1a2b3c4d";
  full.kind = "background_shell";
  full.subject = "Run <tests>";
  full.description = "make test";
  full.status = "in_progress";
  full.owner = "agent";
  full.active_form = "Running tests";
  // Entries are listed out of order on purpose of the check: the expected text has command,
  // exit_code, started_at, the map's sorted order. The null exit_code must survive as an entry.
  full.metadata = {{"started_at", 1700000000000}, {"command", "make"}, {"exit_code", nullptr}};
  full.blocks = {"2"};
  full.blocked_by = {"1", "x"};
  full.created_at = 1700000000000;
  full.updated_at = 1700000000500;
  // With only four fields set, the expected text shows which keys vanish when empty, and that both
  // lists still appear as [].
  Task bare;
  bare.id = "1";
  bare.kind = "planning";
  bare.subject = "Plan";
  bare.status = "pending";
  const Case cases[] = {
      {full,
       R"({"id":"b1a2b3c4d","kind":"background_shell","subject":"Run \u003ctests\u003e",)"
       R"("description":"make test","activeForm":"Running tests","status":"in_progress",)"
       R"("owner":"agent","metadata":{"command":"make","exit_code":null,"started_at":1700000000000},)"
       R"("blocks":["2"],"blockedBy":["1","x"],"createdAt":1700000000000,"updatedAt":1700000000500})"},
      {bare,
       R"({"id":"1","kind":"planning","subject":"Plan","status":"pending","blocks":[],"blockedBy":[]})"},
  };
  for (const auto& c : cases) {
    const std::string text = MarshalJSON(c.task).value();
    // The exact text is compared before it is read back, since a round trip alone would not notice
    // a renamed or reordered key.
    EXPECT_EQ(text, c.want);
    auto back = UnmarshalTask(text);
    // Stops the test here on a failed read, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, c.task);
  }
}

TEST(TaskJSONTest, Reading) {
  // Three keys differ from the written form in case, two values are null, and "extra" is unknown;
  // none of this may fail the read.
  auto task = UnmarshalTask(
      R"({"ID":"3","Subject":"s","blocks":null,"BlockedBy":["1"],"metadata":null,"extra":1})");
  ASSERT_TRUE(task) << task.error().What();
  EXPECT_EQ(task->id, "3");
  EXPECT_EQ(task->subject, "s");
  EXPECT_TRUE(task->blocks.empty());
  EXPECT_EQ(task->blocked_by, std::vector<std::string>{"1"});
  EXPECT_TRUE(task->metadata.empty());

  // The first four have a wrong type in one field; "[]" is valid JSON but no object, and "{" does
  // not parse. Text "1" for createdAt is refused here, although TaskMetadataInt64 would accept
  // such text in metadata.
  for (const char* bad : {R"({"id":3})", R"({"blocks":[1]})", R"({"metadata":[]})",
                          R"({"createdAt":"1"})", "[]", "{"}) {
    EXPECT_FALSE(UnmarshalTask(bad)) << bad;
  }
}

}  // namespace
}  // namespace zedod::env
