// Panel sizing, the row layout and drawing: the size modes and bounds, the
// three shrink passes, blocks cut to their rows, FillHeight, a long title
// inside the planned height, and whole frames at awkward sizes.
#include "cli/tui/panel/render.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/panel_test_host.h"
#include "base/text.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::panel {
namespace render_test {

namespace termui = platform::termui;

PanelBlock Fixed(int rows, bool essential = false) {
  PanelBlock b;
  b.desired_height = rows;
  b.essential = essential;
  return b;
}

PanelBlock Flex(int weight, int min_height = 0, bool essential = false) {
  PanelBlock b;
  b.flex = weight;
  b.min_height = min_height;
  b.essential = essential;
  return b;
}

// Draws "<name> <i>" on each of its rows, and records the rows it was given.
PanelBlock Counting(std::string name, PanelBlock b) {
  b.render = [name = std::move(name)](const BlockRenderContext& ctx) {
    std::vector<std::string> out;
    for (int i = 0; i < ctx.height; ++i) out.push_back(name + " " + std::to_string(i));
    return out;
  };
  return b;
}

// A panel whose Spec is the given function of the context.
class FnPanel final : public Panel {
 public:
  explicit FnPanel(std::function<PanelSpec(const PanelContext&)> fn) : fn_(std::move(fn)) {}
  PanelSpec Spec(const PanelContext& ctx) override {
    contexts.push_back(ctx);
    return fn_(ctx);
  }
  termui::Cmd Update(const termui::Msg&) override { return nullptr; }
  std::vector<PanelContext> contexts;

 private:
  std::function<PanelSpec(const PanelContext&)> fn_;
};

TEST(PanelSizeTest, PoliciesResolveWithinTheOfferedArea) {
  const PanelPolicy def = NewPanelSpec("selector", {}).policy;
  auto with = [&](auto change) {
    PanelPolicy p = def;
    change(p);
    return p;
  };
  const struct {
    const char* name;
    PanelPolicy policy;
    int offered;
    int width;   // PanelPolicyWidth
    int height;  // PanelPolicyHeight
  } cases[] = {
      {"default on 80x23", def, 80, 79, 80},
      {"golden height raised to its floor",
       with([](PanelPolicy& p) { p.height_mode = PanelSizeMode::kGolden, p.min_height = 16; }),
       23, 22, 16},
      {"golden floor capped by the offered rows",
       with([](PanelPolicy& p) { p.height_mode = PanelSizeMode::kGolden, p.min_height = 16; }),
       10, 9, 10},
      {"golden minor", with([](PanelPolicy& p) {
         p.height_mode = PanelSizeMode::kGoldenMinor, p.min_height = 8;
       }),
       40, 39, 15},
      {"golden width", with([](PanelPolicy& p) { p.width_mode = PanelSizeMode::kGolden; }), 101,
       62, 101},
      {"golden minor is full as a width",
       with([](PanelPolicy& p) { p.width_mode = PanelSizeMode::kGoldenMinor; }), 80, 79, 80},
      {"content bounded by the maxima", with([](PanelPolicy& p) {
         p.width_mode = p.height_mode = PanelSizeMode::kContent, p.max_width = 40,
         p.max_height = 5;
       }),
       80, 40, 5},
      {"minimum above the offered size", with([](PanelPolicy& p) {
         p.min_width = 100, p.min_height = 100;
       }),
       80, 80, 80},
      {"width 1 with gutter 1", def, 1, 1, 1},
      {"nothing offered", def, 0, 1, 1},
      {"negative offer", def, -7, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PanelPolicyWidth(c.offered, c.policy), c.width);
    EXPECT_EQ(PanelPolicyHeight(c.offered, c.policy), c.height);
  }
}

TEST(PanelLayoutTest, RowsAreSharedAndTakenBackInThreePasses) {
  const struct {
    const char* name;
    std::vector<PanelBlock> blocks;
    int height;
    std::vector<int> rows;
  } cases[] = {
      {"fixed, flex with floor, essential: the flex block gives way",
       {Fixed(2), Flex(1, 3), Fixed(2, true)}, 5, {2, 1, 2}},
      {"weights 1 and 2 share 10 rows, the spare row stays empty", {Flex(1), Flex(2)}, 10, {3, 6}},
      {"a tie loses from the first block", {Fixed(3), Fixed(3)}, 5, {2, 3}},
      {"a shortage is spread over the pass", {Fixed(3), Fixed(3)}, 4, {2, 2}},
      {"flexible, then plain fixed, then essential",
       {Flex(1, 4), Fixed(3), Fixed(3, true)}, 2, {0, 0, 2}},
      {"essential flexible blocks go in the first pass", {Flex(1, 0, true), Fixed(4)}, 3, {0, 3}},
      {"room to spare grows nothing", {Fixed(1), Fixed(2, true)}, 10, {1, 2}},
      {"a huge block gives its surplus at once", {Fixed(INT_MAX), Fixed(2, true)}, 10, {8, 2}},
      {"huge weights do not overflow", {Flex(INT_MAX), Flex(INT_MAX)}, 9, {4, 4}},
      {"negative heights count as none", {Fixed(-4), Fixed(2)}, 3, {0, 2}},
      {"no rows", {Fixed(2), Flex(1)}, 0, {0, 0}},
      {"no blocks", {}, 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LayoutBlocks(c.blocks, c.height), c.rows);
  }
}

TEST(PanelDrawTest, ABlockShowsItsFirstRowsAndALineBreakCountsAsARow) {
  PanelBlock ten;
  ten.render = [](const BlockRenderContext&) {
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) lines.push_back("l" + std::to_string(i));
    return lines;
  };
  const BlockRenderContext four{.width = 20, .height = 4};
  EXPECT_EQ(RenderPanelBlock(ten, four), (std::vector<std::string>{"l0", "l1", "l2", "l3"}));

