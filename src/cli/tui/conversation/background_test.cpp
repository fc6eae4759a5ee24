/*
 * Checks the background task block through its constructor and Render, comparing plain lines where
 * layout matters and raw output where styling and control sequences matter. A ForcedLook at the
 * top of each test fixes the colour profile, so results don't depend on the terminal that runs
 * them. The two line pickers are also called directly with blank input.
 */
#include "cli/tui/conversation/background.h"

#include <gtest/gtest.h>

#include "cli/tui/conversation/test_support.h"

namespace zedod::cli::tui::conversation {
namespace {

namespace termui = platform::termui;
using testing::ForcedLook;
using testing::PlainLines;

TEST(BackgroundBlockTest, EmptyListAndOverflow) {
  ForcedLook look(termui::ColorProfile::kNone);
  EXPECT_EQ(PlainLines(BackgroundProcessesMessage({}, " ").Render({80, nullptr})),
            (std::vector<std::string>{"  Background tasks", "",
                                      "  • No background tasks currently running."}));
  EXPECT_EQ(PlainLines(BackgroundProcessesMessage({}, "Nothing here").Render({40, nullptr})).back(),
            "  • Nothing here");
  {
    ForcedLook tc(termui::ColorProfile::kTrueColor);
    EXPECT_NE(BackgroundProcessesMessage({}, "").Render({40, nullptr}).find("\x1b[3"),
              std::string::npos);  // italic
  }
  for (const auto& [count, more] :
       {std::pair{17, "  ... and 1 more running"}, std::pair{20, "  ... and 4 more running"}}) {
    std::vector<BackgroundProcessDetails> rows(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
      rows[static_cast<size_t>(i)].command_display = "cmd" + std::to_string(i);
    const auto lines = PlainLines(BackgroundProcessesMessage(rows, "").Render({40, nullptr}));
    // Title and blank line, 16 listed tasks, one overflow line; tasks without meta or output take
    // one line each.
    ASSERT_EQ(lines.size(), 2u + 16u + 1u);
    // Index 17 is the 16th task: two heading lines come first and the numbering starts at cmd0.
    EXPECT_EQ(lines[17], "  • cmd15");
    EXPECT_EQ(lines.back(), more);
  }
}

TEST(BackgroundBlockTest, RowsChunksAndNarrowWidths) {
  ForcedLook look(termui::ColorProfile::kNone);
  BackgroundProcessDetails p;
  p.command_display = "\n  \n  npm run dev  \nsecond";
  p.meta = "started 2m ago";
  // The blank line after a takes no slot, so b and c still fit, and d is the fourth and dropped.
  p.recent_chunks = {"a\n\n", "  b  \nc\nd"};
  BackgroundProcessDetails blank;
  blank.command_display = "  \n";
  const auto lines = PlainLines(BackgroundProcessesMessage({p, blank}, "").Render({40, nullptr}));
  EXPECT_EQ(lines, (std::vector<std::string>{"  Background tasks", "", "  • npm run dev",
                                             "    started 2m ago", "    ↳ a", "    ↳ b", "    ↳ c",
                                             "  • background task"}));
  // Width 4 draws as 10: commands cut to 4 columns, output lines to 2.
  p.command_display = "abcdefghij";
  p.recent_chunks = {"klmnopq"};
  BackgroundProcessesMessage narrow({p}, "");
  const auto n = PlainLines(narrow.Render({4, nullptr}));
  // The three dots count towards the 4 columns, which leaves one letter.
  EXPECT_EQ(n[2], "  • a...");
  EXPECT_EQ(n[4], "    ↳ kl");
  EXPECT_EQ(narrow.Render({4, nullptr}), narrow.Render({10, nullptr}));
}

TEST(BackgroundBlockTest, HostileOutputIsShownNotRun) {
  ForcedLook look(termui::ColorProfile::kTrueColor);
  BackgroundProcessDetails p;
  p.command_display = "evil\x1b]0;title\x07";
  // The literal is split because a hex escape takes in every hex digit that follows, and the 2
  // would join it.
  p.meta =
      "\x9b"
      "2J";
  p.recent_chunks = {"\x1b[2J\x1b]52;c;aGk=\x07\r\xff"};
  const std::string out = BackgroundProcessesMessage({p}, "").Render({80, nullptr});
  // A pass that lets styling through changes nothing, so no other escape sequence is left in the
  // output.
  EXPECT_EQ(termui::SanitizeKeepSgr(out), out);
  const std::string plain = termui::StripAnsi(out);
  EXPECT_NE(plain.find("evil^[]0;title^G"), std::string::npos) << plain;
  EXPECT_NE(plain.find("↳ ^[[2J^[]52;c;aGk=^G^M\uFFFD"), std::string::npos) << plain;
  EXPECT_EQ(VisibleBackgroundProcessChunks({"", "\n\n", " x "}), std::vector<std::string>{"x"});
  EXPECT_EQ(FirstNonEmptyLine(" \n\t\n"), "");
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
