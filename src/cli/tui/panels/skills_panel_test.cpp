// The skills panel alone: the list's window of ten, the description sizes,
// the detail view's scroll and hints, and skill bodies that are long, wide
// or hostile.
#include "cli/tui/panels/skills_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/panel_test_host.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;

// For a line of blanks only, find_last_not_of gives npos and adding 1 wraps to 0, so the line
// comes out empty.
std::vector<std::string> SkillsTrimmed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(l.substr(0, l.find_last_not_of(' ') + 1));
  return out;
}

// Without a call log the dismiss function stays unset. The log is captured by pointer, so it has
// to outlive the panel.
std::shared_ptr<SkillsPanel> SkillsOf(std::vector<SkillDetail> skills,
                                      std::vector<std::string>* calls = nullptr) {
  auto st = std::make_shared<SkillsPanelState>();
  st->skills = std::move(skills);
  if (calls != nullptr) st->dismiss = [calls] { calls->push_back("dismiss"); };
  return std::make_shared<SkillsPanel>(st);
}

// Every line ends in a newline, the last one included, so the panel's trimming has something to
// remove.
std::string SkillsNumbered(int n) {
  std::string body;
  for (int i = 1; i <= n; ++i) body += "line " + std::to_string(i) + "\n";
  return body;
}

TEST(SkillsPanelTest, DescriptionSizes) {
  // The sizes go by code points, not bytes: the five Chinese characters take 15 bytes but count as
  // 5, which gives 1. Each of the four invalid bytes counts alone, which also gives 1.
  const struct {
    std::string description;
    int tokens;
  } cases[] = {{"", 0},
               {"abc", 1},
               {"abcd", 1},
               {"abcdefghi", 2},
               {"技能说明书", 1},
               {"\xff\xfe\xfd\xfc", 1},
               {std::string(4000, 'x'), 1000}};
  for (const auto& c : cases) EXPECT_EQ(SkillDescriptionTokens(c.description), c.tokens);
}

TEST(SkillsPanelTest, TheListShowsTenAndFollowsTheSelection) {
  i18n::Set("en");
  std::vector<SkillDetail> skills;
  for (int i = 0; i < 25; ++i) skills.push_back({"s" + std::to_string(i), "abcd", ""});
  auto p = SkillsOf(std::move(skills));
  panel::testing::PanelHost ph(p);
  auto rows = [&] {
    std::vector<std::string> l = SkillsTrimmed(ph.Draw(80, 24).lines);
    return std::vector<std::string>(l.begin() + 2, l.end() - 3);  // rule, header; footer
  };
  ASSERT_EQ(rows().size(), 10u);
  EXPECT_EQ(rows().front(), "  › s0 · ~1 description tokens");
  // Each step goes on from where the last one stopped. Nine Downs stay inside the first window and
  // the tenth scrolls by one. Twenty Tabs from 10 stop at the last skill, 24, with offset 15. Nine
  // Ups then climb to the top row without scrolling, one more pulls the window along, and the
  // surplus Ups stop at 0.
  const struct {
    K key;
    int times, selected, offset;
    std::string first;
  } steps[] = {
      {K::kDown, 9, 9, 0, "    s0 · ~1 description tokens"},
      {K::kDown, 1, 10, 1, "    s1 · ~1 description tokens"},
      {K::kTab, 20, 24, 15, "    s15 · ~1 description tokens"},
      {K::kUp, 9, 15, 15, "  › s15 · ~1 description tokens"},
      {K::kShiftTab, 1, 14, 14, "  › s14 · ~1 description tokens"},
      {K::kUp, 30, 0, 0, "  › s0 · ~1 description tokens"},
  };
  for (const auto& s : steps) {
    for (int i = 0; i < s.times; ++i) ph.Press(s.key);
    EXPECT_EQ(p->State().selected, s.selected);
    EXPECT_EQ(p->ScrollOffset(), s.offset);
    const std::vector<std::string> r = rows();
    ASSERT_EQ(r.size(), 10u);
    EXPECT_EQ(r.front(), s.first);
  }
}

