// The resume picker alone: the scrolling window and its hints, the labels
// (titles, prompts, slash commands, hostile text, ages on a fake clock),
// and what Enter and Esc call and return.
#include "cli/tui/panels/resume_panel.h"

#include <gtest/gtest.h>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/panel_test_host.h"
#include "platform/termui/commands.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace resume_panel_test {

namespace termui = platform::termui;
using panel::testing::CallRecorder;
using panel::testing::PanelHost;
using K = termui::KeyType;
using std::chrono::minutes;

// A fixed instant, 500000 hours after the epoch. The sessions' times are counted back from it and
// the fake clock starts at it, so the ages in the labels do not depend on when the test runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::hours(500000));

// Entry i is 3 + i minutes old, so the list runs newest first as the panel expects, and a title
// tells its age: "title 5" must show 8 minutes.
std::vector<localenv::SessionSummary> Sessions(int n) {
  std::vector<localenv::SessionSummary> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({.id = "s" + std::to_string(i),
                   .title = "title " + std::to_string(i),
                   .mod_time = kNow - minutes(3 + i)});
  }
  return out;
}

// The callbacks capture `this` to reach `rec`, so a fixture must stay where it was built. `clock`
// is declared before `panel` because the panel keeps a pointer to it and members are destroyed in
// reverse order.
struct ResumeFixture {
  explicit ResumeFixture(std::vector<localenv::SessionSummary> s, int max_visible,
                         bool cancel = false)
      : clock(kNow) {
    ResumePanelSpec spec;
    spec.sessions = std::move(s);
    spec.max_visible = max_visible;
    // The call is recorded at once, while the quit message comes from running the returned
    // command, so a test can check the call and the returned command separately.
    spec.on_resume = [this](const localenv::SessionSummary& c) {
      rec.calls.push_back("resume:" + c.id);
      return termui::Cmd([] { return termui::Msg(termui::QuitMsg{}); });
    };
    spec.dismiss = rec.Record("dismiss");
    // Without `cancel` the callback stays empty, which is the case where Esc has to close the
    // panel instead.
    if (cancel) {
      spec.on_cancel = [this] {
        rec.calls.push_back("cancel");
        return termui::Quit();
      };
    }
    panel = std::make_shared<ResumePanel>(std::move(spec), &clock);
  }
  base::FakeClock clock;
  CallRecorder rec;
  std::shared_ptr<ResumePanel> panel;
};

TEST(ResumePanelTest, WindowScrollsWithTheHighlightAndShowsHints) {
  i18n::Set("en");
  ResumeFixture f(Sessions(20), 5);
  PanelHost host(f.panel);
  // Rows 0 to 4 fill the window of five; the fifth Down reaches row 5, one past them, so the
  // window moves by a single row.
  for (int i = 0; i < 5; ++i) host.Press(K::kDown);
  EXPECT_EQ(f.panel->Choice(), 5);
  EXPECT_EQ(f.panel->ScrollOff(), 1);
  const auto body = f.panel->BodyLines(80, panel::DefaultPanelTheme("selector"));
  // 2 × 5 + 3 lines: a blank, the upper hint, a label and a blank for each of five entries, and
  // the lower hint. Entry 1 is the first shown, at index 2, so entry 5 stands at 2 + 2 × 4 = 10.
  ASSERT_EQ(body.size(), 13u);
  EXPECT_EQ(termui::StripAnsi(body[1]), "  ↑ 1 more above");
  EXPECT_EQ(termui::StripAnsi(body[2]), "    title 1  (4m ago)");
  EXPECT_EQ(termui::StripAnsi(body[10]), "  › title 5  (8m ago)");
  // Entries 1 to 5 are in view, so 20 - 6 = 14 remain below.
  EXPECT_EQ(termui::StripAnsi(body[12]), "  ↓ 14 more below");
  // No wrap-around, and Tab / Shift+Tab move as the arrows.
  for (int i = 0; i < 30; ++i) host.Press(K::kTab);
  // Thirty presses from row 5 would pass the end; the highlight stops at 19 and the last full
  // window starts at 20 - 5 = 15.
  EXPECT_EQ(f.panel->Choice(), 19);
  EXPECT_EQ(f.panel->ScrollOff(), 15);
  for (int i = 0; i < 30; ++i) host.Press(K::kShiftTab);
  EXPECT_EQ(f.panel->Choice(), 0);
  EXPECT_EQ(f.panel->ScrollOff(), 0);
  EXPECT_TRUE(f.rec.calls.empty());
}

TEST(ResumePanelTest, OneEntryPadsTheBody) {
  i18n::Set("en");
  ResumeFixture f(Sessions(1), 3);
  // With a single entry both keys meet a limit, so the highlight has nowhere to go.
  f.panel->Update(termui::KeyMsg{.type = K::kDown});
  f.panel->Update(termui::KeyMsg{.type = K::kUp});
  EXPECT_EQ(f.panel->Choice(), 0);
  const auto body = f.panel->BodyLines(80, panel::DefaultPanelTheme("selector"));
  EXPECT_EQ(body.size(), 9u);  // 2 × 3 + 3 for a window of three
  // The entry keeps index 2 although nothing is hidden above: the upper hint's line is there even
  // when empty.
  EXPECT_EQ(termui::StripAnsi(body[2]), "  › title 0  (3m ago)");
}

