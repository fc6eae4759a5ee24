// Blocks drawn into a screen emulator: what the terminal really shows.
#include <gtest/gtest.h>

#include "cli/tui/conversation/background.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/test_support.h"
#include "platform/termui/markdown.h"
#include "testkit/virtual_terminal.h"

namespace zedod::cli::tui::conversation {
namespace {

namespace termui = platform::termui;
using testing::ForcedLook;

// Feeds a rendering line by line, as the view prints it.
void Show(testkit::VirtualTerminal& vt, std::string_view rendered) {
  std::string bytes;
  for (char c : rendered) {
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  vt.Feed(bytes + "\r\n");
}

TEST(VtRenderTest, HostileTextStaysTextAndTheLayoutHolds) {
  ForcedLook look(termui::ColorProfile::kTrueColor, true);
  const termui::MarkdownRenderer md(termui::UiMarkdownStyle(), 60);
  const RenderContext ctx{60, &md};
  testkit::VirtualTerminal vt(40, 60);
  vt.Feed("\x1b]0;before\x07");

  UserInputMessage prompt("list files\x1b]0;pwned\x07");
  Show(vt, prompt.Render(ctx));
  AssistantMessage reply("");
  reply.Append("Here:\n\n| file | size |\n|---|--:|\n| a\x1b[2J | 1 |\n| 文件 | 22 |\n\n");
  reply.Append("see https://example.com/" + std::string(70, 'p') + " done\n");
  reply.Seal();
  const std::string drawn = reply.Render(ctx);
  // Wider than the screen, the URL still leaves the block in one piece.
  EXPECT_NE(termui::StripAnsi(drawn).find("https://example.com/" + std::string(70, 'p') + " done"),
            std::string::npos);
  Show(vt, drawn);
  BashLocalMessage shell("cat bin", "\x1b[H\x1b[2Jwiped?\x1b[31mred\n");
  shell.SetDone();
  Show(vt, shell.Render(ctx));
  ThinkingMessage thinking("pondering");
  Show(vt, thinking.Render(ctx));

  EXPECT_EQ(vt.title(), "before");
  const std::string screen = vt.ScreenText();
  EXPECT_NE(screen.find("list files^[]0;pwned^G"), std::string::npos) << screen;
  EXPECT_NE(screen.find("a^[[2J"), std::string::npos) << screen;
  EXPECT_NE(screen.find("└ ^[[H^[[2Jwiped?^[[31mred"), std::string::npos) << screen;
  // The table is boxed to 54 columns.
  bool table = false;
  for (const std::string& row : vt.AllLines()) {
    table = table || (row.starts_with("  ┌") && termui::StringWidth(row) == 56);
  }
  EXPECT_TRUE(table) << screen;
  // The prompt is a bar across the width; the reasoning is italic.
  const auto lines = vt.ScreenLines();
  const auto prompt_row = vt.RowCells(0);
  ASSERT_EQ(prompt_row.size(), 60u);
  EXPECT_FALSE(prompt_row[59].bg_default);
  EXPECT_TRUE(prompt_row[2].bold);
  for (int r = 0; r < vt.rows(); ++r) {
    if (lines[static_cast<size_t>(r)].find("pondering") != std::string::npos) {
      EXPECT_TRUE(vt.RowCells(r)[4].italic);
    }
  }
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