TEST(SkillsPanelTest, DetailScrollsWithHints) {
  i18n::Set("en");
  std::vector<std::string> calls;
  auto p = SkillsOf({{"a", "", "x"}, {"review", "Reviews", "\n\n" + SkillsNumbered(30) + "\n  "}},
                    &calls);
  panel::testing::PanelHost ph(p);
  ph.Press(K::kDown);
  ph.Press(K::kEnter);
  ASSERT_TRUE(p->State().detail);
  // 27 rows offered: golden 17; the rule, the header and the footer's
  // three leave the body 12.
  auto body = [&] {
    std::vector<std::string> l = SkillsTrimmed(ph.Draw(80, 27).lines);
    EXPECT_EQ(l.size(), 17u);
    EXPECT_EQ(l[1], "review — Reviews");
    return std::vector<std::string>(l.begin() + 2, l.end() - 3);
  };
  const struct {
    K key;
    int times;
    std::string first, last_line, hint;
  } steps[] = {
      {K::kUp, 1, "  line 1", "  line 11", "  ... (19 more lines, ↓ to scroll)"},
      {K::kPgDown, 1, "  line 11", "  line 21", "  ... (lines 11-21 of 30, ↑↓ scroll)"},
      {K::kDown, 30, "  line 20", "  line 30", "  ... (↑ to scroll up)"},
      {K::kUp, 1, "  line 19", "  line 29", "  ... (lines 19-29 of 30, ↑↓ scroll)"},
      {K::kPgUp, 3, "  line 1", "  line 11", "  ... (19 more lines, ↓ to scroll)"},
  };
  for (const auto& s : steps) {
    for (int i = 0; i < s.times; ++i) {
      ph.Press(s.key);
      body();  // the viewport is learned by drawing
    }
    const std::vector<std::string> b = body();
    ASSERT_EQ(b.size(), 12u);
    EXPECT_EQ(b[0], s.first);
    EXPECT_EQ(b[10], s.last_line);
    EXPECT_EQ(b[11], s.hint);
  }
  // Esc back to the list with the choice kept, Esc again closes.
  ph.Press(K::kEsc);
  EXPECT_FALSE(p->State().detail);
  EXPECT_EQ(p->State().selected, 1);
  EXPECT_TRUE(calls.empty());
  ph.Press(K::kEsc);
  EXPECT_EQ(calls, std::vector<std::string>{"dismiss"});
}

TEST(SkillsPanelTest, AShortBodyHasNoHintAndNoDescriptionNoDash) {
  i18n::Set("en");
  auto p = SkillsOf({{"plain", "", "one\ntwo"}});
  panel::testing::PanelHost ph(p);
  EXPECT_EQ(SkillsTrimmed(ph.Draw(80, 24).lines)[2], "  › plain · ~0 description tokens");
  ph.Press(K::kEnter);
  std::vector<std::string> l = SkillsTrimmed(ph.Draw(80, 24).lines);
  ASSERT_GE(l.size(), 4u);
  EXPECT_EQ(l[1], "plain");
  EXPECT_EQ(l[2], "  one");
  EXPECT_EQ(l[3], "  two");
  // Both lines fit, so neither key has anywhere to go and the frame after them is the same as
  // before.
  ph.Press(K::kDown);
  ph.Press(K::kPgDown);
  EXPECT_EQ(p->State().detail_scroll.offset, 0);
  EXPECT_EQ(SkillsTrimmed(ph.Draw(80, 24).lines), l);
}

