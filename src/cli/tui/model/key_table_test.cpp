// The key table and the update loop's handling of keys, window sizes and
// the Ctrl+C exit window, driven through Update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tui/conversation/blocks.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/static_panel.h"
#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using termui::KeyType;

termui::KeyMsg KeyOf(KeyType type, bool alt = false) {
  termui::KeyMsg k;
  k.type = type;
  k.alt = alt;
  return k;
}

termui::KeyMsg Typed(std::string_view text) {
  termui::KeyMsg k;
  k.type = KeyType::kRunes;
  for (unsigned char c : text) k.runes.push_back(c);
  return k;
}

// What a returned command does when run: "none", "quit", "tick" or "other".
std::string KindOf(const termui::Cmd& cmd) {
  if (!cmd) return "none";
  const termui::Msg msg = cmd();
  if (!msg) return "none";
  if (msg.Is<termui::QuitMsg>()) return "quit";
  if (msg.Is<termui::TickMsg>()) return "tick";
  return "other";
}

struct KeyHost {
  StaticAppInfo app;
  Model m{app};
  std::vector<std::string> printed;
  KeyHost() {
    (void)m.composer.Focus();
    Size(80, 24);
  }
  void Size(int w, int h) {
    testing::Drive(m, [w, h] { return termui::Msg(termui::WindowSizeMsg{w, h}); }, printed);
  }
  std::string Press(const termui::KeyMsg& k) { return KindOf(m.Update(termui::Msg(k))); }
};

TEST(KeyTableTest, CtrlCTwiceQuitsAndAnOlderTimerCannotCloseANewerWindow) {
  KeyHost h;
  EXPECT_EQ(h.Press(KeyOf(KeyType::kCtrlC)), "tick");
  EXPECT_TRUE(h.m.ctrl_c_pending);
  EXPECT_NE(termui::StripAnsi(h.m.RenderStatusBar()).find("press ctrl+c again to exit"),
            std::string::npos);
  const uint64_t first = h.m.ctrl_c_generation();
  h.m.Update(termui::Msg(CtrlCResetMsg{first}));  // the second passed
  EXPECT_FALSE(h.m.ctrl_c_pending);

  EXPECT_EQ(h.Press(KeyOf(KeyType::kCtrlC)), "tick");  // only the window reopens
  h.m.Update(termui::Msg(CtrlCResetMsg{first}));      // the old timer
  EXPECT_TRUE(h.m.ctrl_c_pending);
  EXPECT_EQ(h.Press(KeyOf(KeyType::kCtrlC)), "quit");
  EXPECT_FALSE(h.m.ctrl_c_pending);
}

TEST(KeyTableTest, AnotherKeyClosesTheExitWindow) {
  KeyHost h;
  h.Press(KeyOf(KeyType::kCtrlC));
  h.Press(Typed("a"));
  EXPECT_FALSE(h.m.ctrl_c_pending);
  EXPECT_EQ(h.Press(KeyOf(KeyType::kCtrlC)), "tick");
}

TEST(KeyTableTest, CtrlCOrEscDuringARunQueuesInterjectionsAndCancels) {
  for (KeyType key : {KeyType::kCtrlC, KeyType::kEsc}) {
    KeyHost h;
    int cancelled = 0;
    h.m.cancel_run = [&] { ++cancelled; };
    h.m.running = true;
    h.m.content.AddQueuedMessage({.id = "q1", .display_text = "queued"});
    h.m.content.AddPendingSteer({.id = "s1", .display_text = "one"});
    h.m.content.AddPendingSteer({.id = "s2", .display_text = "two"});
    EXPECT_EQ(h.Press(KeyOf(key)), "none");
    EXPECT_EQ(cancelled, 1);
    EXPECT_FALSE(h.m.ctrl_c_pending);
    EXPECT_TRUE(h.m.content.PendingSteers().empty());
    std::vector<std::string> ids;
    for (const auto& q : h.m.content.QueuedMessages()) ids.push_back(q.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"q1", "s1", "s2"}));
  }
}

