/*
 * Checks the two quoting functions and Unquote against tables of inputs and results, then ties
 * Quote and Unquote together with a round trip. Inputs that hold NUL bytes are built with an
 * explicit length or the s suffix, because a plain literal would end at the first NUL.
 */
#include "base/strconv.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zedod::base {
namespace {

// The expected texts are mostly raw strings, so a backslash in them is a character of the output.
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
  // U+FFFD shows the difference from Quote: here its three bytes come out as \xef\xbf\xbd, where
  // Quote keeps the rune.
  EXPECT_EQ(QuoteTimeText("\t\uFFFD\xff"), R"("\x09\xef\xbf\xbd\xff")");
}

TEST(UnquoteTest, ReadsGoLiterals) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: not a literal
  };
  // Some failing rows sit just past a limit: \400 is 256, one more than a byte holds, and
  // \U00110000 follows the last code point.
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain ☺")", "plain ☺"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\x7F\xff")", "A\x7f\xff"},
      {R"("\101\000\377")", "A\0\xff"s},
      {R"("\u263a\U0001F600\U0010ffff")", "\u263a\U0001F600\U0010ffff"},
      {"\"bad\xff\0kept\""s, "bad\xff\0kept"s},  // raw bytes, NUL and invalid UTF-8 alike
      {R"("\400")", std::nullopt},               // above a byte
      {R"("\12")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {R"("\xg0")", std::nullopt},
      {R"("\ud800")", std::nullopt},  // a surrogate
      {R"("\U00110000")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\'")", std::nullopt},
      {"\"a\\\0b\""s, std::nullopt},  // a backslash before NUL
      {R"("a"b")", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {R"("abc\")", std::nullopt},
      {R"("abc)", std::nullopt},
      {R"(abc")", std::nullopt},
      {R"(")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing optionals keeps an empty text apart from a failed parse.
    EXPECT_EQ(Unquote(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(UnquoteTest, ReadsBackWhatQuoteWrites) {
  std::string every_byte;
  // In ascending order no lead byte is followed by a continuation byte, so each byte from 0x80 up
  // is invalid UTF-8 and goes through the \xNN form.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  // The backslash string doubles when quoted, to 200002 characters with its quotes.
  for (const std::string& s : {every_byte, std::string("\u2028\U0001F600 \uFFFD\xed\xa0\x80"),
                               std::string(100000, '\\')}) {
    EXPECT_EQ(Unquote(Quote(s)), s);
  }
}

}  // namespace
}  // namespace zedod::base
