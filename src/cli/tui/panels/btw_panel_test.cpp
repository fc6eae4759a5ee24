// The side-question panel alone: loading, answered and failed states, the
// keys in each, the history window and the answer's scrolling, the footer,
// and hostile answers at every size.
#include "cli/tui/panels/btw_panel.h"

#include <gtest/gtest.h>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/panel/panel_test_host.h"
#include "platform/termui/markdown.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace btw_panel_test {

namespace termui = platform::termui;
using panel::testing::CallRecorder;
using panel::testing::PanelHost;
using K = termui::KeyType;

// A panel wired to a real Markdown renderer and to a recorder that logs "dismiss" and "clear" by
// name. The spec's state is left at its default, which the first test shows to be loading. Answer
// and History call the panel's line builders directly and strip the styling, so tests compare
// plain text; as with real drawing, those calls also clamp the scroll offsets.
struct BtwFixture {
  explicit BtwFixture(std::vector<std::string> history, bool with_fork = true) {
    BtwPanelSpec spec;
    spec.history = std::move(history);
    spec.md_renderer = &md;
    spec.dismiss = rec.Record("dismiss");
    spec.clear = rec.Record("clear");
    if (with_fork) {
      // The fork command hands its question and answer back as a message, so a test can run it and
      // see what the panel passed on.
      spec.fork = [](std::string q, std::string a) -> termui::Cmd {
        return [q, a] { return termui::Msg(ForkFromBtwMsg{q, a}); };
      };
    }
    panel = std::make_shared<BtwPanel>(std::move(spec));
  }
  termui::Cmd Key(K type) { return panel->Update(termui::KeyMsg{.type = type}); }
  termui::Cmd Char(char32_t c) {
    return panel->Update(termui::KeyMsg{.type = K::kRunes, .runes = std::u32string(1, c)});
  }
  std::vector<std::string> Answer(int width, int height) {
    std::vector<std::string> out;
    for (auto& l : panel->AnswerBlockLines(width, height, theme)) {
      out.push_back(termui::StripAnsi(l));
    }
    return out;
  }
  std::vector<std::string> History(int width, int height) {
    std::vector<std::string> out;
    for (auto& l : panel->HistoryLines(width, height, theme)) out.push_back(termui::StripAnsi(l));
    return out;
  }
  termui::MarkdownRenderer md{termui::UiMarkdownStyle(), 60};
  panel::PanelTheme theme = panel::DefaultPanelTheme("btw");
  CallRecorder rec;
  // Declared last so that the fixture lets go of the panel before the renderer it points to.
  std::shared_ptr<BtwPanel> panel;
};

// Blank lines make each entry its own paragraph, so `n` entries render as n lines with n - 1 empty
// ones between them.
std::string Numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n\n";
  return s;
}

TEST(BtwPanelTest, LoadingOnlyEscClosesAndNothingForks) {
  i18n::Set("en");
  BtwFixture f({"why?"});
  // Frame 12 wraps round to index 12 % 10 = 2, the third spinner glyph.
  f.panel->SetFrame(12);
  EXPECT_EQ(f.Answer(40, 5), (std::vector<std::string>{"⠹ Answering…"}));
  EXPECT_EQ(f.panel->FooterText(), "Esc to dismiss");
  // None of these four keys may reach a callback while loading: Enter and Space are held back by
  // IsLoading, "f" and "x" by the need for an answered state.
  f.Key(K::kEnter);
  f.Key(K::kSpace);
  f.Char(U'f');
  f.Char(U'x');
  EXPECT_TRUE(f.rec.calls.empty());
  EXPECT_TRUE(f.panel->IsLoading());
  f.Key(K::kEsc);
  EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"dismiss"}));
}