TEST(ResumePanelTest, EnterResumesAfterClosingEscClosesOrCancels) {
  {
    ResumeFixture f(Sessions(3), 3);
    f.panel->Update(termui::KeyMsg{.type = K::kDown});
    termui::Cmd cmd = f.panel->Update(termui::KeyMsg{.type = K::kEnter});
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(cmd().Is<termui::QuitMsg>());
    // The order matters: the panel is dismissed before the session is handed over. "s1" also shows
    // that Down moved the choice off the first entry.
    EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"dismiss", "resume:s1"}));
  }
  {
    ResumeFixture f(Sessions(3), 3);
    EXPECT_FALSE(f.panel->Update(termui::KeyMsg{.type = K::kEsc}));
    EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"dismiss"}));
  }
  {
    ResumeFixture f(Sessions(3), 3, /*cancel=*/true);
    termui::Cmd cmd = f.panel->Update(termui::KeyMsg{.type = K::kEsc});
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(cmd().Is<termui::QuitMsg>());
    // No "dismiss" is recorded: with a cancel callback, Esc leaves closing to the command it
    // returns.
    EXPECT_EQ(f.rec.calls, (std::vector<std::string>{"cancel"}));
  }
  {
    ResumeFixture f(Sessions(3), 3);
    // A pasted line break arrives as an Enter key with `paste` set, and must not pick a session.
    // The plain "q" after it checks that a key without a meaning here calls nothing either.
    termui::KeyMsg paste{.type = K::kEnter, .runes = U"\r", .paste = true};
    EXPECT_FALSE(f.panel->Update(paste));
    EXPECT_FALSE(f.panel->Update(termui::KeyMsg{.type = K::kRunes, .runes = U"q"}));
    EXPECT_TRUE(f.rec.calls.empty());
  }
}

TEST(ResumePanelTest, Labels) {
  i18n::Set("en");
  // The expected texts fix the cutting rules. Width 5 still leaves the text ten columns, seven
  // letters and three dots; width 300 gives it sixty, 57 and three. Cuts count columns, not
  // characters: four double-width characters and the dots take 11. Ages round down, so 50 hours
  // read as 2 days.
  const struct {
    const char* name;
    std::string title, last_user;
    int age_minutes;
    int width;
    std::string want;
  } cases[] = {
      {"title first", "T", "prompt", 3, 80, "T  (3m ago)"},
      {"last prompt without a title", "", "prompt", 0, 80, "prompt  (just now)"},
      {"slash command", "", "<command>/review</command> x", 120, 80, "/review  (2h ago)"},
      {"unclosed command", "", "<command>/review", 60 * 50, 80, "(untitled)  (2d ago)"},
      {"untitled", "", "", 3, 80, "(untitled)  (3m ago)"},
      {"line breaks", "a\nb\r\nc", "", 3, 80, "a b^M c  (3m ago)"},
      {"escape sequences", "\x1b]8;;http://x\x07link\x1b[2J", "", 3, 80,
       "^[]8;;http://x^Glink^[[2J  (3m ago)"},
      {"invalid UTF-8", "a\xff\xfe", "", 3, 80, "a\uFFFD\uFFFD  (3m ago)"},
      {"narrow keeps ten columns", std::string(40, 'x'), "", 3, 5, "xxxxxxx...  (3m ago)"},
      {"wide gives at most sixty", std::string(100, 'y'), "", 3, 300,
       std::string(57, 'y') + "...  (3m ago)"},
      {"wide characters", "漢字漢字漢字漢字漢字漢字🙂🙂", "", 3, 26,
       "漢字漢字...  (3m ago)"},
  };
  for (const auto& c : cases) {
    // Each case gets its own panel with one session; the width goes straight to Label, so nothing
    // has to be drawn.
    ResumeFixture f({{.id = "s",
                      .title = c.title,
                      .last_user = c.last_user,
                      .mod_time = kNow - minutes(c.age_minutes)}},
                    3);
    EXPECT_EQ(f.panel->Label(0, c.width), c.want) << c.name;
  }
}

TEST(ResumePanelTest, DrawnAtManySizes) {
  i18n::Set("en");
  ResumeFixture f(Sessions(20), 5);
  PanelHost host(f.panel);
  host.DrawAtSizes({3, 10, 40, 80, 200}, {3, 5, 14, 24, 60});
  // Sizes too small for the whole panel must still give at least one line.
  for (int w = 1; w <= 10; ++w) {
    for (int h : {1, 2, 5}) EXPECT_FALSE(panel::RenderSpecPanel(*f.panel, w, h).empty());
  }
  const auto screen = host.Screen(60, 24);
  ASSERT_FALSE(screen.empty());
  bool header = false;
  // Any line may hold the header, since its row depends on the frame; the key hints are checked on
  // the very last line.
  for (const auto& l : screen) header |= l.find("Resume session:") != std::string::npos;
  EXPECT_TRUE(header);
  EXPECT_NE(screen.back().find("↑↓ select  Enter resume  Esc cancel"), std::string::npos);
}

}  // namespace resume_panel_test
}  // namespace zedod::cli::tui::core
