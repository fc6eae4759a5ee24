#include "base/time.h"

#include <date/date.h>
#include <fmt/format.h>

#include <ctime>
#include <optional>

#include "base/strconv.h"

namespace zedod::base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// The offset from UTC of the local zone at `t`, in seconds.
int64_t LocalOffsetSeconds(date::sys_seconds t) {
  const auto tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

std::string Format(TimePoint t, Zone zone, bool with_fraction) {
  // Whole seconds and a fraction in [0, 1e9), computed without converting
  // seconds back to nanoseconds, which could overflow at the ends of the range.
  const int64_t total = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t frac = total % 1'000'000'000;
  int64_t whole = total / 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    whole -= 1;
  }
  const date::sys_seconds secs{seconds(whole)};
  const int64_t offset = zone == Zone::kLocal ? LocalOffsetSeconds(secs) : 0;
  const auto local = secs + seconds(offset);
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<seconds> tod(local - day);

  // The nanosecond range of a TimePoint keeps the year within 1677..2262.
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (with_fraction && frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out.push_back('.');
    out += digits;
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Whole minutes, as Go writes the offset; seconds of an offset are dropped.
    int64_t minutes = offset / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}", minutes / 60, minutes % 60);
  }
  return out;
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// A parse of the layout's elements in order, with the errors of Go's
// time.Parse: each element that fails names the text left at its start.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view value) : whole_(value), rest_(value) {}

  Result<TimePoint> Parse() {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset = 0;
    int64_t nanos = 0;
    if (auto e = Year(year)) return Fail(*e);
    if (auto e = Literal("-")) return Fail(*e);
    if (auto e = Number("01", true, 1, 12, "month", month)) return Fail(*e);
    if (auto e = Literal("-")) return Fail(*e);
    if (auto e = Number("02", true, 0, 99, "day", day)) return Fail(*e);
    if (auto e = Literal("T")) return Fail(*e);
    if (auto e = Number("15", false, 0, 23, "hour", hour)) return Fail(*e);
    if (auto e = Literal(":")) return Fail(*e);
    if (auto e = Number("04", true, 0, 59, "minute", minute)) return Fail(*e);
    if (auto e = Literal(":")) return Fail(*e);
    if (auto e = Number("05", true, 0, 59, "second", second)) return Fail(*e);
    Fraction(nanos);
    if (auto e = ZoneOffset(offset)) return Fail(*e);
    if (!rest_.empty()) return Fail(Message(": extra text: " + QuoteTimeText(rest_)));

    const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                   date::day(static_cast<unsigned>(day))};
    if (day < 1 || !ymd.ok()) return Fail(Message(": day out of range"));
    // Seconds first: years up to 9999 are far inside their range, but not all
    // of them fit a TimePoint's nanoseconds.
    const date::sys_seconds utc = date::sys_days(ymd) + std::chrono::hours(hour) +
                                  std::chrono::minutes(minute) + seconds(second) - seconds(offset);
    int64_t secs = utc.time_since_epoch().count();
    if (secs < 0 && nanos > 0) {  // so that the earliest TimePoint does not overflow on the way
      secs += 1;
      nanos -= 1'000'000'000;
    }
    int64_t ns = 0;
    if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, nanos, &ns)) {
      return Fail(OutOfRange("time"));
    }
    return TimePoint(nanoseconds(ns));
  }

 private:
  Error CannotParse(std::string_view value_elem, std::string_view layout_elem) const {
    return Error("parsing time " + QuoteTimeText(whole_) + " as " + QuoteTimeText(kLayout) +
                 ": cannot parse " + QuoteTimeText(value_elem) + " as " +
                 QuoteTimeText(layout_elem));
  }
  Error Message(const std::string& message) const {
    return Error("parsing time " + QuoteTimeText(whole_) + message);
  }
  Error OutOfRange(std::string_view what) const {
    return Message(fmt::format(": {} out of range", what));
  }

  std::optional<Error> Literal(std::string_view literal) {
    if (!rest_.starts_with(literal)) return CannotParse(rest_, literal);
    rest_.remove_prefix(literal.size());
    return std::nullopt;
  }

  std::optional<Error> Year(int& year) {
    if (rest_.size() < 4 || !IsDigit(rest_, 0) || !IsDigit(rest_, 1) || !IsDigit(rest_, 2) ||
        !IsDigit(rest_, 3)) {
      return CannotParse(rest_, "2006");
    }
    year =
        (rest_[0] - '0') * 1000 + (rest_[1] - '0') * 100 + (rest_[2] - '0') * 10 + (rest_[3] - '0');
    rest_.remove_prefix(4);
    return std::nullopt;
  }

  // Two digits, or one when `fixed` is false; outside [lo, hi] is a range error.
  std::optional<Error> Number(std::string_view layout_elem, bool fixed, int lo, int hi,
                              std::string_view what, int& value) {
    const std::string_view hold = rest_;
    if (!IsDigit(rest_, 0) || (fixed && !IsDigit(rest_, 1))) {
      return CannotParse(hold, layout_elem);
    }
    value = rest_[0] - '0';
    rest_.remove_prefix(1);
    if (IsDigit(rest_, 0)) {
      value = value * 10 + (rest_[0] - '0');
      rest_.remove_prefix(1);
    }
    if (value < lo || value > hi) return OutOfRange(what);
    return std::nullopt;
  }

  // An optional "." or "," and digits; digits past the ninth count for nothing.
  void Fraction(int64_t& nanos) {
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !IsDigit(rest_, 1)) return;
    size_t n = 1;
    while (IsDigit(rest_, n)) ++n;
    int64_t scale = 100'000'000;
    for (size_t i = 1; i < n && scale > 0; ++i, scale /= 10) nanos += (rest_[i] - '0') * scale;
    rest_.remove_prefix(n);
  }

  // "Z", or a sign and hh:mm. Go accepts offsets up to 24 hours and 60 minutes.
  std::optional<Error> ZoneOffset(int& offset) {
    const std::string_view hold = rest_;
    if (rest_.starts_with('Z')) {
      rest_.remove_prefix(1);
      return std::nullopt;
    }
    const auto bad = [&] { return CannotParse(hold, "Z07:00"); };
    if (rest_.size() < 6 || rest_[3] != ':') return bad();
    const std::string_view hh = rest_.substr(1, 2);
    const std::string_view mm = rest_.substr(4, 2);
    const char sign = rest_[0];
    rest_.remove_prefix(6);
    const auto two_digits = [](std::string_view d) { return IsDigit(d, 0) && IsDigit(d, 1); };
    const auto value = [](std::string_view d) { return (d[0] - '0') * 10 + (d[1] - '0'); };
    // As in Go, a range error wins over bad digits, and the minutes over the hours.
    const bool digits = two_digits(hh) && two_digits(mm);
    const int hours = two_digits(hh) ? value(hh) : 0;
    const int minutes = digits ? value(mm) : 0;
    if (minutes > 60) return OutOfRange("time zone offset minute");
    if (hours > 24) return OutOfRange("time zone offset hour");
    if (!digits || (sign != '+' && sign != '-')) return bad();
    offset = (hours * 60 + minutes) * 60;
    if (sign == '-') offset = -offset;
    return std::nullopt;
  }

  std::string_view whole_;
  std::string_view rest_;
};

}  // namespace

std::string FormatRFC3339(TimePoint t, Zone zone) { return Format(t, zone, false); }

std::string FormatRFC3339Nano(TimePoint t, Zone zone) { return Format(t, zone, true); }

Result<TimePoint> ParseRFC3339(std::string_view s) { return Rfc3339Parser(s).Parse(); }

int64_t UnixMilli(TimePoint t) {
  return date::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

TimePoint FromUnixMilli(int64_t ms) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns)) {
    return ms < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(nanoseconds(ns));
}

}  // namespace zedod::base
