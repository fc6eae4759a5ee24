/*
 * Runs the text helpers over tables of inputs and expected results, with the weight on boundaries:
 * broken or truncated UTF-8, spaces outside ASCII, and limits that fall inside a rune. The table
 * loops print the input through PrintToString on a mismatch, so that unprintable bytes can be told
 * apart in the failure text. The ASCII case helpers are checked by single expectations instead.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zedod::base {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Rows with a broken byte at the end guard the backward scan: the last byte of \xe3\x80 looks
  // like the tail of a space but must stay.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\r\n \t\t\r\r\n\n ", ""},
      {" \t\r\n x\t\t\r\r\n\n ", "x"},
      {" \u2000\t\r\n x\t\t\r\r\ny\n \u3000", "x\t\t\r\r\ny"},
      {"1 \t\r\n2", "1 \t\r\n2"},
      {" x\x80", "x\x80"},  // an invalid byte is not space
      {"\x80 x ", "\x80 x"},
      {"x \xe3\x80", "x \xe3\x80"},        // half of U+3000 stays
      {"\u00a0\u0085x\u205f", "x"},        // NBSP, NEL, medium mathematical space
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\vx\f", "x"},                      // ASCII ends that are space
      {"a\u00a0", "a"},                     // an ASCII start, a Unicode space at the end
      {"a \u3000b", "a \u3000b"},           // ASCII ends, spaces only inside
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(FieldsTest, SplitsOnRunsOfWhiteSpace) {
  using Views = std::vector<std::string_view>;
  struct Case {
    std::string in;
    // These views point at string literals while the results point into `in`; the comparison is by
    // content, so the different buffers do not matter.
    Views out;
  };
  const Case cases[] = {
      {"", {}},
      {" ", {}},
      {" \t ", {}},
      {"\u2000", {}},
      {"  abc  ", {"abc"}},
      {"1 2 3 4", {"1", "2", "3", "4"}},
      {"1  2  3  4", {"1", "2", "3", "4"}},
      {"1\t\t2\t\t3\t4", {"1", "2", "3", "4"}},
      {"1\u20002\u20013\u20024", {"1", "2", "3", "4"}},
      {"\u2000\u2001\u2002", {}},
      {"\n\u2122\t\u2000\u2123\n", {"\u2122", "\u2123"}},
      {"x\x80 \xff y", {"x\x80", "\xff", "y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fields(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(ASCIICaseTest, LowersAndComparesOnlyASCII) {
  // The two bytes of U+00C9 are both above 0x7F, so the letter comes through without being
  // lowered.
  EXPECT_EQ(ToLowerASCII("Hello, WORLD! \u00c9"), "hello, world! \u00c9");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("abc", "abd"));
  EXPECT_FALSE(EqualFoldASCII("abc", "ab"));
  EXPECT_FALSE(EqualFoldASCII("\u00e9", "\u00c9"));  // not ASCII
  // '@' (0x40) and '`' (0x60) differ by 0x20 just as 'A' and 'a' do, so folding by that bit alone
  // would wrongly match them.
  EXPECT_FALSE(EqualFoldASCII("@", "`"));            // neighbours of the letters
}

TEST(ValidUTF8Test, FollowsGoRules) {
  struct Case {
    std::string in;
    bool valid;
  };
  // Several rows close in on the limits: U+D7FF and U+E000 enclose the surrogates, and U+110000
  // comes right after the last code point.
  const Case cases[] = {
      {"", true},
      {"a", true},
      {"abc", true},
      {"\u0416", true},
      {"\u0416\u0416", true},
      {"\u0416x", true},
      {"\uFFFD", true},
      {"\U0010FFFF", true},
      {"\xed\x9f\xbf", true},  // U+D7FF
      {"\xee\x80\x80", true},  // U+E000
      {"aa\xe2", false},
      {"\x66\xf4\x90\x80\x80", false},  // U+110000
      {"\xed\xa0\x80", false},          // surrogate
      {"\xc0\x80", false},              // overlong NUL
      {"\xf4\x8f\xbf\xbf", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << testing::PrintToString(c.in);
  }
}

// The length of a run does not matter: the five bad bytes of \xF8\x80\x80\x80\xAF give one
// replacement. Valid text between two runs makes them count separately.
TEST(ToValidUTF8Test, ReplacesEachInvalidRunOnce) {
  struct Case {
    std::string in;
    std::string replacement;
    std::string out;
  };
  // Some literals are split after \xAF because the next letter, c, is a hex digit and would be
  // read as part of the escape.
  const Case cases[] = {
      {"", "\uFFFD", ""},
      {"abc", "\uFFFD", "abc"},
      {"\uFDDD", "\uFFFD", "\uFDDD"},
      {"a\xffz", "\uFFFD", "a\uFFFDz"},
      {"a\xffz\uFFFD", "X", "aXz\uFFFD"},
      {"a\u263a\xffz\u263a\xC0\xAF"
       "c\u263a\xff",
       "", "a\u263az\u263ac\u263a"},
      {"a\u263a\xffz\u263a\xC0\xAF"
       "c\u263a\xff",
       "\u65e5\u672c\u8a9e",
       "a\u263a\u65e5\u672c\u8a9ez\u263a\u65e5\u672c\u8a9ec\u263a\u65e5\u672c\u8a9e"},
      {"\xC0\xAF", "\uFFFD", "\uFFFD"},
      {"\xE0\x80\xAF", "\uFFFD", "\uFFFD"},
      {"\xed\xa0\x80", "abc", "abc"},
      {"\xed\xbf\xbf", "\uFFFD", "\uFFFD"},
      {"\xF0\x80\x80\xaf", "\u263a", "\u263a"},
      {"\xF8\x80\x80\x80\xAF", "\uFFFD", "\uFFFD"},
      {"\xFC\x80\x80\x80\x80\xAF", "\uFFFD", "\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in, c.replacement), c.out) << testing::PrintToString(c.in);
  }
}

// The limit counts bytes, not runes: two three-byte runes cut at 5 or 4 keep the first one, and at
// 2 keep nothing.
TEST(TruncateUTF8Test, CutsOnlyBetweenSequences) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"", 0, ""},
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"a\u00e9", 2, "a"},  // é is two bytes
      {"a\u00e9", 3, "a\u00e9"},
      {"\u65e5\u672c", 5, "\u65e5"},
      {"\u65e5\u672c", 4, "\u65e5"},
      {"\u65e5\u672c", 2, ""},
      {"x\U0001F600", 4, "x"},
      {"x\U0001F600y", 5, "x\U0001F600"},
      {"\xff\xfe\xfd", 2, "\xff\xfe"},  // invalid bytes stand alone
      {"a\xe2\x98", 2, "a\xe2"},        // a truncated sequence is a run of invalid bytes
  };
  for (const Case& c : cases) {
    // The limit is printed too, because several rows share the same input.
    EXPECT_EQ(TruncateUTF8(c.in, c.max), c.out) << testing::PrintToString(c.in) << " " << c.max;
  }
}

}  // namespace
}  // namespace zedod::base
