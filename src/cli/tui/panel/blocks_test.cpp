// The block builders as golden lines under a true-colour terminal, dark and
// light (escapes pinned in testdata/blocks.golden, the visible text in the
// table), and the text helpers they share.
#include "cli/tui/panel/blocks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tui/panel/render.h"
#include "cli/tui/panel/text.h"
#include "platform/termui/termquery.h"
#include "platform/termui/text.h"
#include "testkit/paths/paths.h"

namespace zedod::cli::tui::panel {
namespace blocks_test {

namespace termui = platform::termui;

// The terminal look for one test, put back afterwards.
class Look {
 public:
  // The terminal look is shared by the whole process. The old one is saved in the initialiser,
  // before the body overwrites it, and the destructor restores it even when an ASSERT leaves the
  // test early.
  explicit Look(bool dark) : saved_(termui::TerminalInfo()) {
    termui::ForceTerminalInfo({.dark_background = dark, .profile = termui::ColorProfile::kTrueColor});
  }
  ~Look() { termui::ForceTerminalInfo(saved_); }

 private:
  termui::TermInfo saved_;
};

// The flags after the label are danger, then disabled: "No" is the dangerous option and "Skip" the
// disabled one, so one list covers every style of OptionLines.
std::vector<PanelOption> FiveOptions() {
  return {{"Yes"}, {"Yes, and don't ask again"}, {"No", true}, {"Skip", false, true}, {"Later"}};
}

// What a block draws in `rows` rows of `width` columns, as the renderer
// keeps it.
std::vector<std::string> Draw(const PanelBlock& b, int width, int rows, const PanelTheme& theme) {
  return RenderPanelBlock(b, BlockRenderContext{.width = width, .height = rows, .theme = &theme});
}

// The rule character takes several bytes in UTF-8, so it cannot be repeated with the
// count-and-char constructor of std::string.
std::string Rule(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "─";
  return s;
}

// Writes the escape byte as the two characters \e, so the golden file is plain text and a changed
// colour shows up in a diff. Other bytes pass through untouched, including those of multi-byte
// characters.
std::string Visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

// `make` builds a new block for each look. `width` and `rows` are the area it is drawn in, and
// `plain` is the text once escapes are stripped, which must be the same on dark and light.
struct BuilderCase {
  const char* name;
  std::function<PanelBlock()> make;
  int width;
  int rows;
  std::vector<std::string> plain;
};

TEST(PanelBuildersTest, GoldenLinesDarkAndLight) {
  // The case lambdas capture this by reference, so it has to stay in scope for as long as the
  // cases are run.
  const OptionStyle styles = DefaultPanelTheme("selector").options;
  const std::vector<BuilderCase> cases = {
      {"options in 6 rows", [&] { return NewOptionListBlock(FiveOptions(), 1, styles); }, 40, 6,
       {"", "    Yes", "  › Yes, and don't ask again", "    No", "    Skip", "    Later"}},
      {"options in 5 rows", [&] { return NewOptionListBlock(FiveOptions(), 1, styles); }, 40, 5,
       {"    Yes", "  › Yes, and don't ask again", "    No", "    Skip", "    Later"}},
      // Short of rows: the highlighted option stays, a row counts the rest.
      {"options in 3 rows", [&] { return NewOptionListBlock(FiveOptions(), 1, styles); }, 40, 3,
       {"    Yes", "  › Yes, and don't ask again", "  ↓ 3 more below"}},
      {"options in 3 rows, the last highlighted",
       [&] { return NewOptionListBlock(FiveOptions(), 4, styles); }, 40, 3,
       {"  ↑ 3 more above", "    Skip", "  › Later"}},
      {"a long option cut", [&] { return NewOptionListBlock(FiveOptions(), 1, styles); }, 12, 6,
       {"", "    Yes", "  › Yes, an…", "    No", "    Skip", "    Later"}},
      {"danger option selected", [&] { return NewOptionListBlock(FiveOptions(), 2, styles); }, 40,
       5, {"    Yes", "    Yes, and don't ask again", "  › No", "    Skip", "    Later"}},
      {"selector", [&] { return NewSelectorBlock("Model", {{"fast"}, {"slow"}}, 0, styles); }, 40,
       4, {"  Model:", "", "  › fast", "    slow"}},
      {"footer hint in one row",
       [] { return NewFooterBlock({"", "  ↑↓ select · enter confirm"}); }, 40, 1,
       {"  ↑↓ select · enter confirm"}},
      {"footer in two rows", [] { return NewFooterBlock({"", "  ↑↓ select · enter confirm"}); },
       40, 2, {"", "  ↑↓ select · enter confirm"}},
      {"four-line footer in two rows", [] { return NewFooterBlock({"a", "b", "c", "d"}); }, 40, 2,
       {"c", "d"}},
      {"section blocks",
       [] { return NewSectionBodyBlock("first\n\nsecond", true); }, 40, 4,
       {"", "  first", "", "  second"}},
      {"section header", [] { return NewSectionHeaderBlock("Servers"); }, 40, 1, {"  Servers:"}},
      {"status danger", [] { return NewStatusBlock("danger", {"failed", " "}, true); }, 40, 2,
       {"failed", " "}},
      {"tab header",
       [] { return NewTabHeaderBlock("Plugins", {{"Discover"}, {"Installed"}}, 1); }, 60, 1,
       {"  Plugins   Discover    Installed "}},
      {"bordered input focused, 60 columns, indent 2",
       [] {
         // The content is "> hello" plus the cursor's space, 8 columns, padded with 46 more to
         // reach the box of 54.
         return NewBorderedInputBlock(
             {.prefix = ">", .value = "hello", .focused = true, .indent_spaces = 2});
       },
       60, 3,
       // A box of 54 columns inside one column of padding on each side.
       {"  ╭" + Rule(56) + "╮", "  │ > hello " + std::string(46, ' ') + " │",
        "  ╰" + Rule(56) + "╯"}},
      {"bordered input placeholder",
       [] { return NewBorderedInputBlock({.placeholder = "Ask…", .focused = true}); }, 16, 3,
       {"╭" + Rule(14) + "╮", "│ Ask…" + std::string(9, ' ') + "│", "╰" + Rule(14) + "╯"}},
      {"bordered input blurred, narrower than its floor",
       [] { return NewBorderedInputBlock({.prefix = "$", .value = "ls"}); }, 8, 3,
       // Wider than the area: cut at its edge.
       {"╭" + Rule(7), "│ $ ls  ", "╰" + Rule(7)}},
  };

  std::ostringstream golden;
  // The order of these loops is the order of the golden file: all dark cases first, then all light
  // ones. Moving a case in the table changes the file as well.
  for (bool dark : {true, false}) {
    // Must come before the drawing below, and its scope ends with each pass, so the light pass
    // begins from the original look.
    Look look(dark);
    const PanelTheme theme = DefaultPanelTheme("selector");
    for (const BuilderCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> lines = Draw(c.make(), c.width, c.rows, theme);
      std::vector<std::string> plain;
      for (const std::string& l : lines) plain.push_back(termui::StripAnsi(l));
      EXPECT_EQ(plain, c.plain);
      golden << "== " << c.name << (dark ? " (dark)" : " (light)") << "\n";
      for (const std::string& l : lines) golden << Visible(l) << "\n";
    }
  }
  const std::string path =
      zedod::testkit::SourceDir() + "/src/cli/tui/panel/testdata/blocks.golden";
  // With the variable set, the file is rewritten and then compared with itself, so such a run
  // checks only the plain table. The temporary stream closes at the end of the statement, which
  // puts the text on disk before the file is opened for reading.
  if (std::getenv("ZEDOD_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << golden.str();
  std::ifstream in(path);
  std::stringstream want;
  want << in.rdbuf();
  // A missing golden file reads as empty and fails here, since the drawn text is never empty.
  EXPECT_EQ(golden.str(), want.str());
}

// Checks the fields set at build time, without drawing. The dynamic block can therefore take a
// null function, and the tab header keeps its one row even with no title and no tabs.
TEST(PanelBuildersTest, HeightsAndFlags) {
  const OptionStyle styles = DefaultPanelTheme("selector").options;
  const struct {
    const char* name;
    PanelBlock block;
    const char* kind;
    int desired;
    bool essential;
  } cases[] = {
      {"header", NewHeaderBlock({"a", "b"}), "header", 2, true},
      {"body", NewBodyBlock({"a"}, false), "body", 1, false},
      {"section body", NewSectionBodyBlock("a\nb", false), "body", 3, false},
      {"raw body", NewRawBodyBlock({"a", "b", "c"}, true), "body", 3, true},
      {"metadata", NewMetadataBlock({"a"}, false), "metadata", 1, false},
      {"footer", NewFooterBlockWithEssential({"a", "b"}, false), "footer", 2, false},
      {"section footer", NewSectionFooterBlock("keys"), "footer", 2, true},
      {"options", NewOptionListBlock(FiveOptions(), 0, styles), "options", 6, true},
      {"selector", NewSelectorBlock("h", FiveOptions(), 0, styles), "options", 7, true},
      {"tabs", NewTabHeaderBlock("", {}, 0), "header", 1, true},
      {"bordered input", NewBorderedInputBlock({}), "body", 3, true},
      {"dynamic", NewDynamicBodyBlock(4, nullptr), "body", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.block.kind, c.kind);
    EXPECT_EQ(c.block.desired_height, c.desired);
    EXPECT_EQ(c.block.essential, c.essential);
    // No builder here asks for flexible space; a panel that wants it has to set the field on the
    // result.
    EXPECT_EQ(c.block.flex, 0);
  }
}

// An input that records the widths it is asked about.
class WidthInput final : public FocusableComponent {
 public:
  void Blur() override {}
  int DesiredHeight(int width) override {
    widths.push_back(width);
    // The same height for every width, so a difference in desired height can only come from the
    // pictures' line.
    return 2;
  }
  void Focus() override {}
  bool Focused() const override { return true; }
  std::string ID() const override { return "notes"; }
  std::vector<std::string> Lines(int width) override {
    widths.push_back(width);
    return {"one", "two"};
  }
  termui::Cmd Update(const termui::Msg&) override { return nullptr; }
  std::string PendingImagesLine() const override { return images; }
  // Filled by DesiredHeight and by Lines alike, in call order. Building a block adds one entry and
  // drawing it adds another.
  std::vector<int> widths;
  std::string images;
};

TEST(PanelBuildersTest, InputBlockDrawsTheComponentTwoColumnsIn) {
  auto input = std::make_shared<WidthInput>();
  // Width 2 less the two indent columns leaves 0, which is raised to 1 before the component is
  // asked.
  const PanelBlock narrow = NewInputBlock(input, 2);
  EXPECT_EQ(input->widths, std::vector<int>{1});
  EXPECT_EQ(narrow.desired_height, 2);
  EXPECT_EQ(narrow.focus_id, "notes");
  EXPECT_EQ(narrow.min_height, 1);

  // Set between the two builds: the first block keeps its height of 2, the second adds a row for
  // the pictures and asks for 3.
  input->images = "[Image #1]";
  const PanelBlock block = NewInputBlock(input, 30);
  EXPECT_EQ(block.desired_height, 3);  // the pictures' line too
  const PanelTheme theme = DefaultPanelTheme("plan");
  EXPECT_EQ(Draw(block, 30, 3, theme),
            (std::vector<std::string>{"  [Image #1]", "  one", "  two"}));
  // The last entry comes from Lines during the draw: 30 columns less the two of the indent.
  EXPECT_EQ(input->widths.back(), 28);
}

TEST(PanelTextTest, Helpers) {
  // A leading newline gives a blank first line, but the closing one adds nothing. Empty text gives
  // no lines at all, while text of newlines alone gives a single blank.
  EXPECT_EQ(PanelTextLines("\n  What would you like to do?\n"),
            (std::vector<std::string>{"", "  What would you like to do?"}));
  EXPECT_TRUE(PanelTextLines("").empty());
  EXPECT_EQ(PanelTextLines("\n\n"), (std::vector<std::string>{""}));
  // Lines holding only spaces, or nothing, are left as they are; only "a" receives the two-column
  // indent.
  EXPECT_EQ(IndentBodyLines({"   ", "a", ""}), (std::vector<std::string>{"   ", "  a", ""}));

  // Rows are given up from the top: four lines in 3 rows lose the first blank, and in 2 rows only
  // the last two remain. A zero or negative height gives an empty list.
  const struct {
    std::vector<std::string> lines;
    int height;
    std::vector<std::string> want;
  } footers[] = {
      {{"", "hint"}, 1, {"hint"}},
      {{"", "hint"}, 2, {"", "hint"}},
      {{"", "", "a", "b"}, 3, {"", "a", "b"}},
      {{"a", "", "b", "c"}, 2, {"b", "c"}},
      {{"a"}, 0, {}},
      {{"a"}, -3, {}},
  };
  for (const auto& f : footers) EXPECT_EQ(CompactFooterLines(f.lines, f.height), f.want);

  Look look(true);
  const PanelTheme theme = DefaultPanelTheme("plan");
  // A value that does not occur in the text leaves the whole line in the secondary style. When it
  // does occur, the line is split and only the value itself is highlighted.
  EXPECT_EQ(HighlightDynamicValue("Model: fast", "slow", theme),
            theme.text_secondary.Render("Model: fast"));
  EXPECT_EQ(HighlightDynamicValue("Model: fast", "fast", theme),
            theme.text_secondary.Render("Model: ") + theme.action_selected.Render("fast"));
  // A status name the theme does not know falls back to the secondary style.
  EXPECT_EQ(PanelStatusDot("unknown", theme), theme.text_secondary.Render("●"));
  // A blank line comes back without escapes, so a later check for blank lines still recognises it.
  EXPECT_EQ(RenderStyledLines({" ", "x"}, theme.text_primary),
            (std::vector<std::string>{" ", theme.text_primary.Render("x")}));
}

// Key hints too wide for the row break between hints, never inside one.
TEST(PanelTextTest, HintLinesBreakBetweenHints) {
  // Two spaces separate hints and a single space belongs inside one, so "Enter confirm" stays
  // together. At width 40 the first two hints take 26 columns with the indent; the third would
  // need 15 more, making 41, so it starts a new line with the same indent.
  const std::string hints = "  ↑↓ checkpoint  ←→ action  Enter confirm  Esc cancel";
  const struct {
    std::vector<std::string> in;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {{"", hints}, 80, {"", hints}},
      {{"", hints}, 40, {"", "  ↑↓ checkpoint  ←→ action", "  Enter confirm  Esc cancel"}},
      {{hints}, 20, {"  ↑↓ checkpoint", "  ←→ action", "  Enter confirm", "  Esc cancel"}},
      // A hint wider than the row stays whole on its own (the frame cuts it).
      {{"  Enter confirm"}, 8, {"  Enter confirm"}},
      {{"Enter  Esc"}, 0, {"Enter", "Esc"}},
      {{"  a    b   "}, 4, {"  a", "  b"}},
      {{std::string(200, ' ')}, 10, {std::string(200, ' ')}},
      {{"  确认  取消  选择"}, 10, {"  确认", "  取消", "  选择"}},
  };
  // The Chinese case proves that columns are counted, not characters: two hints are 8 characters
  // with their spaces but 12 columns, too wide for 10. A line of spaces alone holds no hint and is
  // returned unchanged, even when it is wider than the row.
  for (const auto& c : cases) {
    EXPECT_EQ(FitHintLines(c.in, c.width), c.want) << c.width;
  }
}

// Kinds without colours of their own, here "btw" and the empty string, get the same palette as
// "selector".
TEST(PanelThemeTest, PalettesByKind) {
  Look look(true);
  const struct {
    const char* kind;
    uint32_t accent_dark;
    uint32_t border_dark;
  } cases[] = {
      {"permission", 0xFACC15, 0xEAB308},
      {"plan", 0x60A5FA, 0x93C5FD},
      {"team", 0x34D399, 0x6EE7B7},
      {"selector", 0x60A5FA, 0x3B82F6},
      {"btw", 0x60A5FA, 0x3B82F6},
      {"", 0x60A5FA, 0x3B82F6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const PanelTheme t = DefaultPanelTheme(c.kind);
    // Resolve takes the background as an argument, so the dark and the light value can both be
    // read under the one look set above.
    EXPECT_EQ(t.palette.accent.Resolve(true).Rgb(), c.accent_dark);
    EXPECT_EQ(t.palette.border.Resolve(true).Rgb(), c.border_dark);
    EXPECT_EQ(t.options.marker, "›");
  }
  // The light accent is darker than the 0xFACC15 used on dark, which shows that the two variants
  // are stored separately.
  EXPECT_EQ(DefaultPanelTheme("permission").palette.accent.Resolve(false).Rgb(), 0xB45309u);
}

}  // namespace blocks_test
}  // namespace zedod::cli::tui::panel
