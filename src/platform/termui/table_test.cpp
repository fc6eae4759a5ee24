/*
 * Checks the drawn table through RenderTable, which reads the terminal from global state, so the
 * fixture forces a known one before each test. Golden text covers a small table; the others check
 * that each line has the expected cell width and that wrapped or surplus cells are handled as
 * intended.
 */
#include "platform/termui/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/termui/termquery.h"
#include "platform/termui/text.h"

namespace zedod::platform::termui {
namespace {

class TableTest : public ::testing::Test {
 protected:
  // No colours by default, so expected strings hold no escapes. A test that needs colours forces
  // its own terminal, and the next SetUp undoes that.
  void SetUp() override { ForceTerminalInfo({true, ColorProfile::kNone}); }
};

TEST_F(TableTest, GoldenFrameHeaderAndRowLines) {
  TableOptions opt;
  // 17 less 3 bars leaves 14 cells. Both columns are naturally 4 + 2 = 6 wide, and the 2 spare
  // cells make each 7.
  opt.width = 17;
  opt.aligns = {0, 1};
  EXPECT_EQ(RenderTable({"Name", "Size"}, {{"a", "1"}, {"bb", "22"}}, opt),
            "┌───────┬───────┐\n"
            "│ Name  │  Size │\n"
            "├───────┼───────┤\n"
            "│ a     │     1 │\n"
            "├───────┼───────┤\n"
            "│ bb    │    22 │\n"
            "└───────┴───────┘");
}

TEST_F(TableTest, CjkCellsFillTheExactWidth) {
  const std::vector<std::string> headers = {"名前", "説明", "emoji"};
  const std::vector<std::vector<std::string>> rows = {
      {"日本語のテキスト", "とても長い説明文がここに入ります", "\U0001F600\U0001F44D\U0001F3FD"},
      {"中文", "混合 mixed 文本 text", "e\u0301\u0302"},
      {"", "", ""},
  };
  // At 12 the frame leaves 8 cells, fewer than the 9 that three padded columns need, so padding is
  // dropped; at 17 it leaves 14 and padding stays.
  for (int width : {12, 17, 40, 80}) {
    TableOptions opt;
    opt.width = width;
    const std::string out = RenderTable(headers, rows, opt);
    for (const std::string& line : SplitLines(out)) {
      EXPECT_EQ(StringWidth(line), width) << width << ": " << line;
    }
  }
}

TEST_F(TableTest, WrapsNarrowColumnsAndKeepsAllText) {
  TableOptions opt;
  opt.width = 20;
  const std::string out = RenderTable({"k", "v"}, {{"key", "a long value that wraps"}}, opt);
  const std::vector<std::string> lines = SplitLines(out);
  // Five lines would be a table without wrapping. Here the second column shrinks from 25 to 12
  // cells, 10 of them content, and its text takes three lines.
  EXPECT_GT(lines.size(), 5u);
  std::string text;
  for (const std::string& l : lines) text += l;
  for (const char* word : {"a", "long", "value", "that", "wraps"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

TEST_F(TableTest, RaggedRowsAndBoldHeader) {
  ForceTerminalInfo({true, ColorProfile::kTrueColor});
  TableOptions opt;
  opt.width = 30;
  const std::string out = RenderTable({"a", "b", "c"}, {{"1"}, {"1", "2", "3", "4", "5"}}, opt);
  const std::vector<std::string> lines = SplitLines(out);
  // Top, header, rule, row, rule, row, bottom; index 5 is the second body row, whose fourth and
  // fifth cells must be gone.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[1].find("\x1b[1ma\x1b[0m"), std::string::npos) << lines[1];
  EXPECT_EQ(StripAnsi(lines[5]).find('4'), std::string::npos);
  EXPECT_NE(lines[0].find("\x1b[38;2;136;136;136m┌"), std::string::npos) << lines[0];
  for (const std::string& l : lines) EXPECT_EQ(StringWidth(l), 30);
}

TEST_F(TableTest, ManyColumnsInLittleRoom) {
  std::vector<std::string> headers(40, "header");
  std::vector<std::vector<std::string>> rows(40, std::vector<std::string>(40, "cell text"));
  TableOptions opt;
  opt.width = 200;
  for (const std::string& l : SplitLines(RenderTable(headers, rows, opt))) {
    EXPECT_EQ(StringWidth(l), 200);
  }
  // Too narrow for one cell per column: as narrow as it can be, no crash.
  opt.width = 10;
  for (const std::string& l : SplitLines(RenderTable(headers, rows, opt))) {
    // One cell for each of the 40 columns plus 41 bars.
    EXPECT_EQ(StringWidth(l), 81);
  }
  EXPECT_EQ(RenderTable({}, {}, opt), "");
}

}  // namespace
}  // namespace zedod::platform::termui
