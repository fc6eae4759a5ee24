// Five-field cron expressions: parsing, the next run in a time zone, and an
// English phrase for the common shapes.
//
// Pure functions without state, safe on any thread. Called by the scheduler
// of scheduled prompts and by the cron tools. Local time is the process's
// zone (TZ), read through localtime_r; jumps to a calendar time follow that
// zone's clock across daylight-saving changes: a time that a spring-forward
// gap skips is read with the offset in force before the gap (so it lands just
// after it), and a time that a fall-back repeats is its earlier occurrence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace zedod::cron {

// A parsed expression: each field an ascending list of distinct values.
// Ranges: minute 0-59, hour 0-23, day of month 1-31, month 1-12, day of week
// 0-6 with Sunday 0 (7 is read as Sunday).
struct Fields {
  std::vector<int> minute;
  std::vector<int> hour;
  std::vector<int> day_of_month;
  std::vector<int> month;
  std::vector<int> day_of_week;
  friend bool operator==(const Fields&, const Fields&) = default;
};

// The fields, or nullopt when the expression is not five valid fields.
// Accepts "*", "*/N", "A-B", "A-B/S", plain numbers and comma lists of them;
// names, "?", "L", "W", "#" and a step after a plain number are refused.
std::optional<Fields> ParseExpression(std::string_view expression);

// The first matching minute strictly after `from`, evaluated in `zone`;
// nullopt when none is found within a leap year's worth of steps.
std::optional<base::TimePoint> ComputeNextCronRun(const Fields& fields, base::TimePoint from,
                                                  base::Zone zone = base::Zone::kLocal);

// The next run after the Unix-millisecond time `from_ms` in local time, in
// Unix milliseconds; 0 when the expression is invalid or never matches.
int64_t NextCronRunMs(std::string_view expression, int64_t from_ms);

// The current time in Unix milliseconds.
int64_t NowMs();

// "Every 5 minutes", "Every day at 9:00 AM", "Weekdays at 8:00 AM" and the
// like; the expression unchanged when no phrase fits.
std::string CronToHuman(std::string_view expression);

}  // namespace zedod::cron
