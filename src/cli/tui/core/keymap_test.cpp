// The edit-last-queued key: which keys it takes, and the hint the view
// shows for each setting and terminal.
#include "cli/tui/core/keymap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace zedod::cli::tui::core::keymap_test {

namespace termui = platform::termui;

// The lookup owns its map, so it stays usable after the argument is gone. A missing name gives an
// empty string, the same answer the process lookup gives for an unset variable.
EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Runs both accepted keys and a set of near misses against settings that leave the feature on,
// then checks that "off" disables both keys.
TEST(KeymapTest, BothKeysWorkUnlessTheSettingIsOff) {
  const termui::KeyMsg shift_left{.type = termui::KeyType::kShiftLeft};
  const termui::KeyMsg alt_up{.type = termui::KeyType::kUp, .alt = true};
  // Each entry misses by one detail: Up without Alt, Left without Shift, Alt on the wrong arrow,
  // Shift on the wrong arrow, and the arrow character arriving as typed text.
  const std::vector<termui::KeyMsg> others = {
      {.type = termui::KeyType::kUp},
      {.type = termui::KeyType::kLeft},
      {.type = termui::KeyType::kLeft, .alt = true},
      {.type = termui::KeyType::kShiftUp},
      {.type = termui::KeyType::kRunes, .runes = U"\u2191"},
  };
  // The explicit length 4 keeps the leading NUL, which a plain literal would end at. Trimming must
  // not remove that NUL, so the value is not "off" and the keys still work.
  const std::vector<std::string> kept = {"",       " ALT+Up ", "shift-left",
                                         "ctrl+e", std::string("\0off", 4), "\xff\xfe"};
  for (const std::string& setting : kept) {
    EXPECT_TRUE(MatchesEditLastQueuedKey(shift_left, setting)) << setting;
    EXPECT_TRUE(MatchesEditLastQueuedKey(alt_up, setting)) << setting;
    for (const auto& k : others) EXPECT_FALSE(MatchesEditLastQueuedKey(k, setting)) << setting;
  }
  for (const std::string& setting : std::vector<std::string>{"off", "OFF", "  Off\t"}) {
    EXPECT_FALSE(MatchesEditLastQueuedKey(shift_left, setting)) << setting;
    EXPECT_FALSE(MatchesEditLastQueuedKey(alt_up, setting)) << setting;
  }
}

// A recognised setting wins over the terminal, as in the first case, where Alt+Up is advertised
// even inside tmux. The terminal decides only for empty or unknown settings.
TEST(KeymapTest, TheHintFollowsTheSettingThenTheTerminal) {
  // The expected texts are the English ones, so the test relies on English being the current
  // language.
  const std::string alt = "Alt+↑ to edit last queued";
  const std::string shift = "Shift+← to edit last queued";
  struct Case {
    std::string setting;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // An empty TMUX counts as not being in tmux. "alt+up" with length 7 carries a trailing NUL and
  // so is an unknown value, which still gives Alt+Up because the environment is empty; the 10000
  // trailing spaces are trimmed away.
  const std::vector<Case> cases = {
      {" ALT+Up ", {{"TMUX", "/tmp/tmux-1/default,1,0"}}, alt},
      {"alt-up", {}, alt},
      {"altup", {{"TERM_PROGRAM", "vscode"}}, alt},
      {"Shift+Left", {}, shift},
      {"shiftleft", {}, shift},
      {"OFF", {}, ""},
      {" off ", {{"TMUX", "x"}}, ""},
      {"", {}, alt},
      {"", {{"TMUX", "/tmp/tmux-1/default,1,0"}}, shift},
      {"", {{"TMUX", ""}}, alt},
      {"", {{"TERM_PROGRAM", "vscode"}}, shift},
      {"", {{"TERM_PROGRAM", "WarpTerminal"}}, shift},
      {"", {{"TERM_PROGRAM", "Apple_Terminal"}}, shift},
      {"", {{"TERM_PROGRAM", "VSCODE"}}, alt},  // exact names only
      {"", {{"TERM_PROGRAM", "iTerm.app"}}, alt},
      {"ctrl+e", {{"TERM_PROGRAM", "vscode"}}, shift},  // unknown: the terminal decides
      {std::string("alt+up\0", 7), {}, alt},
      {"alt+up" + std::string(10000, ' '), {}, alt},
      {"\xc3\x28", {{"TMUX", "1"}}, shift},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EditLastQueuedHintText(c.setting, EnvOf(c.env)), c.want) << "[" << c.setting << "]";
  }
}

TEST(KeymapTest, TheProcessEnvironmentIsReadWithoutALookup) {
  const char* tmux = std::getenv("TMUX");
  // The values are copied because setenv and unsetenv may invalidate the pointers getenv returned.
  const std::string saved_tmux = tmux != nullptr ? tmux : "";
  const char* program = std::getenv("TERM_PROGRAM");
  const std::string saved_program = program != nullptr ? program : "";
  ::unsetenv("TMUX");
  ::setenv("TERM_PROGRAM", "vscode", 1);
  // TMUX had to be unset first, since it is checked before TERM_PROGRAM and would also make the
  // later xterm check fail.
  EXPECT_TRUE(IsTerminalAltUpUnreliable());
  EXPECT_EQ(ResolveEditLastQueuedHint(""), EditLastQueuedKey::kShiftLeft);
  ::setenv("TERM_PROGRAM", "xterm", 1);
  EXPECT_FALSE(IsTerminalAltUpUnreliable());
  EXPECT_EQ(ResolveEditLastQueuedHint(""), EditLastQueuedKey::kAltUp);
  // TMUX was unset above, so it needs restoring only if it had a value.
  if (tmux != nullptr) ::setenv("TMUX", saved_tmux.c_str(), 1);
  if (program != nullptr) {
    ::setenv("TERM_PROGRAM", saved_program.c_str(), 1);
  } else {
    ::unsetenv("TERM_PROGRAM");
  }
}

}  // namespace zedod::cli::tui::core::keymap_test
