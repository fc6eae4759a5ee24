/*
 * Pins the exact bytes that Color and Style produce for a fixed set of terminals. Nearly all tests
 * call RenderFor with one of the TermInfo constants, so the result does not depend on the terminal
 * the tests run in. Small layouts are compared with whole golden strings. Wrapping is checked by
 * properties instead: the cell width of each line, and the text that remains once escapes and
 * blanks are removed.
 */
#include "platform/termui/style.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

// The first field says whether the background is dark: true makes an adaptive colour use its
// second value, false its first.
const TermInfo kStTrueDark{true, ColorProfile::kTrueColor};
const TermInfo kStTrueLight{false, ColorProfile::kTrueColor};
const TermInfo kSt256Light{false, ColorProfile::kAnsi256};
const TermInfo kSt16Dark{true, ColorProfile::kAnsi16};
const TermInfo kStNoColor{true, ColorProfile::kNone};

TEST(ColorTest, ResolvesToTheProfile) {
  struct Case {
    Color color;
    TermInfo info;
    bool background;
    std::string params;
  };
  const Color adaptive = Color::Adaptive("#1565C0", "#64B5F6");
  // For 256 colours the nearest palette entry is expected: #1565C0 falls on cube entry 16 + 0*36 +
  // 1*6 + 3 = 25, and #383838 (56) on the grey 58, entry 237. With 16 colours, indexes 8 to 15 use
  // the bright codes, so 9 becomes 90 + 1 = 91. Background parameters start with 48 instead of 38.
  const Case cases[] = {
      {adaptive, kStTrueDark, false, "38;2;100;181;246"},
      {adaptive, kStTrueLight, false, "38;2;21;101;192"},
      {adaptive, kSt256Light, false, "38;5;25"},
      {adaptive, kSt16Dark, false, "37"},
      {adaptive, kStNoColor, false, ""},
      {Color::Index(211), kStTrueDark, false, "38;5;211"},
      {Color::Index(211), kSt256Light, true, "48;5;211"},
      {Color::Index(9), kSt16Dark, false, "91"},
      {Color::Hex("#FFFFFF"), kSt256Light, false, "38;5;231"},
      {Color::Hex("#383838"), kSt256Light, true, "48;5;237"},
      {Color::Hex("#000"), kStTrueDark, true, "48;2;0;0;0"},
      {Color::Hex("#12345"), kStTrueDark, false, ""},  // malformed: no colour
      {Color::Hex("red"), kStTrueDark, false, ""},
      {Color::Index(256), kStTrueDark, false, ""},
      {Color::Index(-1), kStTrueDark, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.color.SgrParams(c.info, c.background), c.params) << c.params;
  }
}

// The shared conversation styles pick the listed colour for each background.
TEST(ColorTest, ConversationPairsPickTheirSide) {
  const std::pair<const char*, const char*> pairs[] = {
      {"#1565C0", "#64B5F6"}, {"#999999", "#888888"}, {"#FF0000", "#FF6666"},
      {"#43BF6D", "#73F59F"}, {"#999999", "#555555"}, {"#E67E22", "#F39C12"},
      {"#444444", "#d0d0d0"}, {"#3a6a3a", "#5a8a5a"}, {"#999999", "#666666"},
      {"#1A1A1A", "#FFFFFF"}, {"#D9DCCF", "#383838"},
  };
  for (const auto& [light, dark] : pairs) {
    const Color c = Color::Adaptive(light, dark);
    // Compared as RGB values, so the letter case of the hex digits does not matter.
    EXPECT_EQ(c.Resolve(false).Rgb(), Color::Hex(light).Rgb()) << light;
    EXPECT_EQ(c.Resolve(true).Rgb(), Color::Hex(dark).Rgb()) << dark;
  }
}

