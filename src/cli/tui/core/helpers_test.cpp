// The scroll window and its hints, and the failed-tool phrases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/core/scroll.h"
#include "cli/tui/core/tool_error.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

// Runs the scroll window, its hint lines and the failed-tool phrases through tables of inputs and
// expected results. The row builder writes each row's index into its text, so the first visible
// row tells where a window began. Slice is checked together with the state it leaves behind,
// because the offset, viewport and total it writes back are the same three numbers ScrollHints
// takes.
std::vector<std::string> NumberedLines(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("l" + std::to_string(i));
  return out;
}

// With more lines than rows and a height above 1, one row goes to the hints, so 10 lines in 5 rows
// show 4. The last page then starts at 10 - 4 = 6, which is where offset 99 ends up; -7 ends up at
// 0.
TEST(ScrollStateTest, SliceKeepsARowForHintsAndClampsTheOffset) {
  struct Case {
    int count, height, offset;
    int want_first, want_visible, want_hint_rows, want_offset, want_viewport, want_total;
  };
  const std::vector<Case> cases = {
      {10, 5, 0, 0, 4, 1, 0, 4, 10},      // 4 visible, one row kept
      {10, 5, 3, 3, 4, 1, 3, 4, 10},
      {10, 5, 99, 6, 4, 1, 6, 4, 10},     // clamped to the last page
      {10, 5, -7, 0, 4, 1, 0, 4, 10},     // negative offset
      {10, 1, 4, 4, 1, 0, 4, 1, 10},      // height 1 keeps no row
      {10, 10, 5, 0, 10, 0, 0, 10, 10},   // all fit
      {3, 50, 2, 0, 3, 0, 0, 3, 3},
      {10, 0, 4, -1, 0, 0, 0, 0, 0},      // nothing visible, record reset
      {10, -3, 4, -1, 0, 0, 0, 0, 0},
      {0, 5, 4, -1, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.height) + " from " +
                 std::to_string(c.offset));
    ScrollState s;
    s.offset = c.offset;
    auto lines = NumberedLines(c.count);
    auto w = s.Slice(lines, c.height);
    ASSERT_EQ(static_cast<int>(w.lines.size()), c.want_visible);
    // A wanted first line of -1 stands for an empty window, where front() on the empty vector
    // would be undefined.
    if (c.want_visible > 0) {
      EXPECT_EQ(w.lines.front(), "l" + std::to_string(c.want_first));
    }
    EXPECT_EQ(w.hint_rows, c.want_hint_rows);
    EXPECT_EQ(s.offset, c.want_offset);
    EXPECT_EQ(s.viewport, c.want_viewport);
    EXPECT_EQ(s.total, c.want_total);
  }
}

// Above is the offset, below is what remains after the window: 10 - 3 - 4 = 3. In the last case
// offset plus viewport exceeds the int range, so the hint must not rest on that sum held in an
// int.
TEST(ScrollStateTest, HintsNameWhatIsHiddenOnEachSide) {
  struct Case {
    int offset, viewport, total;
    std::string above, below;
  };
  const std::vector<Case> cases = {
      {0, 4, 10, "", "  ↓ 6 more below"},
      {3, 4, 10, "  ↑ 3 more above", "  ↓ 3 more below"},
      {6, 4, 10, "  ↑ 6 more above", ""},
      {0, 10, 10, "", ""},
      {2147483647, 1, 2147483647, "  ↑ 2147483647 more above", ""},  // no overflow
  };
  for (const auto& c : cases) {
    auto [above, below] = ScrollHints(c.offset, c.viewport, c.total);
    EXPECT_EQ(platform::termui::StripAnsi(above), c.above);
    EXPECT_EQ(platform::termui::StripAnsi(below), c.below);
  }
}

TEST(ToolErrorTest, SummarizesFileToolFailures) {
  struct Case {
    std::string tool, error, want;
  };
  // An Edit error that fits two phrases gets the one about old_string. Bash has no phrases of its
  // own and gets its text back minus the wrapper. The string with a NUL passes its length, 8,
  // because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"Read", "open x: No such file or directory", "File not found"},
      {"Read", "<tool_use_error>File does not exist.</tool_use_error>", "File not found"},
      {"Read", "read /tmp: Is a directory", "Path is a directory, use Glob instead"},
      {"Read", "boom", "Error reading file"},
      {"Edit", "old_string not found in file; no such file", "old_string not found in file"},
      {"Edit", "File has been modified since last read", "Error editing file"},  // case matters
      {"Edit", "file has been modified since last read, read it again",
       "File modified since last read — re-read it"},
      {"Edit", "The system cannot find the path specified", "File not found"},
      {"Edit", "", "Error editing file"},
      {"Write", "file has been modified since last read", "File modified since last read — re-read it"},
      {"Write", "EISDIR: IS A DIRECTORY", "Path is a directory, not a file"},
      {"Write", "open: Permission denied", "Permission denied"},
      {"Write", "Access is denied.", "Permission denied"},
      {"Write", "no such file", "Error writing file"},
      {"Bash", "<tool_use_error>exit 1\nstderr</tool_use_error>", "exit 1\nstderr"},
      {"Bash", "<tool_use_error>unclosed", "<tool_use_error>unclosed"},
      {"Bash", std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"read", "no such file", "no such file"},  // tool names are exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + ": " + c.error);
    EXPECT_EQ(SummarizeToolError(c.tool, c.error), c.want);
  }
}

// The first closing tag ends the text, so the b after it is dropped. A leading space leaves the
// input as it was.
TEST(ToolErrorTest, StripsOnlyALeadingWrappedTag) {
  EXPECT_EQ(StripToolUseErrorTag("<tool_use_error>a</tool_use_error>b</tool_use_error>"), "a");
  EXPECT_EQ(StripToolUseErrorTag("<tool_use_error></tool_use_error>"), "");
  EXPECT_EQ(StripToolUseErrorTag(" <tool_use_error>a</tool_use_error>"),
            " <tool_use_error>a</tool_use_error>");
  EXPECT_EQ(StripToolUseErrorTag("x</tool_use_error>"), "x</tool_use_error>");
}

}  // namespace
}  // namespace zedod::cli::tui::core
