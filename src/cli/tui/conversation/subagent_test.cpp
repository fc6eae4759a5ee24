#include "cli/tui/conversation/subagent.h"

#include <gtest/gtest.h>

#include "cli/tui/conversation/test_support.h"

namespace zedod::cli::tui::conversation {
namespace {

using std::chrono::milliseconds;
using testing::PlainLines;

// The name is fixed, so an empty `desc` makes the label fall back to "Explore".
SubAgentEntry Entry(std::string id, std::string desc, bool done) {
  SubAgentEntry e;
  e.agent_id = std::move(id);
  e.agent_name = "Explore";
  e.description = std::move(desc);
  e.done = done;
  return e;
}

TEST(SubAgentBlockTest, HeaderEntriesAndActivity) {
  SubAgentMessage b;
  EXPECT_EQ(b.Render({80, nullptr}), "");
  EXPECT_FALSE(b.IsComplete());
  b.entries.push_back(Entry("a", "find callers", true));
  b.entries[0].tool_count = 12;
  b.entries[0].tokens = 8400;
  b.entries[0].duration = milliseconds(65000);
  b.entries.push_back(Entry("b", "", false));
  b.entries[1].prompt = "look for the config loader";
  b.entries[1].tool_count = 1;
  b.entries[1].duration = milliseconds(5000);  // running: not shown
  b.entries[1].tool_calls.push_back({"Read(src/config.cpp)"});
  // The text built for a run starts two columns in; the other two leading columns seen here come
  // from the styling of the line.
  EXPECT_EQ(PlainLines(b.Render({80, nullptr})),
            (std::vector<std::string>{
                "  ○ 2 agents (1 running)",
                "    ├─ ● find callers · 12 tool uses · 8.4k tokens · 1m 5s",
                "    │    └─ Done",
                "    └─ ○ Explore (look for the config loader) · 1 tool use",
                "         └─ Read(src/config.cpp)",
            }));
  EXPECT_FALSE(b.IsComplete());
  // Finishing the last run turns both IsComplete and the header, which then drops its running
  // count.
  b.entries[1].done = true;
  EXPECT_TRUE(b.IsComplete());
  EXPECT_EQ(PlainLines(b.Render({80, nullptr}))[0], "  ● 2 agents finished");
}

TEST(SubAgentBlockTest, LabelsAndCuts) {
  SubAgentMessage b;
  SubAgentEntry e;
  e.agent_id = "x";
  b.entries.push_back(e);
  EXPECT_EQ(PlainLines(b.Render({80, nullptr}))[1], "    └─ ○ default");
  b.entries[0].tool_calls.push_back({std::string(100, 's')});
  // 2 * 30 / 3 leaves 20 columns: 17 letters and the three dots. The width of 0 below turns
  // cutting off.
  EXPECT_EQ(PlainLines(b.Render({30, nullptr}))[2], "         └─ " + std::string(17, 's') + "...");
  EXPECT_EQ(PlainLines(b.Render({0, nullptr}))[2], "         └─ " + std::string(100, 's'));
  // The newest call replaces the earlier one on the activity line. Its escape byte shows as ^[ and
  // its newline as a space, so the block keeps its line count.
  b.entries[0].tool_calls.push_back({"evil \x1b[2J\nnext"});
  EXPECT_EQ(PlainLines(b.Render({80, nullptr}))[2], "         └─ evil ^[[2J next");
}

TEST(SubAgentBlockTest, Formats) {
  EXPECT_EQ(FormatDuration(milliseconds(999)), "999ms");
  EXPECT_EQ(FormatDuration(milliseconds(59900)), "59s");
  EXPECT_EQ(FormatDuration(milliseconds(61000)), "1m 1s");
  EXPECT_EQ(FormatDuration(milliseconds(75 * 60000)), "75m 0s");
  EXPECT_EQ(FormatTokens(0), "");
  EXPECT_EQ(FormatTokens(999), "999 tokens");
  EXPECT_EQ(FormatTokens(1000), "1.0k tokens");
  EXPECT_EQ(FormatTokens(1234), "1.2k tokens");
  // In the raw literal \n and \t are JSON escapes that the parser turns into real control
  // characters. The prompt then has 12 + 100 = 112 columns, which must come out as 60.
  const AgentInfo info =
      ExtractAgentInfo(R"({"subagent_type":"Explore","description":"d","prompt":"line1\nline2\t)" +
                       std::string(100, 'p') + "\"}");
  EXPECT_EQ(info.subagent_type, "Explore");
  EXPECT_EQ(info.prompt.substr(0, 12), "line1 line2 ");
  EXPECT_EQ(platform::termui::StringWidth(info.prompt), 60);
  EXPECT_EQ(ExtractAgentInfo("[1]").subagent_type, "");
  EXPECT_EQ(ExtractAgentInfo("").prompt, "");
}

}  // namespace
}  // namespace zedod::cli::tui::conversation