// The user-input bar: bold, adaptive colours, background, padding 2 left
// and 1 right, across a width of 10.
TEST(StyleTest, GoldenBarUnderEachProfile) {
  // Width 10 less 3 cells of padding leaves 7 for content, so "hello world" (11 cells) wraps. Each
  // line is then 2 padding, 5 letters, 2 fill and 1 padding.
  const Style bar = Style()
                        .Foreground(Color::Adaptive("#1A1A1A", "#FFFFFF"))
                        .Background(Color::Adaptive("#D9DCCF", "#383838"))
                        .Bold()
                        .PaddingLeft(2)
                        .PaddingRight(1)
                        .Width(10);
  EXPECT_EQ(bar.RenderFor(kStTrueDark, "hello world"),
            "\x1b[1;38;2;255;255;255;48;2;56;56;56m  hello   \x1b[0m\n"
            "\x1b[1;38;2;255;255;255;48;2;56;56;56m  world   \x1b[0m");
  EXPECT_EQ(bar.RenderFor(kSt256Light, "hello world"),
            "\x1b[1;38;5;234;48;5;188m  hello   \x1b[0m\n"
            "\x1b[1;38;5;234;48;5;188m  world   \x1b[0m");
  EXPECT_EQ(bar.RenderFor(kStNoColor, "hello world"), "  hello   \n  world   ");
  // Layout must not depend on the colour profile: stripping the escapes from a coloured render
  // gives the plain one.
  EXPECT_EQ(StripAnsi(bar.RenderFor(kStTrueDark, "hello world")),
            bar.RenderFor(kStNoColor, "hello world"));
}

TEST(StyleTest, NoAttributesLeavesTextAlone) {
  // The explicit length keeps the bytes after the embedded zero byte, where construction from a
  // plain C string would stop.
  const std::string hostile = std::string("a\x1b[2J\0b\xff\n\x1b]52;c;eA==\a", 16);
  // Without attributes or layout, control sequences and invalid UTF-8 come back byte for byte;
  // Style does not filter its input.
  EXPECT_EQ(Style().RenderFor(kStTrueDark, hostile), hostile);
  EXPECT_EQ(Style().Render(""), "");
}

TEST(StyleTest, StyledFragmentsKeepTheirCodes) {
  const Style red = Style().Foreground(Color::Index(1));
  // The reset after "b" also ends the outer red, so red must be opened again before "c". The line
  // feed stays outside the colour: the first line is closed before it and the second opens afresh.
  EXPECT_EQ(red.RenderFor(kStTrueDark, "a\x1b[1mb\x1b[0mc\nd"),
            "\x1b[38;5;1ma\x1b[1mb\x1b[0m\x1b[38;5;1mc\x1b[0m\n\x1b[38;5;1md\x1b[0m");
}

TEST(StyleTest, WidthPadsEveryLineExactly) {
  const std::string texts[] = {
      "plain words that wrap around",
      "日本語のテキストを折り返す",
      "emoji \U0001F600\U0001F600\U0001F600 and \U0001F468\u200D\U0001F469\u200D\U0001F467 family",
      "combining e\u0301e\u0301e\u0301 marks a\u0301\u0302",
      "averyveryverylongwordwithoutanyspaceatallthatmustbreak",
  };
  for (const std::string& text : texts) {
    // Width 1 forces breaks inside every word, 2 just holds one wide character, and 80 keeps each
    // text on a single line.
    for (int width : {1, 2, 10, 80}) {
      const std::string out =
          Style().Background(Color::Index(4)).Width(width).RenderFor(kStTrueDark, text);
      std::string joined;
      for (const std::string& line : SplitLines(out)) {
        const int w = StringWidth(line);
        // Only a two-cell character alone on a one-cell line is wider.
        EXPECT_TRUE(w == width || (width == 1 && w == 2)) << text << " @" << width << ": " << line;
        joined += StripAnsi(line);
      }
      // Nothing lost: the non-blank text comes back in order.
      std::string a;
      std::string b;
      // Blanks are left out on both sides because wrapping drops some and padding adds others.
      // Going byte by byte is sound, as the space byte never occurs inside a multi-byte UTF-8
      // character.
      for (char c : joined) {
        if (c != ' ') a.push_back(c);
      }
      for (char c : text) {
        if (c != ' ') b.push_back(c);
      }
      EXPECT_EQ(a, b) << text << " @" << width;
    }
  }
}

