/*
 * Exercises the table code from the bottom up: cells of one line, the delimiter line, a whole
 * table, the swap for placeholders and back, and finally the drawn box. Drawing tests first force
 * a terminal look, because the expected boxes are literal text and colour would add escape
 * sequences. The cell cache is shared by the whole process, so the streaming check compares its
 * size with one read just before instead of assuming an empty cache.
 */
#include "cli/tui/conversation/tables.h"

#include <gtest/gtest.h>

#include "cli/tui/conversation/test_support.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {
namespace {

namespace termui = platform::termui;
using testing::ForcedLook;
using testing::PlainLines;

// The views point into `s`, so the text must outlive them; the callers here pass string literals.
std::vector<std::string_view> LinesOf(std::string_view s) {
  std::vector<std::string_view> out;
  termui::AppendLines(s, out);
  return out;
}

TEST(TableParseTest, SplitCells) {
  // The outer bars only frame a row, so "||" holds one empty cell and "| | |" two. A backslash is
  // consumed only in front of a bar; elsewhere, even at the end of the line, it stays.
  const struct {
    std::string_view line;
    std::vector<std::string> cells;
  } cases[] = {
      {"| a | b |", {"a", "b"}},
      {"a | b", {"a", "b"}},
      {"  |x|  ", {"x"}},
      {"a \\| b | c", {"a | b", "c"}},
      {"a\\b | c\\", {"a\\b", "c\\"}},
      {"", {""}},
      {"||", {""}},
      {"| | |", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCells(c.line), c.cells) << c.line;
}

TEST(TableParseTest, ParseAligns) {
  EXPECT_EQ(ParseAligns("|:-:|--:|:--|---|"), (std::vector<double>{0.5, 1, 0, 0}));
  EXPECT_EQ(ParseAligns(" :---: "), (std::vector<double>{0.5}));
  // One bad cell rejects the whole line: "|---|--|x|" fails for its last cell alone. A cell needs
  // at least one dash, and spaces may surround the dashes but not part them.
  for (std::string_view bad : {"|:|", "|::|", "|-x-|", "| a |", "|---|--|x|", "", "|- -|"}) {
    EXPECT_FALSE(ParseAligns(bad).has_value()) << bad;
  }
}

TEST(TableParseTest, ParseTableAt) {
  // Header and delimiter alone, or followed by a line without a bar: no table.
  EXPECT_FALSE(ParseTableAt(LinesOf("|a|b|\n|-|-|"), 0));
  EXPECT_FALSE(ParseTableAt(LinesOf("|a|b|\n|-|-|\nplain"), 0));
  // Three headers over two delimiter cells.
  EXPECT_FALSE(ParseTableAt(LinesOf("|a|b|c|\n|-|-|\n|1|2|3|"), 0));
  // Starting at index 1, the table spans header, delimiter and two rows, hence 4 lines; "after"
  // has no bar and ends it. Rows are fitted to the three headers: the short one is padded with
  // empty cells, the long one loses "4" and "5".
  auto t = ParseTableAt(LinesOf("x\n|a|b|c|\n|-|-|-|\n|1|\n|1|2|3|4|5|\nafter"), 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->second, 4u);
  EXPECT_EQ(t->first.rows[0], (std::vector<std::string>{"1", "", ""}));
  EXPECT_EQ(t->first.rows[1], (std::vector<std::string>{"1", "2", "3"}));
}

TEST(TableProtectTest, PlaceholdersFencesAndRestore) {
  ForcedLook look(termui::ColorProfile::kNone);
  const std::string table = "| a | b |\n|---|--:|\n| 1 | 2 |";
  {
    TableProtector p;
    EXPECT_EQ(p.Protect("no tables here"), "no tables here");
    EXPECT_EQ(p.Protect("a | b\nc"), "a | b\nc");  // no "-": not even split
  }
  {
    TableProtector p;
    const std::string in = "intro\n" + table + "\nmiddle\n" + table + "\nend";
    // The blank lines make each placeholder a paragraph of its own; without them Markdown would
    // join it to "intro" or "middle". The number in it is the table's index in Tables().
    EXPECT_EQ(p.Protect(in), "intro\n\nZTBLPHP0PZTBLPH\n\nmiddle\n\nZTBLPHP1PZTBLPH\n\nend");
    EXPECT_EQ(p.Tables().size(), 2u);
  }
  // The last two fences are never closed: one has no closing line, the other opens with four
  // tildes, which three backticks cannot end. Such a fence runs to the end of the text, as it does
  // while a reply is still streaming.
  for (const std::string& fenced : {"```\n" + table + "\n```", "~~~\n" + table + "\n~~~",
                                    "```\n" + table, "~~~~\n" + table + "\n```\n"}) {
    TableProtector p;
    EXPECT_EQ(p.Protect(fenced), fenced);
    EXPECT_TRUE(p.Tables().empty());
  }
  TableProtector p;
  p.Protect(table);
  // The renderer may indent or colour the placeholder; the whole line goes.
  const std::string restored =
      p.Restore("before\n    \x1b[1mZTBLPHP0PZTBLPH\x1b[0m  \nZTBLPHP7PZTBLPH\nafter", 40);
  const auto lines = PlainLines(restored);
  // Eight lines: "before", five for a box with one row (border, header, rule, row, border), the
  // unknown placeholder and "after".
  ASSERT_EQ(lines.size(), 2u + 5u + 1u);
  EXPECT_EQ(lines[0], "before");
  EXPECT_TRUE(lines[1].starts_with("  ┌")) << lines[1];
  EXPECT_EQ(lines[6], "ZTBLPHP7PZTBLPH");  // an unknown number stays visible
  EXPECT_EQ(lines[7], "after");
  // Twenty nines do not fit in 64 bits. The line must stay as it is instead of wrapping round to
  // the index of some table.
  EXPECT_EQ(p.Restore("ZTBLPHP99999999999999999999PZTBLPH", 40),
            "ZTBLPHP99999999999999999999PZTBLPH");
}

TEST(TableRenderTest, GoldenAtWidth23) {
  ForcedLook look(termui::ColorProfile::kNone);
  // Width 23 gives a box of 17 columns; three borders leave 14, so 7 per column including a space
  // on either side. The second space before "a" comes from the code style's own padding.
  EXPECT_EQ(RenderTable({"Name", "**Size**"}, {0, 1}, {{"`a`", "1"}, {"bb", "22"}}, 23),
            "  ┌───────┬───────┐\n"
            "  │ Name  │  Size │\n"
            "  ├───────┼───────┤\n"
            "  │  a    │     1 │\n"
            "  ├───────┼───────┤\n"
            "  │ bb    │    22 │\n"
            "  └───────┴───────┘");
}

TEST(TableRenderTest, FitsEveryWidthWithWideCellsAndRaggedRows) {
  const std::vector<std::string> headers = {"名前", "説明", "emoji"};
  const std::vector<std::vector<std::string>> rows = {
      {"日本語のテキスト", "とても長い説明文がここに入ります", "\U0001F600\U0001F44D\U0001F3FD"},
      {"中文", "", ""},
      {"x", "混合 mixed 文本 text", ""},
  };
  for (auto profile : {termui::ColorProfile::kNone, termui::ColorProfile::kAnsi256,
                       termui::ColorProfile::kTrueColor}) {
    for (bool dark : {true, false}) {
      ForcedLook look(profile, dark);
      for (int width : {1, 5, 12, 40, 80}) {
        const std::string drawn = RenderTable(headers, {0, 0.5, 1}, rows, width);
        // Width 40 gives 34 columns, 36 with the indent. Widths 1, 5 and 12 fall to the floor of
        // 10, which four borders and six padding spaces already use up, so only the indent is
        // checked there.
        const int want = std::max(width - 6, 10);
        for (const std::string& line : PlainLines(drawn)) {
          EXPECT_TRUE(line.starts_with("  ")) << line;
          // Never narrower than asked; at 10 three columns cannot fit.
          if (width >= 40) {
            EXPECT_EQ(termui::StringWidth(line), want + 2) << width << line;
          }
        }
        if (profile == termui::ColorProfile::kNone) {
          EXPECT_EQ(drawn.find('\x1b'), std::string::npos);
        } else {
          EXPECT_NE(drawn.find("\x1b[1"), std::string::npos);  // bold header
        }
      }
    }
  }
  ForcedLook look(termui::ColorProfile::kNone);
  for (const std::string& line : PlainLines(RenderTable({"a", "b"}, {0, 0}, {{"1", "2"}}, 12))) {
    EXPECT_EQ(termui::StringWidth(line), 12) << line;  // 10 wide plus the indent
  }
}

TEST(TableRenderTest, HostileCellsShowInCaretForm) {
  ForcedLook look(termui::ColorProfile::kTrueColor);
  const std::string cell = termui::Sanitize("x\x1b[2J\x1b]52;c;aGk=\x07\r\xff");
  // The cell is already in caret form when it reaches the table. The test makes sure that drawing
  // brings no raw control back; StripAnsi below removes the colours the table adds itself.
  const std::string drawn = RenderTable({"h"}, {0}, {{cell}}, 80);
  EXPECT_EQ(drawn.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(drawn.find("\x1b]"), std::string::npos);
  EXPECT_EQ(drawn.find('\x07'), std::string::npos);
  EXPECT_EQ(drawn.find('\r'), std::string::npos);
  EXPECT_NE(termui::StripAnsi(drawn).find("x^[[2J^[]52;c;aGk=^G^M\uFFFD"), std::string::npos);
}

TEST(TableCellCacheTest, BoundedAndNotFilledByAStreamingRow) {
  ForcedLook look(termui::ColorProfile::kNone);
  // A table whose last row is still streaming: every prefix of its cell is
  // rendered, none kept.
  const std::string head = "| k | v |\n|---|---|\n| done | row |\n| streaming ";
  // Caches the finished cells beforehand, so that `before` counts them and the loop cannot mistake
  // them for growth.
  RenderCell("done");
  RenderCell("row");
  RenderCell("k");
  RenderCell("v");
  const size_t before = CellCacheSize();
  std::string growing;
  for (int i = 0; i < 300; ++i) {
    growing += static_cast<char>('a' + i % 26);
    TableProtector p;
    // No line feed follows the last row, so it counts as open; the number makes its cell differ at
    // each step.
    const std::string protectedText = p.Protect(head + growing + "-" + std::to_string(i));
    const std::string out = p.Restore(protectedText, 60);
    ASSERT_NE(out.find("┌"), std::string::npos);
  }
  EXPECT_EQ(CellCacheSize(), before);
  // Once the row is ended by a line feed it is final and cached.
  TableProtector p;
  p.Restore(p.Protect(head + "end | only-here-once |\n"), 60);
  // Two new cells, "streaming end" and "only-here-once". The minimum covers a cache that is
  // already full, where an insertion evicts an entry and the size stays put.
  EXPECT_EQ(CellCacheSize(), std::min(before + 2, kCellCacheCapacity));
  // The cache never holds more than its bound.
  for (size_t i = 0; i < kCellCacheCapacity + 500; ++i) RenderCell("cell " + std::to_string(i));
  EXPECT_EQ(CellCacheSize(), kCellCacheCapacity);
  EXPECT_EQ(RenderCell("**bold** and `code`\n"), "bold and  code ");  // the code style pads
  EXPECT_EQ(RenderCell("  "), "");
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
