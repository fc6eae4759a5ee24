// The language and memory pickers alone: where they start, that they close
// before they answer, which keys answer, and their frames.
#include "cli/tui/panels/language_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/panel_test_host.h"
#include "cli/tui/panels/memory_panel.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;

// Every size down to one column: each drawn line exactly as wide as offered
// (a frame narrower than its words wraps, so the rows may outnumber it).
void LangTinyDraw(panel::Panel& p, std::initializer_list<int> widths,
                  std::initializer_list<int> heights) {
  // Measures each line without its styling, as escape codes take no columns, and names the size
  // and the line on failure.
  for (int w : widths) {
    for (int h : heights) {
      for (const std::string& l : termui::SplitLines(panel::RenderSpecPanel(p, w, h))) {
        EXPECT_EQ(termui::StringWidth(termui::StripAnsi(l)), w) << w << "x" << h << ": " << l;
      }
    }
  }
}

// The callbacks hold `calls` by reference, so it must outlive the spec and any panel built from
// it. Both return empty commands; the tests look only at the order of the entries.
LanguagePickerSpec LangPickerSpec(int initial, std::vector<std::string>& calls) {
  LanguagePickerSpec spec;
  spec.languages = {"en", "zh"};
  spec.initial = initial;
  spec.on_select = [&calls](const std::string& l) {
    calls.push_back("select:" + l);
    return termui::Cmd();
  };
  spec.on_dismiss = [&calls] {
    calls.push_back("dismiss");
    return termui::Cmd();
  };
  return spec;
}