TEST(KeyTableTest, LineBreaksAndInertKeys) {
  struct Case {
    std::string name;
    termui::KeyMsg key;
    bool running;
    bool panel;
    std::string want_value;  // after "ab" was typed
  };
  const std::vector<Case> cases = {
      {"ctrl+j", KeyOf(KeyType::kCtrlJ), false, false, "ab\n"},
      {"ctrl+j running", KeyOf(KeyType::kCtrlJ), true, false, "ab"},
      {"ctrl+j panel", KeyOf(KeyType::kCtrlJ), false, true, "ab"},
      {"alt+enter", KeyOf(KeyType::kEnter, true), false, false, "ab\n"},
      {"alt+enter running", KeyOf(KeyType::kEnter, true), true, false, "ab\n"},
      {"enter", KeyOf(KeyType::kEnter), false, false, "ab"},
      {"esc idle", KeyOf(KeyType::kEsc), false, false, "ab"},
      {"ctrl+o without tasks", KeyOf(KeyType::kCtrlO), false, false, "ab"},
  };
  struct NoPanel final : panel::StaticPanel {
    NoPanel() : StaticPanel({"panel"}) {}
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyHost h;
    h.Press(Typed("ab"));
    h.m.running = c.running;
    if (c.panel) h.m.active_panel = std::make_shared<NoPanel>();
    h.Press(c.key);
    EXPECT_EQ(h.m.composer.Value(), c.want_value);
  }
}

TEST(KeyTableTest, CtrlOTogglesANonEmptyTaskList) {
  KeyHost h;
  h.m.content.ShowRunningIndicator("thinking", "awaiting input");
  auto tl = h.m.content.TaskList();
  ASSERT_TRUE(tl);
  h.Press(KeyOf(KeyType::kCtrlO));  // empty: the key goes on to the text area
  EXPECT_FALSE(h.m.task_list_expanded);
  tl->tasks.assign(5, {"task", "pending"});
  EXPECT_EQ(h.Press(KeyOf(KeyType::kCtrlO)), "none");
  EXPECT_TRUE(h.m.task_list_expanded);
  EXPECT_TRUE(tl->expanded);
  h.Press(KeyOf(KeyType::kCtrlO));
  EXPECT_FALSE(h.m.task_list_expanded);
}

TEST(KeyTableTest, UpAndDownCycleSuggestionsThenMoveTheCursorThenBrowseHistory) {
  KeyHost h;
  // "/m" lists three commands; each move rebuilds the list from the text.
  h.m.composer.SetValue("/m");
  h.m.RebuildSuggestionHint();
  ASSERT_EQ(h.m.suggestion.count, 3);
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    h.Press(KeyOf(KeyType::kDown));
    seen.push_back(h.m.suggestion.selected_idx);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 0, 1}));
  h.m.suggestion.selected_idx = 0;
  h.Press(KeyOf(KeyType::kUp));
  EXPECT_EQ(h.m.suggestion.selected_idx, 2);
  h.m.composer.ResetBuffer();
  h.m.RebuildSuggestionHint();
  ASSERT_EQ(h.m.suggestion.count, 0);

  InputSnapshot older;
  older.text = "older";
  h.m.history.Push(older);
  h.Press(Typed("draft"));
  h.m.running = true;  // during a run Up does nothing
  h.Press(KeyOf(KeyType::kUp));
  EXPECT_EQ(h.m.composer.Value(), "draft");
  h.m.running = false;
  h.Press(KeyOf(KeyType::kUp));
  EXPECT_EQ(h.m.composer.Value(), "older");
  h.Press(KeyOf(KeyType::kDown));
  EXPECT_EQ(h.m.composer.Value(), "draft");

  // On a second row, Up moves the cursor instead of browsing.
  h.m.composer.SetValue("one\ntwo");
  h.Press(KeyOf(KeyType::kUp));
  EXPECT_EQ(h.m.composer.Widget().Line(), 0);
  EXPECT_EQ(h.m.composer.Value(), "one\ntwo");

  // With an image attached Up on the first row selects it.
  h.m.composer.AddImage({});
  h.Press(KeyOf(KeyType::kUp));
  EXPECT_EQ(h.m.composer.SelectedImageIndex(), 0);
  EXPECT_EQ(h.m.composer.Value(), "one\ntwo");
}

