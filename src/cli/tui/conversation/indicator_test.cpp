/*
 * Checks the indicator and progress bar under forced terminal looks, so results do not depend on
 * the terminal running the tests. With no colours the whole line is compared; with 24-bit colour
 * the escapes are pulled out per character; with the 256-colour profile the expected runs are
 * built from the same styles. Frame numbers are picked so that the band's centre can be worked out
 * by hand.
 */
#include "cli/tui/conversation/indicator.h"

#include <gtest/gtest.h>

#include "cli/tui/conversation/test_support.h"
#include "platform/termui/style.h"

namespace zedod::cli::tui::conversation {
namespace {

namespace termui = platform::termui;
using std::chrono::steady_clock;
using testing::ForcedLook;

constexpr std::string_view kDarkPeak = "\x1b[38;2;243;156;18m";
constexpr std::string_view kDarkBase = "\x1b[38;2;176;117;16m";

// The 24-bit escape in front of each label character (after the spinner's).
std::vector<std::string> CharColours(const std::string& line) {
  std::vector<std::string> out;
  // The spinner glyphs start with the bytes e2 a0; searching from the first blank after the glyph
  // leaves out the spinner's own colour.
  const size_t label = line.find(' ', line.find("\xe2\xa0"));
  for (size_t at = line.find("\x1b[38;2;", label); at != std::string::npos;
       at = line.find("\x1b[38;2;", at + 1)) {
    out.push_back(line.substr(at, line.find('m', at) - at + 1));
  }
  return out;
}

TEST(IndicatorTest, PlainFormGlyphDetailAndElapsed) {
  ForcedLook look(termui::ColorProfile::kNone);
  const steady_clock::time_point unset{};
  const struct {
    int frame;
    std::string_view label, detail, want;
  } cases[] = {
      {0, "Working", "", "  ⠋ Working"},
      {10, "Working", "", "  ⠋ Working"},
      {3, "", "", "  ⠸ "},
      {9, "", "reading", "  ⠏   reading"},
      {1, "Lab\x1b[2J", "d\x07", "  ⠙ Lab^[[2J  d^G"},
  };
  // Frame 10 repeats the glyph of frame 0. With an empty label, the blank after the spinner and
  // the two before the detail make three.
  for (const auto& c : cases) {
    EXPECT_EQ(RenderRunningIndicator(c.frame, c.label, c.detail, unset), c.want) << c.frame;
  }
  EXPECT_EQ(
      RenderRunningIndicator(0, "x", "", steady_clock::now() - std::chrono::milliseconds(300)),
      "  ⠋ x · 0s");
  // Elapsed time is cut to whole seconds and not split into minutes. The spare half second keeps a
  // short delay in the test from reaching 76.
  EXPECT_EQ(
      RenderRunningIndicator(0, "x", "", steady_clock::now() - std::chrono::milliseconds(75500)),
      "  ⠋ x · 75s");
}

TEST(IndicatorTest, TrueColourSweep) {
  ForcedLook look(termui::ColorProfile::kTrueColor, true);
  const std::string label(20, 'a');
  // Frame 10: centre 5, half-width 4.
  auto c10 = CharColours(RenderRunningIndicator(10, label, "", {}));
  ASSERT_EQ(c10.size(), 20u);
  EXPECT_EQ(c10[5], kDarkPeak);
  // Positions 1 and 9 are exactly 4 from the centre, where the intensity reaches 0; position 19 is
  // 6 away around the ring.
  for (int i : {0, 1, 9, 10, 19}) EXPECT_EQ(c10[static_cast<size_t>(i)], kDarkBase) << i;
  EXPECT_NE(c10[4], kDarkBase);
  EXPECT_EQ(c10[4], c10[6]);
  // Frame 0 and 40 put the band at the start; it wraps to the end.
  auto c0 = CharColours(RenderRunningIndicator(0, label, "", {}));
  EXPECT_EQ(c0, CharColours(RenderRunningIndicator(40, label, "", {})));
  EXPECT_EQ(c0[0], kDarkPeak);
  // Both are one step from centre 0, position 19 by way of the wrap.
  EXPECT_EQ(c0[1], c0[19]);
  // Frame 39, ten characters: centre 9.75; position 0 (0.25 away) is brighter than 9.
  EXPECT_GT(SweepIntensity(0, 9.75, 4, 10), SweepIntensity(9, 9.75, 4, 10));
  auto c39 = CharColours(RenderRunningIndicator(39, std::string(10, 'b'), "", {}));
  // Distance 0.25 over 4 gives intensity 0.9888, so red is 176 + 67 * 0.9888 = 242.2, cut to 242.
  // Position 9 is 0.75 away, with intensity 0.9077 and red 236.
  EXPECT_EQ(c39[0], "\x1b[38;2;242;155;17m");
  EXPECT_EQ(c39[9], "\x1b[38;2;236;152;17m");
  // The exact sequence per character, and the light palette.
  EXPECT_NE(RenderRunningIndicator(0, "ab", "", {}).find(std::string(kDarkPeak) + "a\x1b[0m"),
            std::string::npos);
  ForcedLook light(termui::ColorProfile::kTrueColor, false);
  EXPECT_EQ(CharColours(RenderRunningIndicator(10, label, "", {}))[5], "\x1b[38;2;160;80;16m");
}

TEST(IndicatorTest, PaletteSweepHighlightsRuns) {
  ForcedLook look(termui::ColorProfile::kAnsi256, true);
  // Five characters, threshold 1: at frame 8 the centre is 1, so 0..2 shine.
  const std::string five = RenderRunningIndicator(8, "abcde", "", {});
  const std::string peak = termui::Style().Foreground(termui::Color::Hex("#f39c12")).Render("abc");
  const std::string base = termui::Style().Foreground(termui::Color::Hex("#b07510")).Render("de");
  // The two runs must touch, which shows that neighbours of one style share a single styled piece.
  EXPECT_NE(five.find(peak + base), std::string::npos) << five;
  // Four characters, threshold 0: a centre between positions lights nothing.
  const std::string four = RenderRunningIndicator(5, "abcd", "", {});  // centre 0.5
  EXPECT_NE(four.find(termui::Style().Foreground(termui::Color::Hex("#b07510")).Render("abcd")),
            std::string::npos);
  // A zero half-width gives full strength; a distance of 3 beyond a half-width of 2 is clamped to
  // 0.
  EXPECT_EQ(SweepIntensity(3, 3, 0, 5), 1);
  EXPECT_EQ(SweepIntensity(0, 3, 2, 10), 0);
}

TEST(IndicatorTest, PaletteSweepAtFrames0_10_39) {
  for (bool dark : {true, false}) {
    ForcedLook look(termui::ColorProfile::kAnsi256, dark);
    const termui::Style peak =
        termui::Style().Foreground(termui::Color::Hex(dark ? "#f39c12" : "#a05010"));
    const termui::Style base =
        termui::Style().Foreground(termui::Color::Hex(dark ? "#b07510" : "#c8a070"));
    // Ten characters, threshold 1; the band wraps around the ring.
    const struct {
      int frame;
      // The centres are 0, 2.5 and 9.75. At 2.5 only positions 2 and 3 lie within 1; at 9.75
      // position 9 is 0.75 away and position 0 is 0.25.
      std::string_view runs;  // P: peak, B: base, per character
    } cases[] = {{0, "PPBBBBBBBP"}, {10, "BBPPBBBBBB"}, {39, "PBBBBBBBBP"}};
    const std::string label = "abcdefghij";
    for (const auto& c : cases) {
      std::string want;
      for (size_t i = 0; i < label.size();) {
        // Each stretch of equal letters becomes one styled piece; a band that wraps gives separate
        // pieces at the start and the end.
        size_t j = i;
        while (j < label.size() && c.runs[j] == c.runs[i]) ++j;
        want += (c.runs[i] == 'P' ? peak : base).Render(label.substr(i, j - i));
        i = j;
      }
      const std::string got = RenderRunningIndicator(c.frame, label, "", {});
      // With no detail and no start time the label ends the line, so the spinner in front need not
      // be matched.
      EXPECT_TRUE(got.ends_with(want)) << c.frame << " " << dark;
      EXPECT_EQ(got.find("38;2;"), std::string::npos);  // no 24-bit colour here
    }
  }
}

TEST(IndicatorTest, ProgressBar) {
  ForcedLook look(termui::ColorProfile::kTrueColor, true);
  EXPECT_EQ(RenderProgressBar(0, 0), "  ");
  const std::string three = RenderProgressBar(3, 0);
  EXPECT_EQ(termui::StripAnsi(three), "  ━━━");
  EXPECT_NE(three.find("38;2;243;156;18"), std::string::npos);
  EXPECT_EQ(termui::StripAnsi(RenderProgressBar(2, 4)), "  ━━━━━━");
  // Negative counts draw nothing and leave just the indent.
  EXPECT_EQ(RenderProgressBar(-3, -1), "  ");
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