// Widths below the padding still leave one content cell and finish.
TEST(StyleTest, NarrowWidthsUnderPaddingFinish) {
  const Style error = Style().Foreground(Color::Adaptive("#FF0000", "#FF6666")).PaddingLeft(2);
  for (int width = 0; width <= 10; ++width) {
    const std::string out = error.Width(width).RenderFor(kStNoColor, "✗ something failed badly");
    for (const std::string& line : SplitLines(out)) {
      // Two padding cells and at least one content cell make 3 the narrowest line, so width 1
      // gives 3 and width 5 gives 5. Width 0 means no width, so the line is compared with itself
      // and passes.
      EXPECT_EQ(StringWidth(line), width == 0 ? StringWidth(line) : std::max(width, 3)) << width;
      EXPECT_EQ(line.substr(0, 2), "  ");
    }
    std::string letters;
    // Narrow widths break words across lines, so blanks and line feeds are dropped to join the
    // letters again before searching.
    for (char c : StripAnsi(out)) {
      if (c != ' ' && c != '\n') letters.push_back(c);
    }
    EXPECT_NE(letters.find("somethingfailedbadly"), std::string::npos) << width;
  }
}

TEST(StyleTest, AlignmentPlacesText) {
  EXPECT_EQ(Style().Width(7).Align(1).RenderFor(kStNoColor, "ab"), "     ab");
  // The gap is 7 - 2 = 5 cells; half of it, 2.5, rounds up to 3 on the left, which leaves 2 on the
  // right.
  EXPECT_EQ(Style().Width(7).Align(0.5).RenderFor(kStNoColor, "ab"), "   ab  ");
  EXPECT_EQ(Style().Align(1).RenderFor(kStNoColor, "a\nabc"), "  a\nabc");
}

TEST(StyleTest, PaddingRowsTakeTheBackground) {
  const std::string out =
      Style().Background(Color::Index(2)).Padding(1, 1).RenderFor(kSt256Light, "x");
  // The blank rows are as wide as the text row (1 + 1 + 1 cells) and carry their own open and
  // reset.
  EXPECT_EQ(out, "\x1b[48;5;2m   \x1b[0m\n\x1b[48;5;2m x \x1b[0m\n\x1b[48;5;2m   \x1b[0m");
}

TEST(StyleTest, UnderlinedTextLeavesPaddingPlain) {
  // With no background to fill, the padding stays outside the sequence; otherwise the underline
  // would run beneath the blank cell.
  EXPECT_EQ(Style().Underline().PaddingLeft(1).RenderFor(kSt256Light, "x"), " \x1b[4mx\x1b[0m");
}

TEST(StyleTest, BordersDrawOnlyTheirEdges) {
  struct Case {
    BorderEdges edges;
    std::string want;
    int rows;
  };
  // Edges are listed top, right, bottom, left. Top and left alone give the corner ╭ but no ╮ or ╰,
  // and count as one border row.
  const Case cases[] = {
      {{true, true, true, true}, "╭──╮\n│ab│\n╰──╯", 2},
      {{true, false, false, true}, "╭──\n│ab", 1},
      {{false, true, true, false}, "ab│\n──╯", 1},
      {{true, false, true, false}, "──\nab\n──", 2},
      {{false, true, false, true}, "│ab│", 0},
  };
  for (const Case& c : cases) {
    const Style s = Style().Border(c.edges);
    EXPECT_EQ(s.RenderFor(kStNoColor, "ab"), c.want);
    EXPECT_EQ(s.BorderRows(), c.rows);
  }
  // The border colour follows the background; the width excludes the border.
  const Style framed = Style()
                           .Border({true, true, true, true})
                           .BorderForeground(Color::Adaptive("#000000", "#FFFFFF"))
                           .Width(4);
  const std::string out = framed.RenderFor(kStTrueDark, "ab");
  EXPECT_NE(out.find("\x1b[38;2;255;255;255m╭────╮\x1b[0m"), std::string::npos) << out;
  // 4 cells of content plus one for each side edge.
  for (const std::string& line : SplitLines(out)) EXPECT_EQ(StringWidth(line), 6);
}

}  // namespace
}  // namespace zedod::platform::termui
