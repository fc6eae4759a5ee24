/*
 * Pins the JSON text of a scheduled-prompt record byte for byte, including key order and omitted
 * keys, and checks that reading it gives back an equal record. Further tests cover the default
 * mode, lenient and refused input, and the form of new ids.
 */
#include "env/cron_task_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace zedod::env {
namespace {

TEST(CronTaskRecordTest, WireFormAndRoundTrip) {
  struct Case {
    CronTaskRecord record;
    const char* want;
  };
  // The values are given by position, so they follow the member order of CronTaskRecord. Swapping
  // the two neighbouring flags there would still compile.
  CronTaskRecord fired{"0a1b2c3d",    "*/5 * * * *",      "check <ci> & report",
                       1700000000000, 1700000300000,      true,
                       true,          "spawn_new_session"};
  CronTaskRecord fresh{
      "deadbeef",   "0 9 * * 1", "standup", 1700000000000,
      std::nullopt, false,       false,     std::string(kDefaultCronExecutionMode)};
  const Case cases[] = {
      {fired,
       R"({"id":"0a1b2c3d","cron":"*/5 * * * *","prompt":"check \u003cci\u003e \u0026 report",)"
       R"("createdAt":1700000000000,"lastFiredAt":1700000300000,"recurring":true,"durable":true,)"
       R"("executionMode":"spawn_new_session"})"},
      {fresh, R"({"id":"deadbeef","cron":"0 9 * * 1","prompt":"standup","createdAt":1700000000000,)"
              R"("executionMode":"inline_current_session"})"},
  };
  for (const auto& c : cases) {
    const std::string text = MarshalJSON(c.record).value();
    EXPECT_EQ(text, c.want);
    auto back = UnmarshalCronTaskRecord(text);
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(*back, c.record);
  }
}

TEST(CronTaskRecordTest, AnEmptyModeIsWrittenAsTheDefault) {
  CronTaskRecord record;
  record.id = "1";
  // Empty strings and a zero creation time are still written, unlike the false flags.
  EXPECT_EQ(
      MarshalJSON(record),
      R"({"id":"1","cron":"","prompt":"","createdAt":0,"executionMode":"inline_current_session"})");
}

TEST(CronTaskRecordTest, Reading) {
  // Three keys differ in case from the written form, "x" is unknown, and the missing mode reads as
  // the default.
  auto record = UnmarshalCronTaskRecord(
      R"({"ID":"ab","CRON":"* * * * *","prompt":"p","createdat":5,"lastFiredAt":null,"x":[]})");
  ASSERT_TRUE(record) << record.error().What();
  EXPECT_EQ(record->id, "ab");
  EXPECT_EQ(record->cron, "* * * * *");
  EXPECT_EQ(record->created_at, 5);
  EXPECT_EQ(record->last_fired_at, std::nullopt);
  EXPECT_EQ(record->execution_mode, "inline_current_session");

  // A number in quotes or a string in place of a flag is refused, not converted.
  for (const char* bad : {R"({"createdAt":"5"})", R"({"recurring":"true"})",
                          R"({"lastFiredAt":"x"})", R"({"id":1})", "[]"}) {
    EXPECT_FALSE(UnmarshalCronTaskRecord(bad)) << bad;
  }
}

TEST(NewCronTaskIDTest, EightLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = NewCronTaskID();
    ASSERT_TRUE(id);
    EXPECT_THAT(*id, ::testing::MatchesRegex("[0-9a-f]{8}"));
    seen.insert(*id);
  }
  // Random ids may repeat, so the bound leaves room for a few; with 32 random bits even one repeat
  // in 200 is very unlikely.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace zedod::env
