#include "cli/tui/textwidth/textwidth.h"

#include <gtest/gtest.h>

#include "platform/termui/text.h"

namespace zedod::cli::tui::textwidth {
namespace {

using platform::termui::StringWidth;

// Every width from 0 to 10 for plain, wide, emoji and hostile texts.
TEST(TextWidthTest, TruncateAtEveryWidth) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // index = width 0..10
  };
  const std::vector<Case> cases = {
      {"hello world",
       {"", "h", "he", "hel", "h...", "he...", "hel...", "hell...", "hello...", "hello ...",
        "hello w..."}},
      {"日本語です",  // five two-cell characters, 10 cells
       {"", "", "日", "日", "...", "日...", "日...", "日本...", "日本...", "日本語...",
        "日本語です"}},
      {"a😀b", {"", "a", "a", "a😀", "a😀b", "a😀b", "a😀b", "a😀b", "a😀b", "a😀b", "a😀b"}},
      {"", {"", "", "", "", "", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    for (int w = 0; w <= 10; ++w) {
      const std::string got = Truncate(c.text, w);
      EXPECT_EQ(got, c.want[static_cast<size_t>(w)]) << c.text << " at " << w;
      EXPECT_LE(StringWidth(got), std::max(w, 0)) << c.text << " at " << w;
    }
  }
  EXPECT_EQ(Truncate("hello", -3), "");
}

TEST(TextWidthTest, TruncateNeverSplitsACharacterAndKeepsInvalidBytesWhole) {
  // Four two-cell characters at 7 cells: two of them and the dots.
  EXPECT_EQ(Truncate("漢字漢字", 7), "漢字...");
  // A flag and a family emoji are one character each.
  EXPECT_EQ(Truncate("🇯🇵👨‍👩‍👧xyz", 6), "🇯🇵...");
  // Invalid UTF-8 and a NUL byte count as characters; nothing is cut inside.
  const std::string hostile = std::string("ab\xff\xfe") + '\0' + "cdefgh";
  const std::string got = Truncate(hostile, 6);
  EXPECT_TRUE(got.ends_with("...")) << got;
  EXPECT_TRUE(hostile.starts_with(got.substr(0, got.size() - 3)));
}

TEST(TextWidthTest, WrapIndentLinesTable) {
  const std::string fifty(50, 'x');
  struct Case {
    std::string text;
    int width;
    int indent;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {fifty, 30, 4, {std::string(26, 'x'), "    " + std::string(24, 'x')}},
      // The limit never falls below 20 columns.
      {std::string(25, 'y'), 10, 4, {std::string(20, 'y'), "    yyyyy"}},
      {"a\n\nb", 40, 2, {"a", "  ", "  b"}},
      {"", 10, 2, {""}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(WrapIndentLines(cases[i].text, cases[i].width, cases[i].indent), cases[i].want) << i;
  }
  // Wide characters break at the limit without splitting: a limit of 21
  // cells holds ten of them.
  std::string wide;
  for (int i = 0; i < 11; ++i) wide += "字";
  const auto lines = WrapIndentLines(wide, 21, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(StringWidth(lines[0]), 20);
  EXPECT_EQ(lines[1], "字");
  for (int w = 0; w <= 10; ++w) {
    for (const auto& l : WrapIndentLines(std::string(45, 'z'), w, 0)) EXPECT_LE(l.size(), 20u);
  }
}

// Without the floor: pieces as narrow as asked, a wide character whole.
TEST(TextWidthTest, CutIndentLinesHasNoFloor) {
  const struct {
    std::string text;
    int cells;
    std::vector<std::string> want;
  } cases[] = {
      {"abcdefg", 3, {"abc", "  def", "  g"}},
      {"ab\ncd", 1, {"a", "  b", "  c", "  d"}},
      {"字字a", 1, {"字", "  字", "  a"}},
      {"abc", 0, {"a", "  b", "  c"}},
      {std::string(25, 'y'), 20, {std::string(20, 'y'), "  yyyyy"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CutIndentLines(c.text, c.cells, 2), c.want) << c.text;
}

// A megabyte on one line wraps in linear time, and characters of several
// bytes or with combining marks are never split across lines.
TEST(TextWidthTest, WrapOfOneLongLineIsLinearAndWhole) {
  const auto wide = WrapIndentLines(std::string(1 << 20, 'w'), 80, 0);
  ASSERT_EQ(wide.size(), ((1u << 20) + 79) / 80);
  EXPECT_EQ(wide.back().size(), (1u << 20) % 80);
  std::string marked;
  for (int i = 0; i < 400; ++i) marked += i % 3 == 0 ? "e\u0301" : (i % 3 == 1 ? "字" : "a");
  const auto lines = WrapIndentLines(marked, 30, 0);
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(StringWidth(l), 30);
    EXPECT_FALSE(l.starts_with("\u0301")) << l;
    joined += l;
  }
  EXPECT_EQ(joined, marked);
}

TEST(TextWidthTest, WrapIndentJoinsAndKeepsFittingText) {
  EXPECT_EQ(WrapIndent("fits here", 40, 4), "fits here");
  EXPECT_EQ(WrapIndent(std::string(30, 'q'), 24, 2),
            std::string(22, 'q') + "\n  " + std::string(8, 'q'));
}

}  // namespace
}  // namespace zedod::cli::tui::textwidth
