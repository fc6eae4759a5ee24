// The hooks panel alone over a host holding the inventory and the disabled
// set: the rows by scope, Space switching single handlers, the window
// following the selection, and outside text that must stay on one row.
#include "cli/tui/panels/hooks_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/panel_test_host.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;

// The inventory and the disabled set, as the agent would keep them.
class HooksFakeHost final : public PluginHost {
 public:
  // The plugin, marketplace and skill members only fill out the interface: each does nothing or
  // returns an empty or successful value, and none touches `rows` or `disabled`.
  void ReloadPluginInfo() override {}
  PluginPanelData PluginData() const override { return {}; }
  ReloadCounts LastReloadResult() const override { return {}; }
  StagedReload StageReload() override { return {}; }
  void SessionIdle() override {}
  base::Result<std::vector<MarketplaceEntry>> ListMarketplaces() override {
    return std::vector<MarketplaceEntry>{};
  }
  base::Result<std::string> AddMarketplace(std::string_view) override { return std::string(); }
  base::Status RemoveMarketplace(std::string_view) override { return base::Ok(); }
  base::Status UpdateMarketplace(std::string_view) override { return base::Ok(); }
  std::vector<ValidationFinding> ValidatePlugin(std::string_view) override { return {}; }
  std::vector<SkillDetail> ReloadSkills() override { return {}; }
  // Works on a copy and fills in `disabled` from the id list, so a flag a test puts on a row
  // itself has no effect. The optional always holds a value here, even for an empty inventory.
  std::optional<std::vector<HookRow>> HookInventory() const override {
    std::vector<HookRow> out = rows;
    for (HookRow& r : out) r.disabled = std::count(disabled.begin(), disabled.end(), r.id) > 0;
    return out;
  }
  // Erasing before adding keeps an id in the list at most once: switching "a" off twice leaves one
  // "a", now at the end. The list is therefore in the order of the last switch-off, which the
  // tests compare against.
  void SetHookDisabled(std::string_view id, bool off) override {
    std::erase(disabled, std::string(id));
    if (off) disabled.emplace_back(id);
  }

  // Handlers are told apart by id alone, so two rows with the same id would be switched together.
  std::vector<HookRow> rows;
  std::vector<std::string> disabled;
};

// Builds a plain shell-command handler. `source` and `plugin_id` keep their defaults; a test that
// needs a plugin's handler or another type sets those fields on the row afterwards.
HookRow HooksRow(std::string id, std::string scope, std::string event, std::string matcher,
                 std::string target) {
  return HookRow{.id = std::move(id),
                 .scope = std::move(scope),
                 .event = std::move(event),
                 .matcher = std::move(matcher),
                 .command = std::move(target),
                 .type = "command"};
}

// A frame's rows without their trailing blanks.
std::vector<std::string> HooksTrimmed(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  // For an all-blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the line
  // becomes an empty string.
  for (const std::string& l : lines) out.push_back(l.substr(0, l.find_last_not_of(' ') + 1));
  return out;
}

// Checks the grouping: rows keep the inventory's order and a new heading starts whenever scope or
// plugin changes. "base" therefore appears three times, as the plain scope, the plugin with an id,
// and the plugin without one.
TEST(HooksPanelTest, RowsByScopeAndPluginWithCutTargets) {
  i18n::Set("en");
  HooksFakeHost host;
  host.rows = {HooksRow("a", "base", "PreToolUse", "Bash", "lint.sh"),
               HooksRow("b", "base", "Stop", "", "x"),
               HooksRow("c", "skill:tidy", "PostToolUse", "Edit", ""),
               HooksRow("d", "base", "UserPromptSubmit", "", "")};
  host.rows[1].source = "plugin";
  host.rows[1].plugin_id = "fmt@mkt";
  host.rows[2].type = "prompt";
  // 50 characters are more than a target may take: the row shows the first 37 and "...", 40
  // columns in all. The http target below is shorter and stays whole.
  host.rows[2].command = std::string(50, 'p');
  host.rows[3].source = "plugin";
  host.rows[3].type = "http";
  host.rows[3].command = "https://hooks.example/x";
  host.disabled = {"b"};
  panel::testing::PanelHost ph(NewHooksPanel({.host = &host, .dismiss = nullptr}));
  // Handlers "b" and "d" have no matcher and show "*" in its place. Only "b" is in the disabled
  // set, so only its row reads [off].
  EXPECT_EQ(HooksTrimmed(ph.Draw(80, 24).lines),
            (std::vector<std::string>{
                "───────────────────────────────────────────────────────────────────────────────",
                "Hooks (4)",
                "  base",
                "  › [on] PreToolUse Bash command — lint.sh",
                "",
                "  base  (plugin: fmt@mkt)",
                "    [off] Stop * command — x",
                "",
                "  skill:tidy",
                "    [on] PostToolUse Edit prompt — " + std::string(37, 'p') + "...",
                "",
                "  base  (plugin)",
                "    [on] UserPromptSubmit * http — https://hooks.example/x",
                "",
                "",
                "  space: toggle  ↑/↓: navigate  esc: close",
            }));
  EXPECT_EQ(HookScopeLabel(host.rows[1]), "base  (plugin: fmt@mkt)");
}

