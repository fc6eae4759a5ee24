// Durations written and read as Go's time.Duration does ("1m30s", "1.5s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zedod::base {

// Go's Duration.String: "72h3m0.5s", "1m30s", "1.5s", "250ms", "2µs", "1ns",
// "0s"; a negative duration starts with "-". Units below a second appear only
// when the whole duration is below a second.
std::string FormatDuration(std::chrono::nanoseconds d);

// Go's time.ParseDuration: an optional sign and one or more decimal numbers,
// each with an optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m",
// "h"), such as "300ms", "-1.5h" or "2h45m". "0" alone needs no unit. Errors:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`, also on overflow of int64
// nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace zedod::base
