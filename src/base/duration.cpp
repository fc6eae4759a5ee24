#include "base/duration.h"

#include <array>
#include <cstdint>

#include "base/strconv.h"

namespace zedod::base {
namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

// Writes backwards into a fixed buffer, as the number is built from its
// lowest digits up.
class BackWriter {
 public:
  void Put(char c) { buf_[--pos_] = c; }
  void Put(std::string_view s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it) Put(*it);
  }
  // The fraction v / 10^prec without trailing zeros (and without the point
  // when it is zero); returns v / 10^prec.
  uint64_t PutFraction(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const uint64_t digit = v % 10;
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void PutInt(uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string str() const { return std::string(buf_.data() + pos_, buf_.size() - pos_); }

 private:
  std::array<char, 32> buf_{};
  size_t pos_ = buf_.size();
};

Error InvalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + QuoteTimeText(orig));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (x > kTwoTo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwoTo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading fraction digits; past the precision of uint64 further
// digits are skipped. The value is x / scale.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kTwoTo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwoTo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Unsigned negation keeps the magnitude of the most negative value.
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  if (neg) u = 0 - u;

  BackWriter w;
  if (u < kSecond) {
    // Below one second: one unit with a fraction, "1.5ms".
    int prec = 0;
    w.Put('s');
    if (u == 0) return "0s";
    if (u < kMicrosecond) {
      w.Put('n');
    } else if (u < kMillisecond) {
      prec = 3;
      w.Put("\u00b5");
    } else {
      prec = 6;
      w.Put('m');
    }
    u = w.PutFraction(u, prec);
    w.PutInt(u);
  } else {
    w.Put('s');
    u = w.PutFraction(u, 9);
    w.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      w.Put('m');
      w.PutInt(u % 60);
      u /= 60;
      if (u > 0) {
        w.Put('h');
        w.PutInt(u);
      }
    }
  }
  if (neg) w.Put('-');
  return w.str();
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));

    uint64_t v = 0;  // the integer part
    size_t before = s.size();
    if (!LeadingInt(s, v)) return Fail(InvalidDuration(orig));
    const bool pre = before != s.size();

    uint64_t f = 0;  // the fraction is f / scale
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));  // no digits, as in ".s"

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) {
      return Fail(Error("time: missing unit in duration " + QuoteTimeText(orig)));
    }
    const std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) {
      return Fail(Error("time: unknown unit " + QuoteTimeText(unit_text) + " in duration " +
                        QuoteTimeText(orig)));
    }
    if (v > kTwoTo63 / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwoTo63) return Fail(InvalidDuration(orig));
    }
    // Compared before adding, so that two terms of 2^63 cannot wrap to zero.
    if (v > kTwoTo63 - total) return Fail(InvalidDuration(orig));
    total += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kTwoTo63 - 1) return Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace zedod::base
