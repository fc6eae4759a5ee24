// The worktree clean-up panel alone: "Keep" preselected, the moves, and
// what each answer calls and returns.
#include "cli/tui/panels/worktree_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;

// `paste` marks the key as pasted text, which the panel must ignore whatever the key's type.
termui::KeyMsg WtKey(termui::KeyType type, std::u32string runes = {}, bool paste = false) {
  termui::KeyMsg k;
  k.type = type;
  k.runes = std::move(runes);
  k.paste = paste;
  return k;
}

TEST(WorktreePanelTest, AnswersCallInOrderAndQuitOrStay) {
  using K = termui::KeyType;
  // `choice` is the selection expected after the last key, `calls` the callbacks in the order they
  // ran. The third and fourth rows show that moves stop at the ends: from 1, Shift+Tab gives 0 and
  // Up stays at 0; Up, Down, Tab gives 0, 1, 1.
  const struct {
    std::vector<K> keys;
    int choice;
    std::vector<std::string> calls;
    bool quits;
  } cases[] = {
      {{K::kEnter}, 1, {"dismiss", "keep"}, true},
      {{K::kUp, K::kEnter}, 0, {"dismiss", "delete"}, true},
      {{K::kShiftTab, K::kUp, K::kEnter}, 0, {"dismiss", "delete"}, true},
      {{K::kUp, K::kDown, K::kTab, K::kEnter}, 1, {"dismiss", "keep"}, true},
      {{K::kUp, K::kCtrlC}, 0, {"dismiss", "keep"}, true},
      {{K::kUp, K::kEsc}, 0, {"dismiss"}, false},
      {{K::kRunes, K::kSpace, K::kLeft}, 1, {}, false},
  };
  i18n::Set("en");
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    WorktreeCleanupPanel panel(
        "/repo/.zedod/worktrees/brave-otter/", [&] { calls.push_back("delete"); },
        [&] { calls.push_back("keep"); }, [&] { calls.push_back("dismiss"); });
    EXPECT_EQ(panel.WtName(), "brave-otter");
    EXPECT_EQ(panel.Choice(), 1);
    bool quit = false;
    for (K k : c.keys) {
      // Each key carries the rune "y", so the kRunes row also shows that typing a letter answers
      // nothing.
      termui::Cmd cmd = panel.Update(WtKey(k, U"y"));
      // Update only hands back a command; it has to be run to see whether its message is the quit.
      if (cmd && cmd().Is<termui::QuitMsg>()) quit = true;
    }
    EXPECT_EQ(panel.Choice(), c.choice);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(quit, c.quits);
  }
}

TEST(WorktreePanelTest, APastedEnterAnswersNothing) {
  int calls = 0;
  WorktreeCleanupPanel panel("/w", [&] { ++calls; }, [&] { ++calls; }, [&] { ++calls; });
  EXPECT_FALSE(panel.Update(WtKey(termui::KeyType::kRunes, U"\r", true)));
  // The type is that of a real Enter, so the paste flag alone keeps this key from answering.
  EXPECT_FALSE(panel.Update(WtKey(termui::KeyType::kEnter, U"\r", true)));
  EXPECT_EQ(calls, 0);
}

TEST(WorktreePanelTest, BodyNamesTheWorktreeInCaretForm) {
  i18n::Set("en");
  // The name holds an escape, a bell and a line break; all three must come out as visible carets
  // on a single line.
  WorktreeCleanupPanel panel("/repo/wt\x1b]0;x\x07\n", nullptr, nullptr, nullptr);
  EXPECT_EQ(panel.BodyLines(),
            (std::vector<std::string>{"  Worktree: wt^[]0;x^G^J", "  Delete this worktree?"}));
  EXPECT_EQ(panel.Options(), (std::vector<std::string>{"Delete", "Keep"}));
}

}  // namespace
}  // namespace zedod::cli::tui::core
