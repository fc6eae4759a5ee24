// The rewind picker alone: "current" highlighted first, the window, the
// actions and their line, labels with change summaries, and what Enter
// calls on a checkpoint and on "current".
#include "cli/tui/panels/rewind_panel.h"

#include <gtest/gtest.h>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/panel_test_host.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace rewind_panel_test {

namespace termui = platform::termui;
using panel::testing::CallRecorder;
using panel::testing::PanelHost;
using K = termui::KeyType;

// The fake clock starts at this instant and the checkpoints lie before it or on it, which keeps
// the expected ages constant.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(500000));

// The callbacks capture `this`, so a fixture is not to be moved. `clock` comes before `panel` so
// that it outlives the panel's pointer to it.
struct RewindFixture {
  // `n` checkpoints, the window as the opener sizes it.
  RewindFixture(int n, int max_visible) : clock(kNow) {
    RewindPanelSpec spec;
    for (int i = 0; i < n; ++i) {
      // Ages fall as i grows, which gives the oldest-first order: checkpoint 0 is 10 minutes old,
      // checkpoint 3 is 7.
      spec.snapshots.push_back({.message_id = "message-" + std::to_string(i),
                                .timestamp = kNow - std::chrono::minutes(10 - i),
                                .user_prompt = "prompt " + std::to_string(i)});
      TurnChangeInfo c;
      // Even checkpoints changed a file and odd ones keep an empty record, so both kinds of
      // summary line appear in one list.
      if (i % 2 == 0)
        c = {.file_deltas = {{"a.txt", {3, 1}}}, .total_added = 3, .total_removed = 1};
      spec.changes.push_back(c);
    }
    spec.choice = n;
    spec.max_visible = max_visible;
    // There are n + 1 rows with "current", and this puts it last in the window: six checkpoints in
    // three rows give offset 4, showing rows 4, 5 and 6. When n is below the window size all rows
    // fit and the offset is 0.
    spec.scroll_off = n < max_visible ? 0 : n - max_visible + 1;
    spec.on_rewind = [this](const checkpoint::Snapshot& s, RewindAction a) {
      // The action is recorded as its number, so the expected strings also fix the enum's values.
      rec.calls.push_back("rewind:" + s.message_id + "," + std::to_string(static_cast<int>(a)));
      return termui::Cmd([] { return termui::Msg(termui::QuitMsg{}); });
    };
    spec.on_current = [this] {
      rec.calls.push_back("current");
      return termui::Cmd();
    };
    spec.dismiss = rec.Record("dismiss");
    panel = std::make_shared<RewindPanel>(std::move(spec), &clock);
  }
  // The body without its styling, so that the expected lines are plain text.
  std::vector<std::string> Body(int width = 80) {
    std::vector<std::string> out;
    for (auto& l : panel->BodyLines(width, panel::DefaultPanelTheme("selector"))) {
      out.push_back(termui::StripAnsi(l));
    }
    return out;
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (auto& l : panel->ActionLines(panel::DefaultPanelTheme("selector"))) {
      out.push_back(termui::StripAnsi(l));
    }
    return out;
  }
  base::FakeClock clock;
  CallRecorder rec;
  std::shared_ptr<RewindPanel> panel;
};

TEST(RewindPanelTest, OneCheckpointShowsItAndCurrentHighlighted) {
  i18n::Set("en");
  RewindFixture f(1, 2);
  EXPECT_TRUE(f.panel->OnCurrent());
  // Nine lines for a window of two: a blank and an empty hint, three lines for the checkpoint, two
  // for "current", then two of padding.
  EXPECT_EQ(f.Body(),
            (std::vector<std::string>{"", "", "    prompt 0  (10m ago)", "    a.txt +3 -1", "",
                                      "  › current  (return to current input)", "", "", ""}));
  // On "current" the line offers no arrows, since there is no action to choose.
  EXPECT_EQ(f.Actions(), (std::vector<std::string>{"", "", "  Action: return to current input"}));
}