TEST(LanguagePanelTest, StartsOnTheCurrentLanguageAndClosesBeforeAnswering) {
  i18n::Set("en");
  // The highlight stops at both ends: two Downs from 0 stay on 1, and Shift+Tab then Up from 1
  // stay on 0. The last case presses keys that neither move nor answer, so no callback runs.
  const struct {
    int initial;
    std::vector<K> keys;
    int choice;
    std::vector<std::string> calls;
  } cases[] = {
      {1, {K::kEnter}, 1, {"dismiss", "select:zh"}},
      {0, {K::kDown, K::kDown, K::kEnter}, 1, {"dismiss", "select:zh"}},
      {1, {K::kShiftTab, K::kUp, K::kEnter}, 0, {"dismiss", "select:en"}},
      {7, {K::kTab, K::kEsc}, 1, {"dismiss"}},  // a code outside the list: the first entry
      {0, {K::kSpace, K::kLeft, K::kRunes}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    // A new panel per case, so neither the highlight nor the recorded calls carry over.
    auto p = std::make_shared<LanguageSelectorPanel>(LangPickerSpec(c.initial, calls));
    panel::testing::PanelHost host(p);
    for (K k : c.keys) host.Press(k);
    EXPECT_EQ(p->Choice(), c.choice);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(LanguagePanelTest, AnswersAfterTheSlotLetItGo) {
  // The opener's slot holds the only reference; closing empties it.
  std::shared_ptr<panel::Panel> slot;
  std::vector<std::string> calls;
  LanguagePickerSpec spec = LangPickerSpec(1, calls);
  // Replaces the recording callback with one that also empties the slot, which destroys the panel
  // while its Update is still running. The select callback can run afterwards only because Update
  // copied it and the language beforehand.
  spec.on_dismiss = [&] {
    slot = nullptr;
    calls.push_back("dismiss");
    return termui::Cmd();
  };
  slot = std::make_shared<LanguageSelectorPanel>(std::move(spec));
  // Called through the slot itself, so that no second owner keeps the panel alive.
  slot->Update(termui::KeyMsg{.type = K::kEnter});
  EXPECT_EQ(calls, (std::vector<std::string>{"dismiss", "select:zh"}));
}

TEST(LanguagePanelTest, FrameShowsBothNamesWideCharactersLinedUp) {
  std::vector<std::string> calls;
  panel::testing::PanelHost host(std::make_shared<LanguageSelectorPanel>(LangPickerSpec(1, calls)));
  // One panel is drawn under both languages: the heading follows the catalogue at each draw, while
  // the display names stay the same.
  for (const char* lang : {"en", "zh"}) {
    i18n::Set(lang);
    const std::vector<std::string> screen = host.Screen(40, 10);
    ASSERT_GE(screen.size(), 5u) << lang;
    // The colon is not part of the catalogue text; the drawn heading adds it.
    EXPECT_EQ(screen[1], "  " + i18n::T("language.select_header") + ":");
    EXPECT_EQ(screen[3], "    English");
    EXPECT_EQ(screen[4], "  › 简体中文");
    // (One column cannot hold a wide character: two is the least.)
    LangTinyDraw(host.panel(), {2, 3, 5, 8, 10, 40}, {1, 2, 4, 10});
  }
  // Puts the language back, so that tests running later don't start in Chinese.
  i18n::Set("en");
}

// A chosen file closes the panel first and is then viewed or edited. Only a single typed
// lower-case "e" edits: "E", "ee" and a pasted "e" do nothing. Two Downs over two files stay on
// the second, hence /g/MEMORY.md.
TEST(MemoryPanelTest, EnterViewsELowerCaseEditsEscCloses) {
  i18n::Set("en");
  const struct {
    std::vector<termui::KeyMsg> keys;
    std::vector<std::string> calls;
  } cases[] = {
      {{{.type = K::kEnter}}, {"dismiss", "view:/p/MEMORY.md"}},
      {{{.type = K::kDown}, {.type = K::kDown}, {.type = K::kEnter}},
       {"dismiss", "view:/g/MEMORY.md"}},
      {{{.type = K::kTab}, {.type = K::kRunes, .runes = U"e"}}, {"dismiss", "edit:/g/MEMORY.md"}},
      {{{.type = K::kRunes, .runes = U"E"}, {.type = K::kRunes, .runes = U"ee"}}, {}},
      {{{.type = K::kRunes, .runes = U"e", .paste = true}}, {}},
      {{{.type = K::kEsc}}, {"dismiss"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    MemoryPanelActions a;
    a.view = [&](const MemoryItem& i) {
      calls.push_back("view:" + i.path);
      return termui::Cmd();
    };
    a.edit = [&](const MemoryItem& i) {
      calls.push_back("edit:" + i.path);
      return termui::Cmd();
    };
    // Unlike the language picker's on_dismiss, this callback returns no command.
    a.dismiss = [&] { calls.push_back("dismiss"); };
    panel::testing::PanelHost host(
        std::make_shared<MemoryPanel>(std::vector<MemoryItem>{{"Project Memory", "/p/MEMORY.md"},
                                                              {"Global Memory", "/g/MEMORY.md"}},
                                      std::move(a)));
    for (const termui::KeyMsg& k : c.keys) host.Send(k);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(MemoryPanelTest, FrameListsTheFilesUnderTheHeading) {
  i18n::Set("en");
  // No actions are needed, since this test only draws. The second name carries a clear-screen
  // sequence and a line feed, which must show as ^[[2J^J on a single row.
  panel::testing::PanelHost host(std::make_shared<MemoryPanel>(
      std::vector<MemoryItem>{{"Project Memory", "/p"}, {"Global\x1b[2J\n", "/g"}},
      MemoryPanelActions{}));
  const std::vector<std::string> screen = host.Screen(80, 24);
  // The frame takes just the seven rows it needs, although 24 are offered.
  ASSERT_EQ(screen.size(), 7u);
  EXPECT_EQ(screen[1], "  Select memory file:");
  EXPECT_EQ(screen[3], "  › Project Memory");
  EXPECT_EQ(screen[4], "    Global^[[2J^J");
  EXPECT_EQ(screen[6], "  enter: view · e: edit in $EDITOR · esc: cancel");
  // One column is included here, unlike for the language picker, because these names hold no
  // two-column characters.
  LangTinyDraw(host.panel(), {1, 2, 3, 7, 10, 80}, {1, 2, 3, 24});
}

}  // namespace
}  // namespace zedod::cli::tui::core