  PanelBlock broken;
  broken.render = [](const BlockRenderContext&) {
    return std::vector<std::string>{"a\nb\nc", "d"};
  };
  EXPECT_EQ(RenderPanelBlock(broken, BlockRenderContext{.width = 5, .height = 2}),
            (std::vector<std::string>{"a", "b"}));

  int calls = 0;
  PanelBlock counted;
  counted.render = [&calls](const BlockRenderContext&) {
    ++calls;
    return std::vector<std::string>{"x"};
  };
  EXPECT_TRUE(RenderPanelBlock(counted, BlockRenderContext{.width = 5, .height = 0}).empty());
  EXPECT_EQ(calls, 0);  // a block given no rows is not drawn
  EXPECT_TRUE(RenderPanelBlock(PanelBlock{}, four).empty());
}

TEST(PanelDrawTest, FillHeightPadsTheContent) {
  EXPECT_EQ(PadContentToHeight("a\nb\nc", 8), "a\nb\nc\n\n\n\n\n");
  EXPECT_EQ(PadContentToHeight("", 8), std::string(7, '\n'));  // eight empty lines
  EXPECT_EQ(PadContentToHeight("a\nb", 1), "a\nb");            // taller: left alone

  for (bool fill : {false, true}) {
    FnPanel p([fill](const PanelContext&) {
      PanelSpec s = NewPanelSpec("selector", {NewRawBodyBlock({"one", "two", "three"}, true)});
      s.policy.fill_height = fill;
      return s;
    });
    const std::vector<std::string> lines =
        termui::SplitLines(termui::StripAnsi(RenderSpecPanel(p, 20, 9)));
    // The top rule, then three lines, padded to the eight content rows.
    EXPECT_EQ(lines.size(), fill ? 9u : 4u);
    EXPECT_EQ(lines[1], "one" + std::string(17, ' '));
  }
}

TEST(PanelDrawTest, DefaultFrameOnAnEightyByTwentyFourTerminal) {
  FnPanel p([](const PanelContext&) {
    return NewPanelSpec("selector", {Counting("row", Flex(1))});
  });
  testing::PanelHost host(std::shared_ptr<Panel>(&p, [](Panel*) {}));
  // The view offers the terminal's height minus the status row.
  const testing::DrawnPanel d = host.Draw(80, 23);
  ASSERT_EQ(d.lines.size(), 23u);
  EXPECT_EQ(d.lines[0], std::string() + [] {
    std::string rule;
    for (int i = 0; i < 79; ++i) rule += "─";
    return rule;
  }() + " ");
  EXPECT_EQ(d.lines[1].substr(0, 6), "row 0 ");
  EXPECT_EQ(d.lines[22].substr(0, 7), "row 21 ");  // 22 content rows
  // Spec is asked with the offered area first, then with the resolved one.
  ASSERT_EQ(p.contexts.size(), 2u);
  EXPECT_EQ(p.contexts[0].width, 80);
  EXPECT_EQ(p.contexts[0].max_height, 23);
  EXPECT_EQ(p.contexts[1].width, 79);
  EXPECT_EQ(p.contexts[1].max_height, 23);
}

