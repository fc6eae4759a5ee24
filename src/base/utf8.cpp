/*
 * Reads one code point from the front of a byte string and writes one back as bytes. DecodeRune
 * takes the length and the top bits from the lead byte, then shifts in six bits for each
 * continuation byte; AppendRune splits the value the same way. A caller can walk a string by
 * skipping the returned width, which is zero only for empty input.
 */
#include "base/utf8.h"

#include <cstdint>

namespace zedod::base {
namespace {

constexpr DecodedRune kInvalid{kRuneError, 1};

bool IsContinuation(uint8_t b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1};

  int width;
  // The allowed range of the second byte narrows for the leads that could
  // otherwise start an overlong form, a surrogate or a value past U+10FFFF.
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  char32_t r;
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to kInvalid with stray
  // continuation bytes and leads above 0xF4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // Must come before s[1] and later bytes are read.
  if (s.size() < static_cast<size_t>(width)) return kInvalid;
  const auto b1 = static_cast<uint8_t>(s[1]);
  if (b1 < lo || b1 > hi) return kInvalid;
  r = (r << 6) | (b1 & 0x3F);
  for (int i = 2; i < width; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (!IsContinuation(b)) return kInvalid;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, width};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // For example, U+263A becomes E2 98 BA.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace zedod::base
