#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace zedod::base {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kPrintRanges[] = {
#include "base/unicode_print_ranges.inc"
};

}  // namespace

bool IsPrint(char32_t r) {
  // First range whose upper end is not below r; r is printable if it starts at or before r.
  const auto* it = std::lower_bound(std::begin(kPrintRanges), std::end(kPrintRanges), r,
                                    [](const Range& range, char32_t c) { return range.hi < c; });
  return it != std::end(kPrintRanges) && it->lo <= r;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

}  // namespace zedod::base
