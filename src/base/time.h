// RFC 3339 timestamps as Go writes and reads them, and Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::base {

using TimePoint = std::chrono::system_clock::time_point;

enum class Zone {
  kUTC,    // "Z"
  kLocal,  // the local zone's offset at that instant, "+01:00", or "Z" when it is zero
};

// "2006-01-02T15:04:05Z07:00" (Go's time.RFC3339): whole seconds, the
// fraction dropped.
std::string FormatRFC3339(TimePoint t, Zone zone = Zone::kUTC);

// "2006-01-02T15:04:05.999999999Z07:00" (Go's time.RFC3339Nano): the
// fraction of the second without trailing zeros, and without the point when
// it is zero.
std::string FormatRFC3339Nano(TimePoint t, Zone zone = Zone::kUTC);

// Reads either form as Go's time.Parse(time.RFC3339, s) does: the date, "T",
// the time of day (the hour may have one digit), an optional fraction after
// "." or "," of any length (digits past the ninth are ignored), then "Z" or
// "+hh:mm"/"-hh:mm". Errors carry Go's texts, such as
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`
// and `parsing time "2024-13-01T00:00:00Z": month out of range`. A valid time
// that a TimePoint cannot hold (before 1677-09-21 or after 2262-04-11, such as
// Go's zero time "0001-01-01T00:00:00Z") fails with ": time out of range".
Result<TimePoint> ParseRFC3339(std::string_view s);

// Milliseconds since 1970-01-01T00:00:00Z; a partial millisecond is dropped
// toward the past, as in Go's Time.UnixMilli.
int64_t UnixMilli(TimePoint t);
// The time `ms` milliseconds after the epoch; beyond what a TimePoint holds,
// TimePoint::min() or TimePoint::max().
TimePoint FromUnixMilli(int64_t ms);

}  // namespace zedod::base
