// The workspace panel alone: the phases and their keys (Esc and Ctrl+C quit
// in every phase, Enter retries a failed load, the cursor stops at both
// ends), the selection and error views, and a hostile error text kept to
// one line.
#include "cli/tui/pluginmgr/workspace_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/tui/panel/panel_test_host.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;

// Records each callback as a line in `calls`, so a test can check which callbacks ran, in what
// order and with which workspace. The lambdas capture `this`, so a fixture must stay where it was
// built.
struct WsFixture {
  std::vector<std::string> calls;
  std::shared_ptr<WorkspacePanel> panel = std::make_shared<WorkspacePanel>(
      [this](const auth::Workspace& ws) -> termui::Cmd {
        calls.push_back("select " + ws.name);
        // A non-null command lets a test tell a key that reached a callback from one that Update
        // ignored, which gives a null command.
        return [] { return termui::Msg(); };
      },
      [this]() -> termui::Cmd {
        calls.push_back("retry");
        return [] { return termui::Msg(); };
      });
  panel::testing::PanelHost host{panel};
  std::string Screen(int w = 60, int h = 12) {
    std::string out;
    for (const std::string& l : host.Screen(w, h)) out += l + "\n";
    return out;
  }
};

// Update returns a null command for ignored keys, so that is tested before the command is run to
// see its message.
bool WsQuits(const termui::Cmd& cmd) { return cmd && cmd().Is<termui::QuitMsg>(); }

const std::vector<auth::Workspace> kWsThree = {{.id = 1, .name = "Alpha", .role = "owner"},
                                               {.id = 2, .name = "Beta", .role = "member"},
                                               {.id = 3, .name = "Gamma", .role = "admin"}};

TEST(WorkspacePanelTest, EscAndCtrlCQuitInEveryPhase) {
  for (int phase = 0; phase < 3; ++phase) {
    for (K k : {K::kEsc, K::kCtrlC}) {
      // Each key gets a fresh fixture; phase 0 needs no setter because a new panel starts in
      // kLoading.
      WsFixture f;
      if (phase == 1) f.panel->SetError("x");
      if (phase == 2) f.panel->SetWorkspaces(kWsThree);
      EXPECT_TRUE(WsQuits(f.host.Press(k))) << phase;
      EXPECT_TRUE(f.calls.empty());
    }
  }
}

TEST(WorkspacePanelTest, KeysByPhase) {
  WsFixture f;
  EXPECT_NE(f.Screen().find("Loading workspaces..."), std::string::npos);
  EXPECT_FALSE(f.host.Press(K::kEnter));  // loading: nothing
  f.panel->SetError("No workspaces found. Press Enter to retry.");
  EXPECT_NE(f.Screen().find("No workspaces found. Press Enter to retry."), std::string::npos);
  EXPECT_TRUE(f.host.Press(K::kEnter));
  // The retry callback here loads nothing, so the panel stays in loading until SetWorkspaces is
  // called below.
  EXPECT_EQ(f.panel->phase(), WorkspacePanel::Phase::kLoading);
  f.panel->SetWorkspaces(kWsThree);
  f.host.Press(K::kUp);  // stops at the first
  f.host.Press(K::kDown);
  f.host.Press(K::kTab);
  f.host.Press(K::kDown);  // stops at the last
  // The cursor goes 0, 0 (Up), 1 (Down), 2 (Tab), 2 (Down). Shift+Tab then takes it back to 1,
  // which is why Enter reports Beta.
  EXPECT_EQ(f.panel->choice(), 2);
  f.host.Press(K::kShiftTab);
  EXPECT_TRUE(f.host.Press(K::kEnter));
  EXPECT_EQ(f.calls, (std::vector<std::string>{"retry", "select Beta"}));
  const std::string screen = f.Screen();
  // An exact match, so it also pins the cursor mark on Beta and the single blank row above the
  // footer.
  EXPECT_EQ(screen.substr(screen.find('\n') + 1),  // below the frame's rule
            "  Select workspace:\n"
            "\n"
            "    Alpha (owner)\n"
            "  › Beta (member)\n"
            "    Gamma (admin)\n"
            "\n"
            "  ↑↓ select  Enter confirm\n");
}

TEST(WorkspacePanelTest, AnEmptyListSelectsNothingAndAutoSelectAnswersAtOnce) {
  WsFixture f;
  f.panel->SetWorkspaces({});
  EXPECT_FALSE(f.host.Press(K::kEnter));
  EXPECT_NE(f.Screen().find("Select workspace:"), std::string::npos);
  // The workspace passed here is not in the panel's list, which is empty: AutoSelect goes straight
  // to the callback and consults neither list nor cursor.
  EXPECT_TRUE(f.panel->AutoSelect(kWsThree[2]));
  EXPECT_EQ(f.calls, std::vector<std::string>{"select Gamma"});
  EXPECT_EQ(f.panel->phase(), WorkspacePanel::Phase::kSelection);
}

// At 1 to 10 columns every line is as wide as offered (the frame may grow
// taller than offered: the essential rows wrap).
void WsTinySizes(panel::Panel& p) {
  for (int w = 1; w <= 10; ++w) {
    for (int h : {1, 5, 24}) {
      for (const std::string& l : termui::SplitLines(panel::RenderSpecPanel(p, w, h))) {
        // Styling escapes take no columns, so they are stripped before the width is measured.
        EXPECT_EQ(termui::StringWidth(termui::StripAnsi(l)), w) << w << "x" << h;
      }
    }
  }
}

TEST(WorkspacePanelTest, AHostileErrorIsOneSafeLine) {
  WsFixture f;
  // Mixes a clear-screen sequence, a title sequence ended by a bell, a line feed, a carriage
  // return and a byte that is never valid in UTF-8.
  f.panel->SetError("Failed to load workspaces: 500 \x1b[2J\x1b]0;x\a\nline two\r\xff.");
  // 200 columns leave the message room on one row, so wrapping can't affect the row count.
  const auto drawn = f.host.Draw(200, 12);
  int rows = 0;
  for (const std::string& l : drawn.lines) rows += l.find("Failed") != std::string::npos;
  EXPECT_EQ(rows, 1);
  // Looks for the whole clear sequence and not a bare escape byte, since drawn text may carry
  // styling escapes of its own.
  EXPECT_EQ(drawn.text.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(drawn.text.find('\a'), std::string::npos);
  WsTinySizes(*f.panel);
  // The same kind of input through the other path: names and roles are cleaned in Spec, while the
  // error text was cleaned in SetError.
  f.panel->SetWorkspaces({{.name = "\x1b[31mred\n", .role = "\xff"}});
  f.host.DrawAtSizes({30, 80}, {5, 12});
  WsTinySizes(*f.panel);
}

}  // namespace
}  // namespace zedod::cli::tui::core
