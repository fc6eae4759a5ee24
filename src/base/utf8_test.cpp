#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::base {
namespace {

TEST(DecodeRuneTest, FollowsGoRules) {
  struct Case {
    std::string in;
    char32_t rune;
    int width;
  };
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"\x7f", 0x7F, 1},
      {"\u00e9x", 0xE9, 2},
      {"\u263a", 0x263A, 3},
      {"\uFFFD", kRuneError, 3},  // a real U+FFFD is three bytes wide
      {"\U0001F600", 0x1F600, 4},
      {"\U0010FFFF", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xC0\xAF", kRuneError, 1},          // overlong two-byte form
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong three-byte form
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate half U+D800
      {"\xED\x9F\xBF", 0xD7FF, 3},          // last code point before the surrogates
      {"\xF0\x80\x80\xAF", kRuneError, 1},  // overlong four-byte form
      {"\xF4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE2\x98", kRuneError, 1},  // truncated
      {"\xE2\x98x", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.width, c.width) << testing::PrintToString(c.in);
  }
}

TEST(AppendRuneTest, EncodesAndReplacesInvalid) {
  struct Case {
    char32_t rune;
    std::string out;
  };
  const Case cases[] = {
      {U'a', "a"},        {0xE9, "\u00e9"},     {0x263A, "\u263a"}, {0x1F600, "\U0001F600"},
      {0xD800, "\uFFFD"}, {0x110000, "\uFFFD"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRune(out, c.rune);
    EXPECT_EQ(out, c.out) << static_cast<uint32_t>(c.rune);
  }
}

}  // namespace
}  // namespace zedod::base