TEST(InputBoxTest, DisplayLinesCountWrappedLinesUpToTheCap) {
  struct Case {
    std::string text;
    int width, cap, want;
  };
  const std::vector<Case> cases = {
      {"", 10, 6, 1},
      {"abc", 10, 6, 1},
      {"0123456789", 10, 6, 2},  // a full line: the cursor's cell starts another
      {"a\nb\nc", 10, 6, 3},
      {"\n\n\n\n\n\n\n\n", 10, 6, 6},
      {std::string(95, 'x'), 10, 6, 6},
      {"中文中文中文", 4, 6, 4},  // wide characters, 2 cells each
      {std::string("a\0b\xff\xfe"), 10, 6, 1},
      {"abc", 0, 6, 4},          // a width below 1 counts as 1: a cell per line
      {"abc", -5, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.width));
    EXPECT_EQ(InputDisplayLines(c.text, c.width, c.cap), c.want);
  }
  // A 1 MiB single line stops counting at the cap.
  EXPECT_EQ(InputDisplayLines(std::string(1 << 20, 'y'), 78, kMaxInputLines), kMaxInputLines);
}

TEST(InputBoxTest, TheBoxGrowsWithItsTextUpToSixLines) {
  KeyHost h;
  EXPECT_EQ(h.m.composer.Widget().Height(), 1);
  h.Press(Typed("a"));
  for (int i = 0; i < 3; ++i) h.Press(KeyOf(KeyType::kEnter, true));
  EXPECT_EQ(h.m.composer.Widget().Height(), 4);
  for (int i = 0; i < 10; ++i) h.Press(KeyOf(KeyType::kCtrlJ));
  EXPECT_EQ(h.m.composer.Widget().Height(), kMaxInputLines);
  termui::KeyMsg paste = Typed("");
  paste.paste = true;
  paste.runes.assign(1 << 20, U'p');
  h.Press(paste);
  EXPECT_EQ(h.m.composer.Widget().Height(), kMaxInputLines);
  h.m.composer.SetValue("");
  h.Press(Typed("b"));
  EXPECT_EQ(h.m.composer.Widget().Height(), 1);
}

// The keyboard protocol's pop is registered with the toolkit's terminal
// restore (written on every way out, signals included), never written by
// the model itself.
TEST(KeyTableTest, InitRegistersTheKeyboardProtocolWithTheTerminalRestore) {
  StaticAppInfo app;
  Model m{app};
  const termui::Cmd init = m.Init();
  ASSERT_TRUE(init);
  const termui::Msg msg = init();
  // One command alone (no cursor blink to start) is not wrapped in a batch.
  const auto* batch = msg.As<termui::BatchMsg>();
  const std::vector<termui::Cmd> cmds = batch != nullptr ? batch->cmds : std::vector{init};
  int modes = 0;
  for (const auto& c : cmds) {
    if (!c) continue;
    const termui::Msg sub = c();
    if (const auto* mode = sub.As<termui::TerminalModeMsg>()) {
      ++modes;
      EXPECT_EQ(mode->enter, "\x1b[>1u");
      EXPECT_EQ(mode->exit, "\x1b[<u");
    }
  }
  EXPECT_EQ(modes, 1);
}

TEST(KeyTableTest, UnchangedWindowSizeCausesNoRepaint) {
  KeyHost h;
  ASSERT_TRUE(h.m.header_printed());
  const uint64_t gen = h.m.generation();
  h.printed.clear();
  h.Size(80, 24);
  EXPECT_EQ(h.m.generation(), gen);
  EXPECT_TRUE(h.printed.empty());
  h.Size(81, 24);
  EXPECT_EQ(h.m.generation(), gen + 1);
  EXPECT_FALSE(h.printed.empty());
}

}  // namespace
}  // namespace zedod::cli::tui::core
