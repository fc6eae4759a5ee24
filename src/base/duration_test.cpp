/*
 * Checks FormatDuration and ParseDuration against tables of literal text, then against each other.
 * The tables gather at the edges: changes of unit, zeros in fractions, both ends of the int64
 * range and the exact wording of errors. The last test formats durations and parses the text back,
 * so it needs both directions to agree.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

namespace zedod::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The magnitude of kMin is 2^63, one more than kMax, so it fits only in an unsigned value until
// the sign is applied. The tables therefore test both ends.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(FormatDurationTest, MatchesGo) {
  struct Case {
    nanoseconds d;
    std::string out;
  };
  // 1100ns drops two trailing zeros and keeps "1.1", while 8min + 1ns must keep the leading zeros
  // of its fraction. 999'999'999ns is the last value below the switch to seconds, and 1h shows
  // that smaller units are still written as zero after a larger one.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {-2us, "-2\u00b5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {999'999'999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-(2min + 3400ms), "-2m3.4s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.d), c.out) << c.d.count();
}

TEST(ParseDurationTest, AcceptsGoForms) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // Some entries guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the
  // integer part has to stay an integer. In "0.100000000000000000000h" the digits past the range
  // of uint64 are skipped without changing the scale, and the result is still 6 minutes.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"1478s", 1478s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-9223372036s854ms775us808ns", nanoseconds(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const Case& c : cases) {
    const auto got = ParseDuration(c.in);
    // Stops the test on failure, because the next line dereferences the result. The message, with
    // its call to error(), is evaluated only when there is no value.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ParseDurationTest, RejectsWithGoErrors) {
  struct Case {
    std::string in;
    std::string error;
  };
  // Expected texts are raw strings, so \x85 there means four visible characters, whereas in the
  // input it is one byte. The "hello" input is split in two because a hex escape would swallow the
  // "ff" after it. Among the overflows, "3000000h" fails before multiplying, as 2^63 ns holds only
  // 2562047 whole hours, and "9223372036854775808ns" fails only at the end, for lack of a minus
  // sign.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"3\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "3\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff"
       "ff world",
       R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      // int64 overflow, in the integer, the unit product, the fraction and the sum
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      // Two terms of 2^63 must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Case& c : cases) {
    const auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " gave " << got->count();
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST(DurationTest, FormatReadsBack) {
  // The values cover a fraction below a second, zero units in the middle, a negative value whose
  // text is "-7h0m0.000000001s", and both limits. kMin reads back only because the parser allows a
  // total of exactly 2^63 when the sign is negative.
  for (const nanoseconds d :
       std::initializer_list<nanoseconds>{1ns, 1500us, 90s, 1h, 26h + 3min + 500ms, -7h - 1ns,
                                          nanoseconds(kMax), nanoseconds(kMin)}) {
    EXPECT_EQ(ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
  }
}

}  // namespace
}  // namespace zedod::base
