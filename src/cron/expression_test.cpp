/*
 * Checks the cron parser, the search for the next run and the English phrases against tables of
 * expressions and expected results. Ms turns RFC 3339 text into milliseconds and Local turns a
 * result back into text, so a failure shows readable times with their offsets. The search reads
 * the process's local zone unless it is given one, so the tests that depend on it hold a ZoneScope
 * while they run.
 */
#include "cron/expression.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "cron/test_support.h"

namespace zedod::cron {
namespace {

using V = std::vector<int>;

// NextCronRunMs returns 0 for no run, which must not be printed as a time in 1970. Other values
// carry their offset, which tells the two passes through a repeated hour apart.
std::string Local(int64_t ms) {
  return ms == 0 ? "none" : base::FormatRFC3339(base::FromUnixMilli(ms), base::Zone::kLocal);
}

TEST(ParseExpressionTest, ExpandsEachForm) {
  struct Case {
    const char* expr;
    Fields want;
  };
  const V all_min = [] {
    V v;
    for (int i = 0; i < 60; ++i) v.push_back(i);
    return v;
  }();
  // Values come out sorted and without repeats, and Sunday may be written 0 or 7 but is stored as
  // 0. So 5-7 gives 5, 6, 7 and ends as 0, 5, 6, while 0-7/7 picks 0 and 7 and ends as a single 0.
  const Case cases[] = {
      {"*/15 0 1 1 0", {{0, 15, 30, 45}, {0}, {1}, {1}, {0}}},
      {"5-59/20 23 31 12 6", {{5, 25, 45}, {23}, {31}, {12}, {6}}},
      {"* 1,3,2,3 1-3 */5 7", {all_min, {1, 2, 3}, {1, 2, 3}, {1, 6, 11}, {0}}},
      {"  0   0\t* * 5-7 ", {{0}, {0}, {}, {}, {0, 5, 6}}},
      {"0 0 * * 0-7/7", {{0}, {0}, {}, {}, {0}}},
      {"0 0 * * 6,7,0", {{0}, {0}, {}, {}, {0, 6}}},
      {"+5 0 * * *", {{5}, {0}, {}, {}, {}}},  // a signed number is a number
  };
  for (const auto& c : cases) {
    auto got = ParseExpression(c.expr);
    ASSERT_TRUE(got) << c.expr;
    EXPECT_EQ(got->minute, c.want.minute) << c.expr;
    EXPECT_EQ(got->hour, c.want.hour) << c.expr;
    // An empty list in the table means that the field is left unchecked; minute and hour are
    // compared in every row.
    if (!c.want.day_of_month.empty()) {
      EXPECT_EQ(got->day_of_month, c.want.day_of_month) << c.expr;
    }
    if (!c.want.month.empty()) {
      EXPECT_EQ(got->month, c.want.month) << c.expr;
    }
    if (!c.want.day_of_week.empty()) {
      EXPECT_EQ(got->day_of_week, c.want.day_of_week) << c.expr;
    }
  }
  EXPECT_EQ(ParseExpression("* * * * *")->day_of_month.size(), 31u);
  EXPECT_EQ(ParseExpression("* * * * *")->day_of_week, (V{0, 1, 2, 3, 4, 5, 6}));
}

TEST(ParseExpressionTest, RefusesInvalid) {
  // Names and the signs ?, L, W and # are refused, and a step needs a star or a range before it:
  // 5/10 fails although 5-59/20 parses.
  const char* bad[] = {
      "",
      "* * * *",
      "* * * * * *",
      "60 * * * *",
      "* 24 * * *",
      "* * 0 * *",
      "* * * 13 *",
      "* * * * 8",
      "*/0 * * * *",
      "*/ * * * *",
      "1,,2 * * * *",
      "1, * * * *",
      ",1 * * * *",
      "* * * * MON",
      "* * * JAN *",
      "? * * * *",
      "* * L * *",
      "* * 1W * *",
      "* * * * 1#2",
      "5/10 * * * *",
      "-1 * * * *",
      "5-1 * * * *",
      "0-60 * * * *",
      "1-5/0 * * * *",
      "1- * * * *",
      "*-5 * * * *",
      "99999999999999999999 * * * *",
      "*/-1 * * * *",
      "* * * * 8-9",
      "a * * * *",
      "1.5 * * * *",
      "* * * * 0-8",
      "1\x00 * * * *",
  };
  for (const char* e : bad) EXPECT_FALSE(ParseExpression(e)) << e;
  // A plain C string ends at its first NUL, so the last row above reaches the parser as just "1".
  // The explicit length of 10 keeps the NUL and the four fields after it.
  EXPECT_FALSE(ParseExpression(std::string("1\0 * * * *", 10)));
  // A huge step stays a single value instead of overflowing.
  EXPECT_EQ(ParseExpression("0-59/9223372036854775807 * * * *")->minute, V{0});
}

TEST(NextCronRunTest, EdgeCasesInUTC) {
  ZoneScope zone("UTC");
  struct Case {
    const char* expr;
    const char* from;
    const char* want;  // "none" when there is no run
  };
  // A run lies strictly after its start, so 10:31:00 gives 10:32:00 and a result can serve as the
  // next start. February 31 never comes, and the search must end there with no run.
  const Case cases[] = {
      {"* * * * *", "2026-05-04T10:30:45Z", "2026-05-04T10:31:00Z"},
      {"* * * * *", "2026-05-04T10:31:00Z", "2026-05-04T10:32:00Z"},
      {"0 0 31 2 *", "2026-01-01T00:00:00Z", "none"},
      // Day of month and day of week both restricted: either one matches.
      {"0 12 13 * 5", "2026-02-13T12:00:00Z", "2026-02-20T12:00:00Z"},  // a Friday
      {"0 12 13 * 5", "2026-02-27T12:00:00Z", "2026-03-06T12:00:00Z"},
      {"0 12 13 * 5", "2026-03-06T12:00:00Z", "2026-03-13T12:00:00Z"},
      // Only one restricted: it alone decides; a full range is unrestricted.
      {"0 0 1-31 * 1", "2026-05-05T00:00:00Z", "2026-05-11T00:00:00Z"},
      {"0 0 13 * 0-7", "2026-05-05T00:00:00Z", "2026-05-13T00:00:00Z"},
      {"0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},  // steps, not minutes
      {"0 0 29 2 *", "2027-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"59 23 31 12 *", "2026-12-31T23:59:00Z", "2027-12-31T23:59:00Z"},
      {"0 0 * * 7", "2026-05-04T00:00:00Z", "2026-05-10T00:00:00Z"},
  };
  for (const auto& c : cases) {
    int64_t got = NextCronRunMs(c.expr, Ms(c.from));
    EXPECT_EQ(Local(got), c.want == std::string("none") ? "none" : c.want)
        << c.expr << " " << c.from;
  }
  EXPECT_EQ(NextCronRunMs("bad", 0), 0);
  EXPECT_EQ(NextCronRunMs("* * * * *", Ms("2026-05-04T10:30:59.999Z")), Ms("2026-05-04T10:31:00Z"));
  // Times that no calendar holds give no run instead of failing.
  EXPECT_EQ(NextCronRunMs("* * * * *", INT64_MAX), 0);
  // Passes for 0 as well as for a whole minute: the earliest start need not have a run, but must
  // not give a time inside a minute.
  EXPECT_EQ(NextCronRunMs("* * * * *", INT64_MIN) % 60000, 0);
}

TEST(NextCronRunTest, ExplicitZoneOfTheStart) {
  ZoneScope zone("Europe/Berlin");
  auto fields = ParseExpression("0 9 * * *").value();
  // In May this is 10:00 in Berlin. Read in UTC, the 9:00 run is still ahead on the same day; read
  // in the local zone it has passed, so the next one is 9:00 on May 5, which is 07:00 UTC.
  auto from = base::ParseRFC3339("2026-05-04T08:00:00Z").value();
  EXPECT_EQ(base::FormatRFC3339(ComputeNextCronRun(fields, from, base::Zone::kUTC).value()),
            "2026-05-04T09:00:00Z");
  EXPECT_EQ(base::FormatRFC3339(ComputeNextCronRun(fields, from).value()), "2026-05-05T07:00:00Z");
  EXPECT_FALSE(ComputeNextCronRun(Fields{}, from));
  // Values outside a field's range in a hand-built record are ignored.
  Fields odd = fields;
  odd.minute = {-1, 0, 99};
  EXPECT_EQ(base::FormatRFC3339(ComputeNextCronRun(odd, from, base::Zone::kUTC).value()),
            "2026-05-04T09:00:00Z");
}

// Successive runs across the daylight-saving changes of 2026, as local times.
std::vector<std::string> Runs(const char* expr, const char* from, int n) {
  std::vector<std::string> out;
  int64_t t = Ms(from);
  for (int i = 0; i < n; ++i) {
    t = NextCronRunMs(expr, t);
    out.push_back(Local(t));
    // The list then ends with "none"; going on would search again from 1970.
    if (t == 0) break;
  }
  return out;
}

using S = std::vector<std::string>;

TEST(NextCronRunTest, NewYorkAcrossDaylightSaving) {
  ZoneScope zone("America/New_York");
  // Spring forward (2:00 becomes 3:00): a time in the gap is skipped that day.
  EXPECT_EQ(
      Runs("30 2 * * *", "2026-03-07T00:00:00-05:00", 3),
      (S{"2026-03-07T02:30:00-05:00", "2026-03-09T02:30:00-04:00", "2026-03-10T02:30:00-04:00"}));
  // From 1:00 to 3:00 on this clock is one hour of real time, so the hourly schedule loses no run
  // to the gap.
  EXPECT_EQ(
      Runs("0 * * * *", "2026-03-08T00:30:00-05:00", 3),
      (S{"2026-03-08T01:00:00-05:00", "2026-03-08T03:00:00-04:00", "2026-03-08T04:00:00-04:00"}));
  EXPECT_EQ(Runs("0 9 * * 1-5", "2026-03-06T10:00:00-05:00", 2),
            (S{"2026-03-09T09:00:00-04:00", "2026-03-10T09:00:00-04:00"}));
  // Fall back (2:00 becomes 1:00): the clock reads each minute of the
  // repeated hour twice, and a schedule in that hour matches both times.
  EXPECT_EQ(
      Runs("30 1 * * *", "2026-11-01T00:00:00-04:00", 3),
      (S{"2026-11-01T01:30:00-04:00", "2026-11-01T01:30:00-05:00", "2026-11-02T01:30:00-05:00"}));
  EXPECT_EQ(Runs("0 * * * *", "2026-11-01T00:30:00-04:00", 4),
            (S{"2026-11-01T01:00:00-04:00", "2026-11-01T01:00:00-05:00",
               "2026-11-01T02:00:00-05:00", "2026-11-01T03:00:00-05:00"}));
}

TEST(NextCronRunTest, BerlinAndLordHoweAcrossDaylightSaving) {
  {
    ZoneScope zone("Europe/Berlin");
    EXPECT_EQ(Runs("30 2 * * *", "2026-03-28T12:00:00+01:00", 2),
              (S{"2026-03-30T02:30:00+02:00", "2026-03-31T02:30:00+02:00"}));
    // Day and month allow October 25 only. In 2026 the clock changes on that day and 2:15 comes
    // twice; after that the search has to move on a whole year.
    EXPECT_EQ(
        Runs("15 2 25 10 *", "2026-10-25T00:00:00+02:00", 3),
        (S{"2026-10-25T02:15:00+02:00", "2026-10-25T02:15:00+01:00", "2027-10-25T02:15:00+02:00"}));
  }
  {
    // Lord Howe moves its clock by half an hour: 2:00 becomes 2:30 in
    // October, 2:00 becomes 1:30 in April.
    ZoneScope zone("Australia/Lord_Howe");
    // Of 2:00, 2:20 and 2:40 only the last exists on October 4, so an hour that is partly missing
    // must not be skipped as a whole.
    EXPECT_EQ(
        Runs("*/20 2 * * *", "2026-10-04T01:50:00+10:30", 3),
        (S{"2026-10-04T02:40:00+11:00", "2026-10-05T02:00:00+11:00", "2026-10-05T02:20:00+11:00"}));
    // 1:45 lies in the repeated half hour from 1:30 to 2:00, so the two runs are 30 minutes apart.
    EXPECT_EQ(Runs("45 1 5 4 *", "2026-04-05T01:00:00+11:00", 2),
              (S{"2026-04-05T01:45:00+11:00", "2026-04-05T01:45:00+10:30"}));
    // 2:00 itself falls into the gap, so that day has no run.
    EXPECT_EQ(Runs("0 2 * * *", "2026-10-03T12:00:00+10:30", 2),
              (S{"2026-10-05T02:00:00+11:00", "2026-10-06T02:00:00+11:00"}));
  }
}

TEST(CronToHumanTest, Phrases) {
  struct Case {
    const char* expr;
    const char* want;
  };
  // A row with two equal columns is an expression without a phrase, which comes back unchanged,
  // inner spacing included.
  const Case cases[] = {
      {"*/1 * * * *", "Every minute"},
      {"*/5 * * * *", "Every 5 minutes"},
      {"0 * * * *", "Every hour"},
      {"5 * * * *", "Every hour at :05"},
      {"30 */2 * * *", "Every 2 hours at :30"},
      {"0 */1 * * *", "Every hour"},
      {"0 */3 * * *", "Every 3 hours"},
      {"0 9 * * *", "Every day at 9:00 AM"},
      {"30 12 * * *", "Every day at 12:30 PM"},
      {"0 0 * * *", "Every day at 12:00 AM"},
      {"15 17 * * 5", "Every Friday at 5:15 PM"},
      {"15 23 * * 7", "Every Sunday at 11:15 PM"},
      {"0 8 * * 1-5", "Weekdays at 8:00 AM"},
      {"0 9 1 * *", "0 9 1 * *"},
      {"* * * * *", "* * * * *"},
      {"0 9 * * 1,3", "0 9 * * 1,3"},
      {"0 9 * * 8", "0 9 * * 8"},
      {"0 9 * * *  extra", "0 9 * * *  extra"},
      {" 10  13 * * *", "Every day at 1:10 PM"},
      {"+7 25 * * *", "Every day at 13:07 PM"},  // ranges are not checked
      {"*/x * * * *", "*/x * * * *"},
  };
  for (const auto& c : cases) EXPECT_EQ(CronToHuman(c.expr), c.want) << c.expr;
}

}  // namespace
}  // namespace zedod::cron
