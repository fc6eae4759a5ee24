/*
 * Checks how terminal text is measured, cut, padded, wrapped and cleaned, with literal input
 * beside the expected output. Widths are in terminal cells, not bytes or code points, and escape
 * sequences count as zero. StringWidth is tested against a table and then serves as the ruler in
 * the Cut and HardWrap tests that run over several widths, so an error in it can show up there
 * too.
 */
#include "platform/termui/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::platform::termui {
namespace {

TEST(StringWidthTest, CountsCells) {
  struct Case {
    std::string in;
    int width;
  };
  // A joined cluster counts as one glyph: the family is five code points, three emoji and two
  // joiners, yet takes 2 cells, while three marks on one base leave it at 1.
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {"\x1b[1;31mred\x1b[0m", 3},                         // SGR skipped
      {"\x1b]8;;https://x.y\x1b\\link\x1b]8;;\x1b\\", 4},  // OSC hyperlink skipped
      {"\x1b]0;title\a", 0},
      {"日本語", 6},   // wide
      {"ＡＢ", 4},     // fullwidth
      {"e\u0301", 1},  // combining mark
      {"a\u0301\u0302\u0303", 1},
      {"●›…─✔→", 6},                                      // ambiguous count 1
      {"\U0001F600", 2},                                  // emoji
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // ZWJ family
      {"\U0001F1EF\U0001F1F5", 2},                        // flag
      {"\U0001F44D\U0001F3FD", 2},                        // skin tone
      {"\u2764\uFE0F", 2},                                // VS16 makes it wide
      {"ab\U0001F600cd", 6},
      {"\xff\xfe", 2},  // invalid bytes, one cell each
      {"\t\r", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StringWidth(c.in), c.width) << c.in;
}

TEST(CutTest, NeverSplitsAWideCharacter) {
  EXPECT_EQ(Cut("abcdef", 3), "abc");
  // 日 fills 2 cells and 本 would reach 4, so the result is one cell short rather than one too wide.
  EXPECT_EQ(Cut("日本語", 3), "日");
  EXPECT_EQ(Cut("日本語", 4), "日本");
  EXPECT_EQ(Cut("a\U0001F600b", 2), "a");
  EXPECT_EQ(Cut("e\u0301x", 1), "e\u0301");  // the mark stays with its base
  EXPECT_EQ(Cut("abc", 10), "abc");
  EXPECT_EQ(Cut("abc", 0), "");
  // A cut inside styled text closes the styling.
  EXPECT_EQ(Cut("\x1b[31mred text\x1b[0m", 3), "\x1b[31mred\x1b[0m");
  // The sample is 13 cells wide, so each width here forces a cut. The lower bound is w - 1 because
  // a two-cell character that straddles the limit costs one cell.
  for (int w = 1; w <= 10; ++w) {
    const std::string s = "ab日本\U0001F600e\u0301 x\U0001F1EF\U0001F1F5";
    EXPECT_LE(StringWidth(Cut(s, w)), w) << w;
    EXPECT_GE(StringWidth(Cut(s, w)), w - 1) << w;
  }
}

TEST(TruncateTest, EndsInsideTheWidth) {
  // The tail is part of the width: 8 cells less 3 for the dots leave 5 for the text.
  EXPECT_EQ(Truncate("hello world", 8), "hello...");
  EXPECT_EQ(Truncate("hello", 5), "hello");
  EXPECT_EQ(Truncate("hello", 3), "hel");  // no room for the tail
  EXPECT_EQ(Truncate("日本語日本語", 7), "日本...");
  EXPECT_EQ(Truncate("hello", 4, "…"), "hel…");
}

TEST(PadRightTest, PadsByCells) {
  EXPECT_EQ(PadRight("日", 4), "日  ");
  EXPECT_EQ(PadRight("\x1b[1mab\x1b[0m", 3), "\x1b[1mab\x1b[0m ");
  EXPECT_EQ(PadRight("abc", 2), "abc");
}

TEST(HardWrapTest, ReopensStylingOnTheNextLine) {
  EXPECT_EQ(HardWrap("abcdefg", 3), "abc\ndef\ng");
  EXPECT_EQ(HardWrap("ab\ncdef", 3), "ab\ncde\nf");
  EXPECT_EQ(HardWrap("a日本", 2), "a\n日\n本");
  EXPECT_EQ(HardWrap("\x1b[1mabcd\x1b[0mef", 2), "\x1b[1mab\x1b[0m\n\x1b[1mcd\x1b[0m\nef");
  EXPECT_EQ(HardWrap("abc", 0), "abc");
}

TEST(HardWrapTest, EveryLineFitsAtEveryWidth) {
  const std::string s =
      "日本語のテキスト and \U0001F468\u200D\U0001F469 emoji e\u0301\u0301 "
      "\x1b[32mgreen\x1b[0m";
  for (int w = 2; w <= 10; ++w) {
    const std::string wrapped = HardWrap(s, w);
    size_t start = 0;
    // With <= an empty line after a final break is measured too; the step past the end then stops
    // the loop.
    while (start <= wrapped.size()) {
      size_t end = wrapped.find('\n', start);
      if (end == std::string::npos) end = wrapped.size();
      EXPECT_LE(StringWidth(std::string_view(wrapped).substr(start, end - start)), w) << w;
      start = end + 1;
    }
    // Wrapping may add nothing but line breaks. The sample has none of its own, so dropping them
    // must give back its plain text, blanks included.
    EXPECT_EQ(StripAnsi(s), [&] {
      std::string joined;
      for (char c : StripAnsi(wrapped)) {
        if (c != '\n') joined += c;
      }
      return joined;
    }()) << w;
  }
}

TEST(WordWrapTest, BreaksAtSpacesAndHardBreaksLongWords) {
  EXPECT_EQ(WordWrap("the quick brown fox", 10), "the quick\nbrown fox");
  EXPECT_EQ(WordWrap("a verylongword b", 5), "a\nveryl\nongwo\nrd b");
  EXPECT_EQ(WordWrap("one\n\ntwo three", 5), "one\n\ntwo\nthree");
  EXPECT_EQ(WordWrap("\x1b[1mbold words here\x1b[0m", 10),
            "\x1b[1mbold words\x1b[0m\n\x1b[1mhere\x1b[0m");
  EXPECT_EQ(WordWrap("日本 語です", 4), "日本\n語で\nす");
}

TEST(SanitizeTest, ShowsControlsInCaretForm) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL row needs an explicit length, since a string built from the bare literal would end at
  // the NUL. The C1 literal is in two parts because a hex escape takes in the hex digits that
  // follow it, here the 3 and the 1.
  const Case cases[] = {
      {"plain\ttext\n", "plain\ttext\n"},
      {"\x1b[2Jclear", "^[[2Jclear"},
      {"\x1b]52;c;aGk=\a", "^[]52;c;aGk=^G"},  // OSC 52 clipboard write
      {"\x1b]0;title\x1b\\", "^[]0;title^[\\"},
      {"over\rwrite", "over^Mwrite"},
      {"del\x7f", "del^?"},
      {std::string("nul\0x", 5), "nul^@x"},
      {"\xc2\x9b"
       "31m",
       "^[[31m"},  // C1 CSI
      {"bad\xff\xc3", "bad\uFFFD\uFFFD"},
      {"\x1b[1mbold\x1b[0m", "^[[1mbold^[[0m"},
      {"日本\U0001F600", "日本\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sanitize(c.in), c.out) << c.in;
}

TEST(SanitizeTest, KeepSgrPassesOnlyStyling) {
  EXPECT_EQ(SanitizeKeepSgr("\x1b[1;38;2;1;2;3mx\x1b[0m"), "\x1b[1;38;2;1;2;3mx\x1b[0m");
  EXPECT_EQ(SanitizeKeepSgr("\x1b[2J\x1b[H\x1b[?25l"), "^[[2J^[[H^[[?25l");
  EXPECT_EQ(SanitizeKeepSgr("\x1b]0;t\a"), "^[]0;t^G");
  EXPECT_EQ(SanitizeKeepSgr("\x1b[1"), "^[[1");  // unterminated
}

TEST(SanitizeTest, OutputHasNoControlBytes) {
  std::string hostile;
  for (int i = 0; i < 256; ++i) hostile += static_cast<char>(i);
  hostile += hostile;
  for (const std::string& out : {Sanitize(hostile), SanitizeKeepSgr(hostile)}) {
    // Unsigned, since a signed char would make bytes from 0x80 up negative and fail the check
    // below.
    for (unsigned char c : out) {
      EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << static_cast<int>(c);
      EXPECT_NE(c, 0x7F);
    }
  }
}

TEST(StripAnsiTest, RemovesEscapes) {
  // The B after the parenthesis belongs to the escape sequence and goes with it; the C is text.
  EXPECT_EQ(StripAnsi("\x1b[1mA\x1b[0m\x1b]0;t\aB\x1b(BC"), "ABC");
  EXPECT_EQ(StripAnsi("no escapes"), "no escapes");
}

}  // namespace
}  // namespace zedod::platform::termui
