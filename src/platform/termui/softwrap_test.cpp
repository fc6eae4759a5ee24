#include "platform/termui/softwrap.h"

#include <gtest/gtest.h>

#include <string>

namespace zedod::platform::termui {
namespace {

int Cells(std::u32string_view s) {
  int w = 0;
  for (char32_t r : s) w += TextCellWidth(r);
  return w;
}

TEST(SoftWrapTest, CountsDisplayLines) {
  struct Case {
    std::u32string line;
    int width;
    int lines;
  };
  const Case cases[] = {
      {U"", 10, 1},
      {U"hello", 10, 1},
      {U"abcde", 5, 2},  // exactly full: the cursor's cell takes a line
      {U"abcd", 5, 1},
      {U"abcdefgh", 5, 2},     // a long first word adds no empty line before it
      {U"abcdefghij", 5, 3},   // two full pieces, then the cursor's line
      {U"ab cdefg", 5, 3},     // the word moves down and fills its line
      {U"hello world", 5, 3},  // "hello " / "world" full / cursor
      {U"hello world", 11, 2},
      {U"hello world", 20, 1},
      {U"a b c d e f", 4, 3},
      {U"中文中文中", 5, 3},  // 4 + 4 + 2 cells
      {U"中文中文", 8, 2},
      {U"中文 中文", 6, 2},
      {U"e\u0301e\u0301e\u0301", 3, 2},  // marks take no cells
      {U"     ", 3, 2},
      {U"x\x1b[2J", 4, 2},  // ESC shows as ^[ (two cells)
      {U"abc", 0, 4},       // width below 1 counts as 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountWrapLines(c.line, c.width), c.lines)
        << std::string(c.line.begin(), c.line.end()) << " @" << c.width;
    const std::vector<size_t> starts = WrapLineStarts(c.line, c.width);
    ASSERT_EQ(static_cast<int>(starts.size()), c.lines);
    EXPECT_EQ(starts.front(), 0u);
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t end = i + 1 < starts.size() ? starts[i + 1] : c.line.size();
      ASSERT_LE(starts[i], end);
      // A display line holds at most `width` cells, trailing blanks aside.
      std::u32string_view seg = std::u32string_view(c.line).substr(starts[i], end - starts[i]);
      while (!seg.empty() && seg.back() == U' ') seg.remove_suffix(1);
      EXPECT_LE(Cells(seg), std::max(c.width, 1));
    }
  }
}

TEST(SoftWrapTest, HugeLinesStayLinear) {
  const std::u32string line(1 << 20, U'x');
  EXPECT_EQ(CountWrapLines(line, 80), (1 << 20) / 80 + 1 + ((1 << 20) % 80 == 0 ? 0 : 0));
  EXPECT_EQ(WrapLineStarts(line, 80).size(), static_cast<size_t>(CountWrapLines(line, 80)));
}

}  // namespace
}  // namespace zedod::platform::termui
