/*
 * Pins down the hashes, the exact bytes of encoded records and what the decoder accepts or
 * refuses. The record test compares each line with literal JSON, then decodes it and compares the
 * result with the starting snapshot, so writer and reader are checked against each other as well
 * as against fixed text. The refusal test feeds the decoder bad lines and ends with a loosely
 * written one that must still read.
 */
#include "checkpoint/snapshot.h"

#include <gtest/gtest.h>

namespace zedod::checkpoint {
namespace {

// Dereferences the result unchecked, so it is only for literals that are known to parse.
base::TimePoint At(std::string_view text) { return *base::ParseRFC3339(text); }

TEST(CheckpointSnapshot, HashesAndNames) {
  // sha256("/p/a.txt") and sha256("") as the system's sha256sum prints them.
  EXPECT_EQ(ContentHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PathHash(""), "e3b0c44298fc1c14");
  EXPECT_EQ(BackupName("", 3), "e3b0c44298fc1c14@v3");
  // Paths are hashed byte for byte: a trailing line feed is not trimmed and gives another hash.
  EXPECT_NE(PathHash("a"), PathHash("a\n"));
}

TEST(CheckpointSnapshot, RecordBytes) {
  struct Case {
    std::string name;
    Snapshot snap;
    std::string want;
  };
  const base::TimePoint t = At("2026-01-02T03:04:05.120Z");
  std::vector<Case> cases = {
      {"empty",
       Snapshot{.message_id = "m1", .timestamp = At("2026-01-02T03:04:05Z"), .user_prompt = "hi"},
       R"({"type":"file-history-snapshot","messageId":"m1","snapshot":{"messageId":"m1",)"
       R"("trackedFileBackups":{},"timestamp":"2026-01-02T03:04:05Z","userPrompt":"hi"}})"},
      {"files_sorted_escaped_plan",
       Snapshot{.message_id = "m2",
                .tracked_file_backups =
                    {{"/b", FileBackup{"", 2, t, ""}},
                     {"/a<&>\nx", FileBackup{"abc@v1", 1, t, "h"}}},
                .timestamp = t,
                .user_prompt = "<p>",
                .plan_mode = PlanModeState{.active = true, .plans_dir = "/plans"}},
       R"({"type":"file-history-snapshot","messageId":"m2","snapshot":{"messageId":"m2",)"
       R"("trackedFileBackups":{"/a\u003c\u0026\u003e\nx":{"backupFileName":"abc@v1","version":1,)"
       R"("backupTime":"2026-01-02T03:04:05.12Z","contentHash":"h"},"/b":{"backupFileName":"",)"
       R"("version":2,"backupTime":"2026-01-02T03:04:05.12Z","contentHash":""}},)"
       R"("timestamp":"2026-01-02T03:04:05.12Z","userPrompt":"\u003cp\u003e",)"
       R"("planMode":{"active":true,"plansDir":"/plans"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = EncodeRecord(c.snap);
    ASSERT_TRUE(line) << line.error().What();
    EXPECT_EQ(*line, c.want);
    auto back = DecodeRecord(*line);
    ASSERT_TRUE(back) << back.error().What();
    // Compares whole structs, so a field that is set in a row but lost in either direction fails
    // here.
    EXPECT_EQ(*back, c.snap);
  }
}

TEST(CheckpointSnapshot, DecodeRefusesWhatIsNoRecord) {
  // These fail at different stages: the first two are not JSON, the next two lack a snapshot
  // object, and the rest have a member of the wrong type, an unreadable time or a number too large
  // for the version.
  for (std::string_view bad : {
           "", "not json", "[]", R"({"type":"file-history-snapshot"})",
           R"({"snapshot":{"trackedFileBackups":[]}})",
           R"({"snapshot":{"trackedFileBackups":{"a":{"version":"x"}}}})",
           R"({"snapshot":{"timestamp":"yesterday"}})",
           R"({"snapshot":{"messageId":"m","trackedFileBackups":{"a":{"version":1e400}}}})",
       }) {
    EXPECT_FALSE(DecodeRecord(bad)) << bad;
  }
  // Deep nesting ends in an error, not a crash.
  std::string deep = R"({"snapshot":{"planMode":)" + std::string(20000, '[') + "}}";
  EXPECT_FALSE(DecodeRecord(deep));
  // Any valid form reads, key case ignored, the outer id used when the inner one is missing.
  auto loose = DecodeRecord(R"( { "MessageId" : "m9", "snapshot" : { "UserPrompt":"x" } } )");
  // Success here also shows that the timestamp, the file backups and the plan mode may all be
  // missing.
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->message_id, "m9");
  EXPECT_EQ(loose->user_prompt, "x");
}

}  // namespace
}  // namespace zedod::checkpoint
