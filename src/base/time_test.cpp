/*
 * Checks the RFC 3339 formatter and parser and the Unix millisecond conversions against literal
 * expected values. Instants are built as kReference or the epoch plus or minus a duration, and the
 * nanosecond rows rely on a system_clock that counts nanoseconds in 64 bits. Formatting and
 * parsing are first tested apart, then joined in a round trip. The local-zone test goes through
 * ScopedTimeZone, which changes the environment of the whole process, so it must not run beside
 * threads that read the environment or local time.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace zedod::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2006-01-02T15:04:05Z, Go's reference time.
const TimePoint kReference = TimePoint(seconds(1136214245));

// Sets TZ for one test and puts the old value back afterwards.
class ScopedTimeZone {
 public:
  // The old value is copied into a string before setenv runs, because setenv may invalidate the
  // pointer getenv returned.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ at once; localtime_r, for one, is not required to
    // reread the variable.
    tzset();
  }
  // Removes TZ again if it was unset before, since an empty TZ does not mean the same as a missing
  // one, and then has the C library reread it.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds no value when TZ was unset, which keeps that case apart from a TZ set to an empty
  // string.
  std::optional<std::string> old_;
};

// Runs each instant through both formatters, so a row shows the same time with its fraction
// dropped and with it kept.
TEST(FormatRFC3339Test, UTC) {
  struct Case {
    TimePoint t;
    std::string seconds;
    std::string nano;
  };
  // Leading zeros of the fraction stay and trailing ones go: 50ms is .050000000 and prints as
  // ".05". Times before the epoch round down, not toward zero: one nanosecond before it is second
  // -1 plus .999999999. Likewise TimePoint::min() is -9223372036.854775808 s, which is second
  // -9223372037 plus .145224192.
  const Case cases[] = {
      {kReference, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {kReference + 123456789ns, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123456789Z"},
      {kReference + 100ms, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.1Z"},
      {kReference + 50ms, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.05Z"},
      {kReference + 999999999ns, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.999999999Z"},
      {TimePoint{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {TimePoint{} - 1ns, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z"},
      {TimePoint(seconds(1709164800)), "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {TimePoint::min(), "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
      {TimePoint::max(), "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.seconds);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(FormatRFC3339Test, LocalUsesTheOffsetAtThatInstant) {
  struct Case {
    const char* tz;
    TimePoint t;
    std::string seconds;
    std::string nano;
  };
  // POSIX TZ strings count hours west of UTC as positive, the reverse of RFC 3339. So "<-07>7"
  // turns 15:04:05Z into 08:04:05-07:00, and "<+0530>-5:30" turns it into 20:34:05+05:30.
  const Case cases[] = {
      {"<-07>7", kReference, "2006-01-02T08:04:05-07:00", "2006-01-02T08:04:05-07:00"},
      {"<+0530>-5:30", kReference + 5ms, "2006-01-02T20:34:05+05:30",
       "2006-01-02T20:34:05.005+05:30"},
      {"UTC0", kReference, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      // Daylight saving time: summer and winter offsets of the same zone.
      {"EST5EDT,M3.2.0,M11.1.0", TimePoint(seconds(1719835200)), "2024-07-01T08:00:00-04:00",
       "2024-07-01T08:00:00-04:00"},
      {"EST5EDT,M3.2.0,M11.1.0", TimePoint(seconds(1704110400)), "2024-01-01T07:00:00-05:00",
       "2024-01-01T07:00:00-05:00"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so TZ is restored before the next row saves and sets it.
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339(c.t, Zone::kLocal), c.seconds) << c.tz;
    EXPECT_EQ(FormatRFC3339Nano(c.t, Zone::kLocal), c.nano) << c.tz;
    // The nano text is the one read back, as the whole-second text would lose the 5ms of the
    // second row. The offset in the text settles the instant whatever TZ is.
    EXPECT_EQ(ParseRFC3339(c.nano), c.t) << c.nano;
  }
}

TEST(ParseRFC3339Test, AcceptsGoForms) {
  struct Case {
    std::string in;
    TimePoint want;
  };
  // The offset is taken off the written time to reach UTC: 15:04:05+07:00 is 08:04:05Z, or
  // kReference - 7h. An offset of 24 hours is the largest accepted here; the rejecting test below
  // has 25. The last two rows are the exact ends of a TimePoint.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", kReference},
      {"2006-01-02T15:04:05+07:00", kReference - 7h},
      {"2006-01-02T15:04:05-07:30", kReference + 7h + 30min},
      {"2006-01-02T15:04:05.999999999-07:00", kReference + 7h + 999999999ns},
      {"2006-01-02T15:04:05.1Z", kReference + 100ms},
      {"2006-01-02T15:04:05,5Z", kReference + 500ms},
      {"2006-01-02T15:04:05.1234567891234Z", kReference + 123456789ns},  // past 9 digits
      {"2006-01-02T5:04:05Z", kReference - 10h},                         // one-digit hour
      {"2006-01-02T15:04:05+24:00", kReference - 24h},
      {"1969-12-31T23:59:59.5Z", TimePoint{} - 500ms},
      {"2024-02-29T00:00:00Z", TimePoint(seconds(1709164800))},
      {"2262-04-11T23:47:16.854775807Z", TimePoint::max()},
      {"1677-09-21T00:12:43.145224192Z", TimePoint::min()},
  };
  for (const Case& c : cases) {
    const auto got = ParseRFC3339(c.in);
    // Stops the test before *got is read without a value. The streamed error() is evaluated only
    // when the assertion fails, which is when there is an error to read.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseRFC3339Test, RejectsWithGoErrors) {
  // The middle part shared by the errors for text that does not fit the layout. Range errors and
  // the extra-text error have no such part.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": )";
  struct Case {
    std::string in;
    std::string error;
  };
  // A layout error quotes the input from the element that failed, not from its start: in
  // "2006-1-02T15:04:05Z" the year and dash are already consumed, so "1-02T15:04:05Z" is reported
  // against "01". The last row is one nanosecond past TimePoint::max().
  const Case cases[] = {
      {"", R"(parsing time "")" + as + R"(cannot parse "" as "2006")"},
      {"x", R"(parsing time "x")" + as + R"(cannot parse "x" as "2006")"},
      {"2006-01-02", R"(parsing time "2006-01-02")" + as + R"(cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z")" + as + R"(cannot parse " 15:04:05Z" as "T")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z")" + as + R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05")" + as + R"(cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700")" + as + R"(cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z")" + as + R"(cannot parse ".Z" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-01-00T00:00:00Z", R"(parsing time "2006-01-00T00:00:00Z": day out of range)"},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)"},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      // Valid, but beyond the nanosecond range of a TimePoint.
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": time out of range)"},
      {"2262-04-11T23:47:16.854775808Z",
       R"(parsing time "2262-04-11T23:47:16.854775808Z": time out of range)"},
  };
  for (const Case& c : cases) {
    const auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST(ParseRFC3339Test, ReadsBackWhatIsWritten) {
  // Includes a single nanosecond, a fraction with trailing zeros to drop, an instant before the
  // epoch and the last second of 2099.
  for (const TimePoint t : {kReference, kReference + 1ns, kReference + 120ms, TimePoint{} - 1ns,
                            TimePoint(seconds(4102444799))}) {
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t) << FormatRFC3339Nano(t);
    // The expected value uses floor because a cast to seconds would truncate toward zero: one
    // nanosecond before the epoch must read back as -1 s, not 0.
    EXPECT_EQ(ParseRFC3339(FormatRFC3339(t)), std::chrono::floor<seconds>(t));
  }
}

TEST(UnixMilliTest, DropsSubMillisecondsTowardThePast) {
  EXPECT_EQ(UnixMilli(kReference + 123456789ns), 1136214245123);
  EXPECT_EQ(UnixMilli(TimePoint{}), 0);
  // Rounding toward zero would give 0 here and put an instant before the epoch at the epoch
  // itself.
  EXPECT_EQ(UnixMilli(TimePoint{} - 1ns), -1);
  EXPECT_EQ(FromUnixMilli(1136214245123), kReference + 123ms);
  EXPECT_EQ(FromUnixMilli(-1), TimePoint{} - 1ms);
  EXPECT_EQ(UnixMilli(FromUnixMilli(1700000000001)), 1700000000001);
  // Beyond the range of a TimePoint: the nearest end.
  EXPECT_EQ(FromUnixMilli(std::numeric_limits<int64_t>::max()), TimePoint::max());
  // A millisecond count this large overflows 64 bits when multiplied by 1,000,000 to get
  // nanoseconds, so the limit has to be applied before the conversion.
  EXPECT_EQ(FromUnixMilli(std::numeric_limits<int64_t>::min()), TimePoint::min());
}

}  // namespace
}  // namespace zedod::base
