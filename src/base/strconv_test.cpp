#include "base/strconv.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::base {
namespace {

TEST(QuoteTest, MatchesGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"\"Fran & Freddie's Diner\t\u263a\"", R"("\"Fran & Freddie's Diner\t☺\"")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")"},
      {"abc\xffxyz", R"("abc\xffxyz")"},
      {"\u263a", R"("☺")"},
      {"\U0010ffff", R"("\U0010ffff")"},  // a noncharacter: not printable
      {std::string("\x00\x04\x1f", 3), R"("\x00\x04\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"\u0085", R"("\u0085")"},
      {"!\u00a0!\u2000!\u3000!", R"("!\u00a0!\u2000!\u3000!")"},  // spaces other than U+0020
      {"\u200b\ufeff", R"("\u200b\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},                       // private use
      {"\U0001F600 \U0001F6DC", "\"\U0001F600 \U0001F6DC\""},  // emoji, one from Unicode 15
      {"\uFFFD", "\"\uFFFD\""},                                // a real U+FFFD is kept
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                   // an encoded surrogate is invalid
      {"\xe2\x98", R"("\xe2\x98")"},                           // truncated sequence
      {"'single'", R"("'single'")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(QuoteTimeTextTest, EscapesEveryByteOutsidePrintableASCII) {
  EXPECT_EQ(QuoteTimeText("1d"), R"("1d")");
  EXPECT_EQ(QuoteTimeText("a\"b\\c\x7f"), "\"a\\\"b\\\\c\x7f\"");
  EXPECT_EQ(QuoteTimeText("\t\uFFFD\xff"), R"("\x09\xef\xbf\xbd\xff")");
}

}  // namespace
}  // namespace zedod::base
