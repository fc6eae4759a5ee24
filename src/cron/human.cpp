
/*
 * Turns a five-field cron expression into a short English phrase for a few common shapes and
 * returns the text as it came for the rest. The shapes are tried in order: stepped minutes, a
 * fixed minute of each hour, stepped hours, then a fixed time by day. Numbers are parsed but not
 * checked against their ranges, and no run is computed.
 */
#include "base/text.h"
#include "cron/expression.h"
#include "cron/number.h"
#include "fmt/format.h"

namespace zedod::cron {
namespace {

// N of "*/N".
std::optional<int64_t> EveryN(std::string_view s) {
  if (!s.starts_with("*/")) return std::nullopt;
  return internal::ParseDecimal(s.substr(2));
}

std::string ZeroPad2(int64_t n) { return n > 9 ? fmt::format("{}", n) : fmt::format("0{}", n); }

std::string FormatLocalTime(int64_t minute, int64_t hour) {
  std::string_view half = "AM";
  int64_t h = hour;
  // Hour 0 becomes 12 AM and 12 stays 12 PM; later hours lose 12, so 17 gives 5 PM.
  if (hour == 0) {
    h = 12;
  } else if (hour < 12) {
  } else if (hour == 12) {
    half = "PM";
  } else {
    h = hour - 12;
    half = "PM";
  }
  return fmt::format("{}:{} {}", h, ZeroPad2(minute), half);
}

}  // namespace

std::string CronToHuman(std::string_view expression) {
  auto f = base::Fields(expression);
  if (f.size() != 5) return std::string(expression);
  const std::string_view m = f[0], h = f[1], d = f[2], mo = f[3], w = f[4];
  const bool date_any = d == "*" && mo == "*";
  if (auto n = EveryN(m); n && h == "*" && date_any && w == "*") {
    return *n == 1 ? "Every minute" : fmt::format("Every {} minutes", *n);
  }
  auto minute = internal::ParseDecimal(m);
  if (!minute) return std::string(expression);
  if (h == "*" && date_any && w == "*") {
    return *minute == 0 ? "Every hour" : "Every hour at :" + ZeroPad2(*minute);
  }
  if (auto n = EveryN(h); n && date_any && w == "*") {
    std::string out = *n == 1 ? "Every hour" : fmt::format("Every {} hours", *n);
    if (*minute != 0) out += " at :" + ZeroPad2(*minute);
    return out;
  }
  auto hour = internal::ParseDecimal(h);
  if (hour && date_any) {
    std::string time = FormatLocalTime(*minute, *hour);
    if (w == "*") return "Every day at " + time;
    // One digit from 0 to 7 keeps the table index in bounds; 7 wraps to 0, Sunday.
    if (w.size() == 1 && w[0] >= '0' && w[0] <= '7') {
      static constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
      return fmt::format("Every {} at {}", kDays[(w[0] - '0') % 7], time);
    }
    if (w == "1-5") return "Weekdays at " + time;
  }
  return std::string(expression);
}

}  // namespace zedod::cron