TEST(SkillsPanelTest, LongLinesAreCutButNeverBelowTwentyColumns) {
  i18n::Set("en");
  const std::string wide = std::string(100, 'w');
  auto p = SkillsOf({{"w", "d", wide}});
  panel::testing::PanelHost ph(p);
  ph.Press(K::kEnter);
  // The cut is the width less 4, with the three dots counted in: 80 gives 76, which is 73 letters
  // and the dots. Width 24 lands exactly on the floor of 20, and 10 and 1 stay on it.
  const struct {
    int width;
    std::string line;
  } cases[] = {
      {80, "  " + std::string(73, 'w') + "..."}, {30, "  " + std::string(23, 'w') + "..."},
      {24, "  " + std::string(17, 'w') + "..."}, {10, "  " + std::string(17, 'w') + "..."},
      {1, "  " + std::string(17, 'w') + "..."},
  };
  for (const auto& c : cases) {
    panel::PanelSpec spec = p->Spec({.width = c.width, .max_height = 20});
    ASSERT_EQ(spec.blocks.size(), 3u);
    // Draws the body block by itself, the one between header and footer, so the lines are seen
    // before the panel's frame fits them to its width.
    const std::vector<std::string> lines =
        spec.blocks[1].render({.width = c.width, .height = 5, .theme = &spec.theme});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line) << c.width;
  }
}

TEST(SkillsPanelTest, HostileBodiesDrawSafely) {
  i18n::Set("en");
  // The first line mixes a screen clear, tabs, a title sequence and an invalid byte; the rows
  // after it each carry a tab and a colour sequence.
  std::string body = "\x1b[2Jclear\tand\ttab\x1b]0;title\x07 \xff bad\n";
  for (int i = 0; i < 10000; ++i) body += "row\t" + std::to_string(i) + "\x1b[31m\n";
  auto p = SkillsOf({{"evil\x1b[5m\nname", "desc\r\x1b[1K", body}});
  panel::testing::PanelHost ph(p);
  const panel::testing::DrawnPanel list = ph.Draw(80, 24);
  // The description holds nine code points, its control characters included, and so counts as 2
  // tokens.
  EXPECT_TRUE(list.lines[2].starts_with("  › evil^[[5m^Jname · ~2 description tokens"))
      << list.lines[2];
  ph.Press(K::kEnter);
  const panel::testing::DrawnPanel d = ph.Draw(80, 24);
  // Looks through the whole drawn text for sequences taken from the skill's name, description and
  // body.
  for (const char* bad : {"\x1b[2J", "\x1b]0", "\x1b[5m", "\x1b[1K", "\t", "\r"}) {
    EXPECT_EQ(d.text.find(bad), std::string::npos) << bad;
  }
  const std::vector<std::string> l = SkillsTrimmed(d.lines);
  EXPECT_EQ(l[1], "evil^[[5m^Jname — desc^M^[[1K");
  EXPECT_EQ(l[2], "  ^[[2Jclear    and    tab^[]0;title^G \uFFFD bad");
  EXPECT_EQ(l[3], "  row    0^[[31m");
  // One special line and 10000 rows; the newline at the very end is trimmed and adds no line.
  EXPECT_EQ(p->State().detail_scroll.total, 10001);
  // 2000 pages are 20000 steps, more than there are lines. No draw is needed in between, because
  // the one above has already set the viewport.
  for (int i = 0; i < 2000; ++i) ph.Press(K::kPgDown);
  ph.Draw(80, 24);
  EXPECT_EQ(p->State().detail_scroll.offset + p->State().detail_scroll.viewport, 10001);
  // Every size down to one column draws each line exactly as wide.
  for (int w : {1, 2, 3, 5, 10, 40}) {
    for (int h : {1, 2, 3, 8, 24}) {
      for (const std::string& line : termui::SplitLines(panel::RenderSpecPanel(*p, w, h))) {
        // Escape sequences are stripped before measuring, since they take no columns. At the small
        // widths the body's lines are wider than the panel, so this also covers the frame cutting
        // them.
        EXPECT_EQ(termui::StringWidth(termui::StripAnsi(line)), w) << w << "x" << h;
      }
    }
  }
}

}  // namespace
}  // namespace zedod::cli::tui::core
