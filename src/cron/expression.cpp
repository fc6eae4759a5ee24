#include "cron/expression.h"

#include <time.h>

#include <array>
#include <bitset>
#include <chrono>
#include <set>

#include "base/text.h"
#include "cron/number.h"

namespace zedod::cron {
namespace {

// Adds from, from+step, ... up to `to` (all already in range).
void AddStepped(std::set<int>& out, int64_t from, int64_t to, int64_t step, bool week) {
  for (int64_t v = from; v <= to;) {
    out.insert(week && v == 7 ? 0 : static_cast<int>(v));
    if (step > to - v) break;
    v += step;
  }
}

// One field ("*", "*/N", "A-B", "A-B/S", "N" and comma lists of them).
std::optional<std::vector<int>> ExpandField(std::string_view text, int low, int high, bool week) {
  std::set<int> values;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (part.empty()) return std::nullopt;
    std::string_view range = part;
    std::optional<int64_t> step;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      range = part.substr(0, slash);
      step = internal::ParseDecimal(part.substr(slash + 1));
      if (!step || *step < 1) return std::nullopt;
    }
    if (range == "*") {
      AddStepped(values, low, high, step.value_or(1), false);
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos && dash > 0) {
      auto a = internal::ParseDecimal(range.substr(0, dash));
      auto b = internal::ParseDecimal(range.substr(dash + 1));
      int64_t top = week ? 7 : high;
      if (!a || !b || *a > *b || *a < low || *b > top) return std::nullopt;
      AddStepped(values, *a, *b, step.value_or(1), week);
    } else {
      if (step) return std::nullopt;  // a step after a plain number
      auto v = internal::ParseDecimal(range);
      if (!v) return std::nullopt;
      if (week && *v == 7) v = 0;
      if (*v < low || *v > high) return std::nullopt;
      values.insert(static_cast<int>(*v));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::vector<int>(values.begin(), values.end());
}

// Calendar fields of one instant in a zone.
struct Civil {
  int year, month, day, hour, minute, weekday;
};

std::optional<Civil> BreakDown(int64_t unix_s, base::Zone zone) {
  time_t t = static_cast<time_t>(unix_s);
  struct tm tm {};
  if ((zone == base::Zone::kUTC ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) == nullptr) {
    return std::nullopt;
  }
  return Civil{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_wday};
}

std::optional<int64_t> LocalOffset(int64_t unix_s) {
  time_t t = static_cast<time_t>(unix_s);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

// The instant at which the zone's clock reads the given fields (normalised,
// so month 13 or hour 24 roll over). In a gap the offset before the change
// applies; of two instants the earlier one is taken.
std::optional<int64_t> FromCivil(int year, int month, int day, int hour, int minute,
                                 base::Zone zone) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // The clock reading counted as if it were UTC; a whole minute, so -1 can
  // only mean failure.
  time_t wall = timegm(&tm);
  if (wall == static_cast<time_t>(-1)) return std::nullopt;
  if (zone == base::Zone::kUTC) return static_cast<int64_t>(wall);
  // No zone is further than 14 hours from UTC, so these two instants read
  // before and after `wall` on the zone's clock.
  constexpr int64_t kSpan = 14 * 3600;
  auto before = LocalOffset(wall - kSpan);
  auto after = LocalOffset(wall + kSpan);
  if (!before || !after) return std::nullopt;
  auto reads_wall = [&](int64_t t) {
    auto off = LocalOffset(t);
    return off && t + *off == wall;
  };
  int64_t early = wall - std::max(*before, *after);
  int64_t late = wall - std::min(*before, *after);
  if (reads_wall(early)) return early;
  if (reads_wall(late)) return late;
  return wall - *before;  // skipped by a gap: just after it
}

template <size_t N>
std::bitset<N> ToSet(const std::vector<int>& values) {
  std::bitset<N> set;
  for (int v : values) {
    if (v >= 0 && static_cast<size_t>(v) < N) set.set(static_cast<size_t>(v));  // hand-built Fields
  }
  return set;
}

}  // namespace

std::optional<Fields> ParseExpression(std::string_view expression) {
  auto parts = base::Fields(expression);
  if (parts.size() != 5) return std::nullopt;
  static constexpr std::array<std::array<int, 2>, 5> kRanges{
      {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}}};
  std::array<std::vector<int>, 5> out;
  for (size_t i = 0; i < 5; ++i) {
    auto v = ExpandField(parts[i], kRanges[i][0], kRanges[i][1], i == 4);
    if (!v) return std::nullopt;
    out[i] = std::move(*v);
  }
  return Fields{std::move(out[0]), std::move(out[1]), std::move(out[2]), std::move(out[3]),
                std::move(out[4])};
}