TEST(BtwPanelTest, AnsweredForksClearsAndCloses) {
  i18n::Set("en");
  BtwFixture f({"first?", "why?"});
  f.panel->SetResponse("  because  \n");
  // Drawn as Markdown, with the renderer's margin.
  EXPECT_EQ(f.Answer(40, 5), (std::vector<std::string>{"  because"}));
  EXPECT_EQ(f.panel->FooterText(), "Esc to dismiss · f to fork · x to clear");
  // Clearing leaves one question, so the clear hint disappears from the footer while the fork hint
  // stays.
  f.Char(U'x');
  EXPECT_EQ(f.panel->History(), (std::vector<std::string>{"why?"}));
  EXPECT_EQ(f.panel->FooterText(), "Esc to dismiss · f to fork");
  // Alt+f and a pasted "f" are not the key.
  EXPECT_FALSE(f.panel->Update(termui::KeyMsg{.type = K::kRunes, .runes = U"f", .alt = true}));
  EXPECT_FALSE(f.panel->Update(termui::KeyMsg{.type = K::kRunes, .runes = U"ff"}));
  termui::Cmd cmd = f.Char(U'f');
  ASSERT_TRUE(cmd);
  const termui::Msg m = cmd();
  ASSERT_NE(m.As<ForkFromBtwMsg>(), nullptr);
  EXPECT_EQ(m.As<ForkFromBtwMsg>()->question, "why?");
  // The fork gets the trimmed answer, without the margin that the renderer adds on screen.
  EXPECT_EQ(m.As<ForkFromBtwMsg>()->answer, "because");
  // "clear" comes from the "x" press and "dismiss" from the fork, which closes the panel before
  // its command is returned.
  EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"clear", "dismiss"}));
}

TEST(BtwPanelTest, EmptyAnswersAndFailuresCannotFork) {
  i18n::Set("en");
  {
    BtwFixture f({"q"});
    // Whitespace trims to nothing, so the placeholder is drawn, through Markdown and therefore
    // with its margin, and forking is refused.
    f.panel->SetResponse(" \n ");
    EXPECT_EQ(f.Answer(40, 5), (std::vector<std::string>{"  No response received."}));
    EXPECT_FALSE(f.Char(U'f'));
    EXPECT_EQ(f.panel->FooterText(), "Esc to dismiss");
    f.Key(K::kSpace);
    EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"dismiss"}));
  }
  {
    BtwFixture f({"q", "r"});
    f.panel->SetError("");
    // Failures skip the Markdown renderer, so this line has no margin. An empty message is shown
    // as "unknown".
    EXPECT_EQ(f.Answer(40, 5), (std::vector<std::string>{"Side question failed: unknown"}));
    EXPECT_FALSE(f.Char(U'f'));
    // "x" needs an answered panel, so both questions survive in the failed state.
    f.Char(U'x');
    EXPECT_EQ(f.panel->History().size(), 2u);
    EXPECT_EQ(f.panel->FooterText(), "Esc to dismiss");
  }
  {
    BtwFixture f({"q"}, /*with_fork=*/false);
    f.panel->SetResponse("local status");
    EXPECT_EQ(f.panel->FooterText(), "Esc to dismiss");
  }
}

TEST(BtwPanelTest, AnswerScrollsByThreeWithHints) {
  i18n::Set("en");
  BtwFixture f({"q"});
  f.panel->SetResponse(Numbered(10));  // 19 lines: paragraphs apart
  // Draw before checking the footer: this call sets the overflow flag that selects the scrolling
  // hint.
  auto lines = f.Answer(40, 5);
  EXPECT_EQ(lines.front(), "  line 1");
  EXPECT_EQ(lines.back(), "… 14 more lines below");
  EXPECT_EQ(f.panel->FooterText(), "↑/↓ to scroll · Esc to dismiss · f to fork");
  f.Key(K::kDown);
  f.panel->Update(termui::KeyMsg{.type = K::kCtrlN});
  lines = f.Answer(40, 5);
  EXPECT_EQ(lines.front(), "… 6 more lines above");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "  line 5");
  for (int i = 0; i < 20; ++i) f.Key(K::kDown);
  lines = f.Answer(40, 5);
  // Twenty more presses ask for 66, and drawing clamps that to 19 - 5 = 14.
  EXPECT_EQ(f.panel->AnswerScrollOffset(), 14);
  EXPECT_EQ(lines.back(), "  line 10");
  for (int i = 0; i < 20; ++i) f.Key(K::kUp);
  EXPECT_EQ(f.panel->AnswerScrollOffset(), 0);
}