TEST(HooksPanelTest, SpaceSwitchesTheSelectedHandlerOnlySpaceToggles) {
  i18n::Set("en");
  HooksFakeHost host;
  host.rows = {HooksRow("a", "base", "PreToolUse", "Bash", "one"),
               HooksRow("b", "base", "PreToolUse", "Bash", "two")};
  std::vector<std::string> calls;
  panel::testing::PanelHost ph(
      NewHooksPanel({.host = &host, .dismiss = [&] { calls.push_back("dismiss"); }}));
  // The first entry is highlighted from the start, so Space without any movement switches "a".
  ph.Press(K::kSpace);
  EXPECT_EQ(host.disabled, std::vector<std::string>{"a"});
  ph.Press(K::kDown);
  ph.Press(K::kSpace);
  EXPECT_EQ(host.disabled, (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string> lines = HooksTrimmed(ph.Draw(80, 24).lines);
  // Rows 0 to 2 are the rule, the title and the single "base" heading that both handlers share;
  // the entries begin at row 3.
  EXPECT_EQ(lines[3], "    [off] PreToolUse Bash command — one");
  EXPECT_EQ(lines[4], "  › [off] PreToolUse Bash command — two");
  // Enter and other keys change nothing; toggling both back leaves none off.
  ph.Press(K::kEnter);
  ph.Type("x");
  EXPECT_EQ(host.disabled.size(), 2u);
  // The highlight is still on "b", so this turns it back on; Shift+Tab then moves up to "a" for
  // the last Space.
  ph.Press(K::kSpace);
  ph.Press(K::kShiftTab);
  ph.Press(K::kSpace);
  EXPECT_TRUE(host.disabled.empty());
  // Nothing so far may have closed the panel; only the Esc below does, and exactly once.
  EXPECT_TRUE(calls.empty());
  ph.Press(K::kEsc);
  EXPECT_EQ(calls, std::vector<std::string>{"dismiss"});
}

TEST(HooksPanelTest, TheWindowKeepsTheSelectedRowInSight) {
  i18n::Set("en");
  HooksFakeHost host;
  for (int i = 0; i < 12; ++i) {
    host.rows.push_back(HooksRow(std::to_string(i), i < 6 ? "base" : "skill:s", "Stop", "",
                                 "cmd-" + std::to_string(i)));
  }
  // Held by its concrete type as well, so that the choice and the scroll offset can be read next
  // to the drawn rows.
  auto p = std::make_shared<HooksPanel>(HooksPanelRequest{.host = &host});
  panel::testing::PanelHost ph(p);
  // 12 rows: the frame's rule, the header, the list, three footer rows.
  const int height = 12;
  // Cuts the rule and the header off the top and three rows off the bottom: 12 - 2 - 3 leaves a
  // window of 7 list lines.
  auto list_rows = [&] {
    std::vector<std::string> l = HooksTrimmed(ph.Draw(80, height).lines);
    return std::vector<std::string>(l.begin() + 2, l.end() - 3);
  };
  ASSERT_EQ(list_rows().size(), 7u);
  // Lines: 0 heading, 1-6 entries 0-5, 7 blank, 8 heading, 9-14 entries 6-11.
  auto entry = [](int i, bool selected) {
    return std::string(selected ? "  › " : "    ") + "[on] Stop * command — cmd-" +
           std::to_string(i);
  };
  const struct {
    K key;
    int times;
    int choice;
    int offset;
    std::string first, last;
  } steps[] = {
      {K::kDown, 5, 5, 0, "  base", entry(5, true)},
      // Past the bottom: the selected line becomes the last one.
      {K::kDown, 1, 6, 3, entry(2, false), entry(6, true)},
      {K::kDown, 5, 11, 8, "  skill:s", entry(11, true)},
      {K::kDown, 3, 11, 8, "  skill:s", entry(11, true)},
      {K::kUp, 5, 6, 8, "  skill:s", entry(11, false)},
      // Past the top: the selected line becomes the first one.
      {K::kUp, 1, 5, 6, entry(5, true), entry(9, false)},
      {K::kUp, 9, 0, 1, entry(0, true), ""},
  };
  for (const auto& s : steps) {
    for (int i = 0; i < s.times; ++i) ph.Press(s.key);
    // Draws the frame before the offset is read, so the numbers checked belong to the window just
    // shown.
    const std::vector<std::string> rows = list_rows();
    EXPECT_EQ(p->Choice(), s.choice);
    EXPECT_EQ(p->ScrollOffset(), s.offset) << s.choice;
    EXPECT_EQ(rows.front(), s.first) << s.choice;
    EXPECT_EQ(rows.back(), s.last) << s.choice;
  }
}

TEST(HooksPanelTest, OutsideTextStaysOnOneRowWithItsControlsShown) {
  i18n::Set("en");
  HooksFakeHost host;
  // Each outside field carries something that would break a row: line feeds, terminal escape
  // sequences, and two bytes that are not valid UTF-8.
  host.rows = {HooksRow("a", "base\n\x1b[31m", "Pre\x1b]0;t\x07", "Ba\nsh",
                        "echo one\necho \x1b[2J two\xff\xfe"),
               HooksRow("b", "base", "Stop", "", "printf 'x\r\n'")};
  host.rows[0].source = "plugin";
  host.rows[0].plugin_id = "p\x1b[1m";
  auto p = std::make_shared<HooksPanel>(HooksPanelRequest{.host = &host});
  panel::testing::PanelHost ph(p);
  const panel::testing::DrawnPanel d = ph.Draw(80, 24);
  // Searches the drawn text for the clear-screen sequence and the start of an OSC sequence, both
  // of which came in with the handler's fields.
  EXPECT_EQ(d.text.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(d.text.find("\x1b]"), std::string::npos);
  const std::vector<std::string> lines = HooksTrimmed(d.lines);
  // Controls appear in caret form (line feed ^J, escape ^[, bell ^G) and each invalid byte as one
  // U+FFFD. Row 6 is the second handler, after a blank row and a heading of its own, since it has
  // no plugin.
  EXPECT_EQ(lines[2], "  base^J^[[31m  (plugin: p^[[1m)");
  EXPECT_EQ(lines[3], "  › [on] Pre^[]0;t^G Ba^Jsh command — echo one^Jecho ^[[2J two\uFFFD\uFFFD");
  EXPECT_EQ(lines[6], "    [on] Stop * command — printf 'x^M^J'");
  // Rows are cut to the width, so every size down to one column keeps
  // one row per line.
  for (int w : {1, 2, 3, 5, 8, 10, 30}) {
    for (int h : {1, 2, 4, 8, 24}) {
      const std::vector<std::string> rows = termui::SplitLines(panel::RenderSpecPanel(*p, w, h));
      for (const std::string& l : rows) {
        // Styling takes no columns, so the escape codes are removed before the width is measured.
        EXPECT_EQ(termui::StringWidth(termui::StripAnsi(l)), w) << w << "x" << h;
      }
      // Moves to the second entry after the first size and stays there, so the remaining sizes are
      // drawn with the last row highlighted.
      ph.Press(K::kDown);
    }
  }
}

}  // namespace
}  // namespace zedod::cli::tui::core