TEST(PanelDrawTest, ALongTitleTakesItsRowsFromTheOtherBlocks) {
  const std::string title = "Allow this command to run in the project folder";
  FnPanel p([&](const PanelContext&) {
    PanelSpec s = NewPanelSpec("permission", {Counting("body", Flex(1)), NewFooterBlock({"keys"})});
    s.chrome.title = title;
    s.chrome.subtitle = "(Bash)";
    s.chrome.accent.enabled = true;
    return s;
  });
  testing::PanelHost host(std::shared_ptr<Panel>(&p, [](Panel*) {}));
  for (int width : {12, 20, 30, 80}) {
    for (int height : {3, 6, 10}) {
      const testing::DrawnPanel d = host.Draw(width, height);  // never taller than offered
      std::string all;
      for (const std::string& l : d.lines) all += l;
      if (height >= 10) {
        for (const char* word : {"Allow", "project", "folder", "(Bash)", "keys"}) {
          EXPECT_NE(all.find(word), std::string::npos) << width << ": " << word;
        }
      }
    }
  }
  // 20 columns: the title wraps to 4 rows; the rule, the title, one body
  // row and the footer fill the 7 content rows under the frame's top rule.
  const testing::DrawnPanel d = host.Draw(21, 8);
  ASSERT_EQ(d.lines.size(), 8u);
  EXPECT_EQ(base::TrimSpace(d.lines[2]), "Allow this command");
  EXPECT_EQ(base::TrimSpace(d.lines[5]), "(Bash)");
  EXPECT_EQ(base::TrimSpace(d.lines[6]), "body 0");
  EXPECT_EQ(base::TrimSpace(d.lines[7]), "keys");

  // A request's text as the title cannot act on the terminal.
  FnPanel hostile([](const PanelContext&) {
    PanelSpec s = NewPanelSpec("permission", {});
    s.chrome.title = std::string("rm \x1b[2J\0\n\xff", 10);
    return s;
  });
  const std::string drawn = RenderSpecPanel(hostile, 40, 5);
  EXPECT_EQ(drawn.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(termui::StripAnsi(drawn).find("rm ^[[2J^@^J\xef\xbf\xbd"), std::string::npos)
      << drawn;
}

TEST(PanelDrawTest, AwkwardSizesKeepEveryLineInsideTheArea) {
  FnPanel p([](const PanelContext&) {
    PanelSpec s = NewPanelSpec(
        "selector", {NewHeaderBlock({"Pick one"}),
                     NewOptionListBlock({{"first"}, {"second", true}, {"中文选项"}}, 1,
                                        DefaultPanelTheme("selector").options),
                     NewFooterBlock({"", "↑↓ · ⏎ · esc"})});
    s.policy.fill_height = true;
    return s;
  });
  testing::PanelHost host(std::shared_ptr<Panel>(&p, [](Panel*) {}));
  host.DrawAtSizes({16, 40, 200}, {2, 4, 7, 30});
  const std::vector<std::string> screen = host.Screen(16, 4);
  ASSERT_EQ(screen.size(), 4u);
  EXPECT_EQ(screen[1], "Pick one");
  EXPECT_EQ(screen[2], "  › second");  // a list short of rows keeps its highlighted row
  EXPECT_EQ(screen[3], "↑↓ · ⏎ · esc");

  // Gutter 1 at width 1: one column.
  FnPanel one([](const PanelContext&) {
    return NewPanelSpec("selector", {NewRawBodyBlock({"x"}, true)});
  });
  testing::PanelHost one_host(std::shared_ptr<Panel>(&one, [](Panel*) {}));
  EXPECT_EQ(one_host.Draw(1, 3).lines, (std::vector<std::string>{"─", "x"}));
}

std::string JoinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// At the sizes a user meets, a panel stays inside its area: the highlighted
// row of a long list is in view with rows naming how many others are above
// and below, a row too wide for a list is cut with "…", a long line of text
// wraps under its own indent, and a tab bar keeps its active tab.
TEST(PanelDrawTest, AtEverySizeTheHighlightShowsAndNothingWrapsToTheEdge) {
  const std::string long_label(150, 'x');
  const std::string text = "    " + std::string(60, 'a') + " " + std::string(60, 'b') + " end";
  FnPanel p([&](const PanelContext&) {
    std::vector<PanelOption> options;
    for (int i = 0; i < 30; ++i) options.push_back({"option " + std::to_string(i) + " " + long_label});
    std::vector<TabItem> tabs;
    for (int i = 0; i < 6; ++i) tabs.push_back({"Tab number " + std::to_string(i)});
    return NewPanelSpec("selector", {NewTabHeaderBlock("Plugins", tabs, 5),
                                     NewSelectorBlock("Select model", options, 22,
                                                      DefaultPanelTheme("selector").options),
                                     NewBodyBlock({text}, false),
                                     NewFooterBlock({"", "  ↑↓ model  ←→ thinking  Enter confirm"})});
  });
  testing::PanelHost host(std::shared_ptr<Panel>(&p, [](Panel*) {}));
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{40, 15}, {80, 24}, {200, 60}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const std::vector<std::string> lines = host.Draw(w, h - 1).lines;  // inside, exactly as wide
    const std::string all = JoinedLines(lines);
    EXPECT_NE(all.find(" Tab number 5 "), std::string::npos) << all;
    EXPECT_NE(all.find("Select model:"), std::string::npos) << all;
    EXPECT_NE(all.find("› option 22 x"), std::string::npos) << all;
    // Short of rows or columns the list says what it hides; at 200x60 it
    // has room for every option, whole.
    const bool fits = h >= 60;
    EXPECT_EQ(all.find("more above") == std::string::npos, fits) << all;
    EXPECT_EQ(all.find("more below") == std::string::npos, fits) << all;
    EXPECT_EQ(all.find("x…") == std::string::npos, fits) << all;  // cut, and saying so
    EXPECT_EQ(all.find("option 0 x") != std::string::npos, fits) << all;
    // The footer's keys stay.
    EXPECT_NE(all.find("Enter confirm"), std::string::npos) << all;
    // The text wraps under its indent: no piece of it starts at the edge.
    for (const std::string& l : lines) {
      if (l.find("bbb") != std::string::npos || l.find("end") != std::string::npos) {
        EXPECT_TRUE(l.starts_with("    ")) << l;
      }
    }
  }
  // Every option, in turn, is in view when highlighted.
  for (int chosen : {0, 1, 14, 28, 29}) {
    FnPanel q([&](const PanelContext&) {
      std::vector<PanelOption> options;
      for (int i = 0; i < 30; ++i) options.push_back({"option " + std::to_string(i)});
      return NewPanelSpec("selector", {NewOptionListBlock(options, chosen,
                                                          DefaultPanelTheme("selector").options)});
    });
    testing::PanelHost qh(std::shared_ptr<Panel>(&q, [](Panel*) {}));
    const std::string all = JoinedLines(qh.Draw(40, 14).lines);
    EXPECT_NE(all.find("› option " + std::to_string(chosen) + " "), std::string::npos) << all;
    EXPECT_EQ(all.find("more above") != std::string::npos, chosen > 11) << all;
    // Near the end the window reaches the last option.
    EXPECT_EQ(all.find("more below") != std::string::npos, chosen < 28) << all;
  }
  // A block that names its highlighted line keeps it in view; blank lines at
  // its end are not counted as hidden.
  PanelBlock focused;
  focused.focus_line = 7;
  focused.render = [](const BlockRenderContext&) {
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) lines.push_back("l" + std::to_string(i));
    lines.insert(lines.end(), 5, "");
    return lines;
  };
  const PanelTheme theme = DefaultPanelTheme("selector");
  std::vector<std::string> window;
  for (const std::string& l :
       RenderPanelBlock(focused, BlockRenderContext{.width = 30, .height = 5, .theme = &theme})) {
    window.push_back(termui::StripAnsi(l));
  }
  EXPECT_EQ(window, (std::vector<std::string>{"  ↑ 5 more above", "l5", "l6", "l7",
                                              "  ↓ 2 more below"}));
}

}  // namespace render_test
}  // namespace zedod::cli::tui::panel