namespace {

// The search itself, in Unix seconds: `start` is the first minute to try.
std::optional<int64_t> NextRun(const Fields& fields, int64_t start, base::Zone zone) {
  if (fields.minute.empty() || fields.hour.empty() || fields.day_of_month.empty() ||
      fields.month.empty() || fields.day_of_week.empty()) {
    return std::nullopt;
  }
  const auto minutes = ToSet<60>(fields.minute);
  const auto hours = ToSet<24>(fields.hour);
  const auto days = ToSet<32>(fields.day_of_month);
  const auto months = ToSet<13>(fields.month);
  const auto weekdays = ToSet<7>(fields.day_of_week);
  const bool dom_restricted = fields.day_of_month.size() < 31;
  const bool dow_restricted = fields.day_of_week.size() < 7;

  int64_t t = start;
  constexpr int kMaxSteps = 527040;  // the minutes of a leap year
  for (int i = 0; i < kMaxSteps; ++i) {
    auto c = BreakDown(t, zone);
    if (!c) return std::nullopt;
    std::optional<int64_t> next;
    bool day_ok;
    if (dom_restricted && dow_restricted) {
      day_ok = days.test(c->day) || weekdays.test(c->weekday);
    } else if (dom_restricted) {
      day_ok = days.test(c->day);
    } else if (dow_restricted) {
      day_ok = weekdays.test(c->weekday);
    } else {
      day_ok = true;
    }
    if (!months.test(c->month)) {
      next = FromCivil(c->year, c->month + 1, 1, 0, 0, zone);
    } else if (!day_ok) {
      next = FromCivil(c->year, c->month, c->day + 1, 0, 0, zone);
    } else if (!hours.test(c->hour)) {
      next = FromCivil(c->year, c->month, c->day, c->hour + 1, 0, zone);
    } else if (!minutes.test(c->minute)) {
      next = t + 60;
    } else {
      return t;
    }
    if (!next) return std::nullopt;
    t = *next > t ? *next : t + 60;  // a zone's odd transition never sends the search back
  }
  return std::nullopt;
}

}  // namespace

std::optional<base::TimePoint> ComputeNextCronRun(const Fields& fields, base::TimePoint from,
                                                  base::Zone zone) {
  using std::chrono::seconds;
  int64_t minute = std::chrono::floor<std::chrono::minutes>(from).time_since_epoch().count();
  auto next = NextRun(fields, minute * 60 + 60, zone);
  // A TimePoint counts nanoseconds: runs past its range are none.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<seconds>(base::TimePoint::max().time_since_epoch()).count();
  if (!next || *next > kMaxSeconds) return std::nullopt;
  return base::TimePoint(seconds(*next));
}

int64_t NextCronRunMs(std::string_view expression, int64_t from_ms) {
  auto fields = ParseExpression(expression);
  if (!fields) return 0;
  int64_t minute = from_ms / 60000 - (from_ms % 60000 < 0 ? 1 : 0);
  auto next = NextRun(*fields, minute * 60 + 60, base::Zone::kLocal);
  if (!next || *next > INT64_MAX / 1000) return 0;
  return *next * 1000;
}

int64_t NowMs() { return base::UnixMilli(std::chrono::system_clock::now()); }

}  // namespace zedod::cron
