/*
 * Checks the per-task shift of run times, the list of missed one-shot tasks and the aging of
 * recurring ones. Ids are picked for simple fractions: "80000000" is 0.5 and "40000000" is 0.25,
 * so the expected times can be worked out by hand from the default configuration. Run times depend
 * on the local zone, so tests that compute them set it with ZoneScope first.
 */
#include "cron/jitter.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "cron/test_support.h"

namespace zedod::cron {
namespace {

TEST(JitterFracTest, FirstEightHexDigits) {
  EXPECT_EQ(JitterFrac("00000000"), 0);
  EXPECT_EQ(JitterFrac("80000000"), 0.5);
  EXPECT_EQ(JitterFrac("80000000zz"), 0.5);  // only the first eight count
  EXPECT_EQ(JitterFrac("C0000000"), 0.75);
  EXPECT_LT(JitterFrac("ffffffff"), 1.0);
  EXPECT_GT(JitterFrac("ffffffff"), 0.9999999);
  EXPECT_EQ(JitterFrac("abc"), 0);
  EXPECT_EQ(JitterFrac("8000000g"), 0);
  // Each of the eight characters must be a digit, so a sign or a 0x prefix gives 0 even where a
  // general number parser might take it.
  EXPECT_EQ(JitterFrac("+8000000"), 0);
  EXPECT_EQ(JitterFrac("0x800000"), 0);
  // The literal is split because \0 followed directly by more zeros would be read as one octal
  // escape, leaving fewer than eight characters.
  EXPECT_EQ(JitterFrac(std::string("8000\0"
                                   "000",
                                   8)),
            0);
  EXPECT_EQ(JitterFrac(""), 0);
}

TEST(JitterTest, RecurringRunsLateByTheirShareCapped) {
  ZoneScope zone("UTC");
  const int64_t from = Ms("2026-05-04T10:10:00Z");
  // Hourly: a tenth of the hour times 0.5 is three minutes.
  EXPECT_EQ(JitteredNextCronRunMs("0 * * * *", from, "80000000", kDefaultJitterConfig),
            Ms("2026-05-04T11:03:00Z"));
  // Daily: 72 minutes, capped at 15.
  EXPECT_EQ(JitteredNextCronRunMs("0 9 * * *", from, "80000000", kDefaultJitterConfig),
            Ms("2026-05-05T09:15:00Z"));
  // The same task always lands at the same offset; a task without a fraction on time.
  EXPECT_EQ(JitteredNextCronRunMs("*/10 * * * *", from, "40000000", kDefaultJitterConfig),
            Ms("2026-05-04T10:20:15Z"));
  // An id shorter than eight characters has fraction 0.
  EXPECT_EQ(JitteredNextCronRunMs("*/10 * * * *", from, "x", kDefaultJitterConfig),
            Ms("2026-05-04T10:20:00Z"));
  EXPECT_EQ(JitteredNextCronRunMs("0 0 31 2 *", from, "80000000", kDefaultJitterConfig), 0);
  EXPECT_EQ(JitteredNextCronRunMs("bad", from, "80000000", kDefaultJitterConfig), 0);
}

TEST(JitterTest, OneShotRunsEarlyOnRoundMinutesOnly) {
  ZoneScope zone("UTC");
  const int64_t from = Ms("2026-05-04T10:00:00Z");
  // Minute 30 is a multiple of the default modulus 30, so the run moves by half of 90 s, to 45 s
  // early; minute 31 below stays.
  EXPECT_EQ(OneShotJitteredNextCronRunMs("30 14 * * *", from, "80000000", kDefaultJitterConfig),
            Ms("2026-05-04T14:29:15Z"));
  EXPECT_EQ(OneShotJitteredNextCronRunMs("31 14 * * *", from, "80000000", kDefaultJitterConfig),
            Ms("2026-05-04T14:31:00Z"));
  EXPECT_EQ(OneShotJitteredNextCronRunMs("0 15 * * *", from, "00000000", kDefaultJitterConfig),
            Ms("2026-05-04T15:00:00Z"));
  // Never before the time it was computed from.
  const int64_t late = Ms("2026-05-04T14:29:50Z");
  // 45 s before 14:30:00 would be 14:29:15, earlier than the start, so the start itself is
  // returned.
  EXPECT_EQ(OneShotJitteredNextCronRunMs("30 14 * * *", late, "80000000", kDefaultJitterConfig),
            late);
  // A floor and a modulus below 1 (which counts as 1: every minute).
  JitterConfig config = kDefaultJitterConfig;
  config.one_shot_floor_ms = 30000;
  config.one_shot_minute_mod = 0;
  EXPECT_EQ(OneShotJitteredNextCronRunMs("31 14 * * *", from, "80000000", config),
            Ms("2026-05-04T14:30:00Z"));  // 30 s + half of the remaining 60 s
  // The floor is not subtracted from the 0 that means no run.
  EXPECT_EQ(OneShotJitteredNextCronRunMs("0 0 31 2 *", from, "80000000", config), 0);
}

TEST(JitterTest, OneShotMinuteIsReadInLocalTime) {
  ZoneScope zone("Asia/Kathmandu");  // UTC+5:45: local 20:00 is 14:15 UTC
  const int64_t from = Ms("2026-05-04T10:00:00Z");
  EXPECT_EQ(OneShotJitteredNextCronRunMs("0 20 * * *", from, "80000000", kDefaultJitterConfig),
            Ms("2026-05-04T14:14:15Z"));
  // Local 19:45 is 14:00 UTC. Minute 0 would be advanced if it were read in UTC, but the local
  // minute 45 is no multiple of 30, so the run stays on time.
  EXPECT_EQ(OneShotJitteredNextCronRunMs("45 19 * * *", from, "80000000", kDefaultJitterConfig),
            Ms("2026-05-04T14:00:00Z"));
}

TEST(TaskTest, MissedOneShotsAndAging) {
  ZoneScope zone("UTC");
  const int64_t created = Ms("2026-05-04T10:00:00Z");
  // Only a1 is overdue at 11:00: a2 recurs, a3 is due at noon, a4 has no run and a5 is due at that
  // very moment.
  std::vector<Task> tasks = {
      {.id = "a1", .cron = "30 10 * * *", .created_at = created},
      {.id = "a2", .cron = "30 10 * * *", .created_at = created, .recurring = true},
      {.id = "a3", .cron = "0 12 * * *", .created_at = created},
      {.id = "a4", .cron = "bad", .created_at = created},
      {.id = "a5", .cron = "0 11 * * *", .created_at = created},
  };
  auto missed = FindMissedOneShotTasks(tasks, Ms("2026-05-04T11:00:00Z"));
  ASSERT_EQ(missed.size(), 1u);  // a5's run at exactly now is not missed
  EXPECT_EQ(missed[0].id, "a1");
  // One millisecond later a5 counts as well.
  EXPECT_EQ(FindMissedOneShotTasks(tasks, Ms("2026-05-04T11:00:00.001Z")).size(), 2u);

  const int64_t week = 604800000;
  Task recurring{.id = "r", .cron = "* * * * *", .created_at = created, .recurring = true};
  // The limit is inclusive: one millisecond short of a week is not aged, exactly a week is.
  EXPECT_FALSE(IsRecurringTaskAged(recurring, created + week - 1, kDefaultJitterConfig));
  EXPECT_TRUE(IsRecurringTaskAged(recurring, created + week, kDefaultJitterConfig));
  Task one_shot = recurring;
  one_shot.recurring = false;
  EXPECT_FALSE(IsRecurringTaskAged(one_shot, created + 2 * week, kDefaultJitterConfig));
  JitterConfig off = kDefaultJitterConfig;
  off.recurring_max_age_ms = 0;
  EXPECT_FALSE(IsRecurringTaskAged(recurring, created + 2 * week, off));
  // Stored times from a damaged record do not overflow.
  Task odd = recurring;
  odd.created_at = INT64_MIN;
  // The subtraction overflows in both checks, so the order of the two times decides: created long
  // before now is aged, created after now is not.
  EXPECT_TRUE(IsRecurringTaskAged(odd, INT64_MAX, kDefaultJitterConfig));
  odd.created_at = INT64_MAX;
  EXPECT_FALSE(IsRecurringTaskAged(odd, INT64_MIN, kDefaultJitterConfig));
}

}  // namespace
}  // namespace zedod::cron