TEST(RewindPanelTest, KeysMoveChooseAndRewindAfterClosing) {
  i18n::Set("en");
  RewindFixture f(6, 3);
  EXPECT_EQ(f.panel->ScrollOff(), 4);
  f.panel->Update(termui::KeyMsg{.type = K::kRight});  // changes the action unseen
  EXPECT_EQ(f.panel->Action(), RewindAction::kCodeOnly);
  // From "current" at row 6, three Ups reach row 3. That lies above offset 4, so the window
  // follows to 3.
  for (int i = 0; i < 3; ++i) f.panel->Update(termui::KeyMsg{.type = K::kUp});
  EXPECT_EQ(f.panel->Choice(), 3);
  EXPECT_EQ(f.panel->ScrollOff(), 3);
  auto body = f.Body();
  EXPECT_EQ(body[1], "  ↑ 3 more above");
  EXPECT_EQ(body[2], "  › prompt 3  (7m ago)");
  EXPECT_EQ(body[3], "    no file changed");
  // Rows 3 to 5 are shown out of seven, leaving "current" below. Three entries of three lines fill
  // the body exactly, so the hint is its last line and no padding follows.
  EXPECT_EQ(body.back(), "  ↓ 1 more below");
  EXPECT_EQ(f.Actions()[2], "  Action: ← Code only → (←→ to change)");
  // More presses than there are actions: the choice stops at the last one, and the Lefts further
  // down stop at the first.
  for (int i = 0; i < 5; ++i) f.panel->Update(termui::KeyMsg{.type = K::kRight});
  EXPECT_EQ(f.Actions()[2], "  Action: ← Conversation only → (←→ to change)");
  for (int i = 0; i < 5; ++i) f.panel->Update(termui::KeyMsg{.type = K::kLeft});
  EXPECT_EQ(f.panel->Action(), RewindAction::kBoth);
  // Two steps from kBoth reach conversation only, the 2 in the call expected at the end.
  f.panel->Update(termui::KeyMsg{.type = K::kRight});
  f.panel->Update(termui::KeyMsg{.type = K::kRight});
  // Nine presses from row 3 stop at row 0.
  for (int i = 0; i < 9; ++i) f.panel->Update(termui::KeyMsg{.type = K::kShiftTab});
  EXPECT_EQ(f.panel->Choice(), 0);
  termui::Cmd cmd = f.panel->Update(termui::KeyMsg{.type = K::kEnter});
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(cmd().Is<termui::QuitMsg>());
  EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"dismiss", "rewind:message-0,2"}));
}

TEST(RewindPanelTest, EnterOnCurrentAndEscChangeNothing) {
  {
    RewindFixture f(2, 3);
    // No command comes back although the "current" callback ran, and "dismiss" is recorded before
    // it.
    EXPECT_FALSE(f.panel->Update(termui::KeyMsg{.type = K::kEnter}));
    EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"dismiss", "current"}));
  }
  {
    RewindFixture f(2, 3);
    f.panel->Update(termui::KeyMsg{.type = K::kUp});
    EXPECT_FALSE(f.panel->Update(termui::KeyMsg{.type = K::kEsc}));
    // The fixture still holds the panel after Esc, so it can be sent a pasted Enter, which must
    // add no call to the one "dismiss".
    EXPECT_FALSE(f.panel->Update(termui::KeyMsg{.type = K::kEnter, .runes = U"\r", .paste = true}));
    EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"dismiss"}));
  }
}

TEST(RewindPanelTest, LabelsOfHostileAndEmptyPrompts) {
  i18n::Set("en");
  RewindPanelSpec spec;
  // No change records are given, so each label is a single line.
  spec.snapshots = {
      {.message_id = "0123456789abcdef", .timestamp = kNow},
      {.message_id = "m2", .timestamp = kNow, .user_prompt = "<command>/init</command>"},
      {.message_id = "m3", .timestamp = kNow, .user_prompt = "a\x1b[31m\nb\xff"}};
  spec.max_visible = 4;
  base::FakeClock clock(kNow);
  RewindPanel p(std::move(spec), &clock);
  // The first checkpoint has no prompt, so eight characters of its id stand in.
  EXPECT_EQ(p.Label(0, 80), (std::vector<std::string>{"01234567  (just now)"}));
  EXPECT_EQ(p.Label(1, 80), (std::vector<std::string>{"/init  (just now)"}));
  // The escape character turns into caret form, the line break into a space and the invalid byte
  // into the replacement character.
  EXPECT_EQ(p.Label(2, 80), (std::vector<std::string>{"a^[[31m b\uFFFD  (just now)"}));
  // Index 3 equals the number of snapshots, which makes it the "current" entry.
  EXPECT_EQ(p.Label(3, 80), (std::vector<std::string>{"current  (return to current input)"}));
}

TEST(RewindPanelTest, DrawnAtManySizes) {
  i18n::Set("en");
  RewindFixture f(30, 4);
  PanelHost host(f.panel);
  host.DrawAtSizes({3, 10, 40, 80, 160}, {3, 6, 14, 24, 50});
  for (int w = 1; w <= 10; ++w) {
    for (int h : {1, 2, 5}) EXPECT_FALSE(panel::RenderSpecPanel(*f.panel, w, h).empty());
  }
  // The panel starts on "current", whose footer differs; one Up selects a checkpoint and brings
  // the footer with the action keys.
  f.panel->Update(termui::KeyMsg{.type = K::kUp});
  const auto screen = host.Screen(80, 24);
  bool footer = false;
  for (const auto& l : screen) footer |= l.find("←→ action  Enter confirm") != std::string::npos;
  EXPECT_TRUE(footer);
}

}  // namespace rewind_panel_test
}  // namespace zedod::cli::tui::core