TEST(BtwPanelTest, LongHistoryScrollsWithTabFocus) {
  i18n::Set("en");
  std::vector<std::string> asked;
  for (int i = 1; i <= 9; ++i) asked.push_back("q" + std::to_string(i));
  BtwFixture f(asked);
  f.panel->SetResponse("a");
  // Nine entries in six rows start at index 3. That row, q4, gives way to the hint, so q5 is the
  // first question visible.
  EXPECT_EQ(f.History(40, 6), (std::vector<std::string>{"(+3 earlier /btw)", "/btw q5", "/btw q6",
                                                        "/btw q7", "/btw q8", "/btw q9"}));
  EXPECT_EQ(f.panel->FooterText(),
            "↑/↓ scroll answer · Tab focus btw history · Esc to dismiss · f to fork · x to clear");
  f.Key(K::kTab);
  EXPECT_TRUE(f.panel->HistoryFocused());
  f.Key(K::kUp);
  f.Key(K::kUp);
  // Offset 2 moves the window to q2 through q7, and the hints take both end rows.
  EXPECT_EQ(f.History(40, 6), (std::vector<std::string>{"(+1 earlier /btw)", "/btw q3", "/btw q4",
                                                        "/btw q5", "/btw q6", "(+2 newer /btw)"}));
  for (int i = 0; i < 10; ++i) f.Key(K::kUp);
  EXPECT_EQ(f.History(40, 6).front(), "/btw q1");
  // Ten more presses ask for 12; the draw above clamps that to 9 - 6 = 3, which brings q1 to the
  // top.
  EXPECT_EQ(f.panel->HistoryScrollOffset(), 3);
  // Six or fewer: Tab does nothing.
  BtwFixture g({"a", "b"});
  g.Key(K::kTab);
  EXPECT_FALSE(g.panel->HistoryFocused());
}

// Puts very long answers, escape sequences, wide characters and invalid UTF-8 through both the
// Markdown and the plain path, at sizes down to one column and one row.
TEST(BtwPanelTest, HostileQuestionsAndAnswersAtEverySize) {
  i18n::Set("en");
  std::string huge;
  for (int i = 0; i < 10000; ++i) huge += "row " + std::to_string(i) + "\n";
  // The second answer splits its literal after \x9b because a hex escape takes in all hex digits
  // that follow, and would swallow the "31".
  const std::string answers[] = {
      huge,
      "raw \x1b[2J\x1b]8;;http://evil\x07link\x1b]8;;\x07 and \x9b"
      "31m",
      "| a | b |\n|---|---|\n| 漢字 | 🙂 |\n\n```sh\necho \x1b[31m\n```\n",
      std::string("nul \0 byte \xff\xfe", 16),
      std::string(5000, '[') + std::string(3000, '>'),
  };
  for (const std::string& a : answers) {
    BtwFixture f({"\x1b]0;title\x07q\nnext", "漢字🙂 \xff"});
    f.panel->SetResponse(a);
    PanelHost host(f.panel);
    host.DrawAtSizes({5, 10, 11, 40, 120}, {3, 8, 24});
    for (int w = 1; w <= 10; ++w) {
      for (int h : {1, 2, 5}) EXPECT_FALSE(panel::RenderSpecPanel(*f.panel, w, h).empty());
    }
    // Scrolls by 12 lines first, so that the redraws without a renderer start from an offset that
    // may no longer fit.
    for (int i = 0; i < 4; ++i) f.Key(K::kDown);
    f.panel->SetMarkdownRenderer(nullptr);  // as on a resize, before the new one
    host.DrawAtSizes({7, 80}, {10});
    const std::string drawn = host.Draw(80, 12).text;
    // Looks for the operating-system-command introducer and the clear-screen sequence, not for
    // escapes in general, since the panel's own colours use those too.
    EXPECT_EQ(drawn.find("\x1b]"), std::string::npos);
    EXPECT_EQ(drawn.find("\x1b[2J"), std::string::npos);
  }
}

}  // namespace btw_panel_test
}  // namespace zedod::cli::tui::core
