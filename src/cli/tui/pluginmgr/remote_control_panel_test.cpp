// The remote-control panel alone (keys by phase, what each view draws, the
// QR code keeping its rows on a short terminal, hostile texts and tiny
// widths), and through the UI model: /remote-control opens it, the login's
// messages reach it only from the login started last, and a failed
// deletion of the credentials shows in the error view.
#include "cli/tui/pluginmgr/remote_control_panel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cli/tui/core/services.h"
#include "cli/tui/model/model_test_util.h"
#include "cli/tui/panel/panel_test_host.h"
#include "cli/tui/panel/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;
using panel::testing::CallRecorder;
using panel::testing::PanelHost;

// One panel with a single channel, a host that sends it keys and draws it, and a recorder of the
// callbacks. The calls land in rec.calls as "connect:WeChat", "disconnect:WeChat" and "dismiss",
// in the order made.
struct RcFixture {
  CallRecorder rec;
  std::string disconnect_error;  // empty: the deletion works
  std::shared_ptr<RemoteControlPanel> panel;
  // Starts without a panel and is replaced at the end of the constructor, once the callbacks and
  // the panel exist.
  PanelHost host{nullptr};

  explicit RcFixture(bool connected = false) {
    RemoteControlPanel::Callbacks cb;
    cb.on_connect = rec.Record<const std::string&>("connect");
    // Reads disconnect_error when called, not when built, so a test can make the deletion fail
    // halfway through. The call is recorded before the result is chosen, and so shows up for
    // failures too.
    cb.on_disconnect = [this](const std::string& name) -> base::Status {
      rec.calls.push_back("disconnect:" + name);
      if (!disconnect_error.empty()) return base::Fail(base::Error(disconnect_error));
      return base::Ok();
    };
    cb.dismiss = rec.Record<>("dismiss");
    panel = std::make_shared<RemoteControlPanel>(
        std::vector<RemoteChannel>{{.name = "WeChat", .connected = connected}}, std::move(cb));
    host = PanelHost(panel);
  }
  void Press(K k) { EXPECT_FALSE(host.Press(k)); }  // the panel never returns a command
  // Joins the rows with line breaks, which lets one expected string span several rows and so check
  // their order and the blank rows between them.
  std::string Screen(int w = 80, int h = 24) {
    std::string out;
    for (const std::string& l : host.Screen(w, h)) out += l + "\n";
    return out;
  }
};

// Runs key sequences from the list view and checks both the final phase and the exact callbacks,
// so an extra call fails a case as much as a missing one.
TEST(RemoteControlPanelTest, KeysActByPhase) {
  using P = RemoteControlPanel::Phase;
  // In the "back" case the first Enter opens the menu at 0, the first Down moves to 1, the second
  // Down stays there, and Enter returns to the list with no call made. In "up stops at Disconnect"
  // both upward keys stay at 0, so Enter disconnects.
  const struct {
    const char* name;
    bool connected;
    std::vector<K> keys;
    P phase;
    std::vector<std::string> calls;
  } cases[] = {
      {"enter on a disconnected channel logs in, the list stays",
       false,
       {K::kEnter},
       P::kList,
       {"connect:WeChat"}},
      {"esc closes the list", false, {K::kEsc}, P::kList, {"dismiss"}},
      {"the cursor stops at the only channel",
       false,
       {K::kDown, K::kTab, K::kUp, K::kEnter},
       P::kList,
       {"connect:WeChat"}},
      {"enter on a connected channel opens its menu", true, {K::kEnter}, P::kConnected, {}},
      {"disconnect", true, {K::kEnter, K::kEnter}, P::kList, {"disconnect:WeChat"}},
      {"back", true, {K::kEnter, K::kDown, K::kDown, K::kEnter}, P::kList, {}},
      {"esc leaves the menu", true, {K::kEnter, K::kEsc}, P::kList, {}},
      {"up stops at Disconnect",
       true,
       {K::kEnter, K::kUp, K::kShiftTab, K::kEnter},
       P::kList,
       {"disconnect:WeChat"}},
      {"other keys do nothing", false, {K::kLeft, K::kSpace, K::kBackspace}, P::kList, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new fixture, so cursor, phase and recorded calls do not carry over.
    RcFixture f(c.connected);
    for (K k : c.keys) f.Press(k);
    EXPECT_EQ(f.panel->phase(), c.phase);
    EXPECT_EQ(f.rec.calls, c.calls);
  }
}

// Follows one panel through login, error, retry, connection and a failed disconnect. The steps
// depend on each other, and the calls compared at the end cover the whole run.
TEST(RemoteControlPanelTest, QRViewErrorViewAndDisconnect) {
  RcFixture f;
  f.Press(K::kEnter);
  f.panel->SetQRCode(FormatQRCode("https://login.example/q?c=1"), "https://login.example/q?c=1");
  EXPECT_EQ(f.panel->qr_status(), "wait");
  // The final list of calls proves this Enter did nothing: it holds two connects, one from the
  // first Enter and one from the retry.
  f.Press(K::kEnter);  // nothing in the QR view but Esc
  f.Press(K::kEsc);
  EXPECT_EQ(f.panel->phase(), RemoteControlPanel::Phase::kList);
  // The error arrives while the list is shown and still takes over the view, as the login went on
  // after Esc.
  f.panel->SetError("QR code expired");
  EXPECT_NE(f.Screen().find("WeChat Login Error\n\n  QR code expired\n\n  Enter retry  Esc back"),
            std::string::npos);
  f.Press(K::kEnter);  // a retry: the error stays until the new login reports
  EXPECT_EQ(f.panel->phase(), RemoteControlPanel::Phase::kError);
  f.panel->SetConnected();
  EXPECT_TRUE(f.panel->channels()[0].connected);
  EXPECT_NE(f.Screen().find("● WeChat channel is active\n"), std::string::npos);
  // A deletion that fails is shown, the channel being stopped all the same.
  f.disconnect_error = "remove /h/credentials.json: permission denied";
  // The menu cursor is still at 0, so Enter here means Disconnect.
  f.Press(K::kEnter);
  EXPECT_EQ(f.panel->phase(), RemoteControlPanel::Phase::kError);
  EXPECT_FALSE(f.panel->channels()[0].connected);
  EXPECT_NE(f.Screen().find("remove /h/credentials.json: permission denied"), std::string::npos);
  f.Press(K::kEsc);
  EXPECT_NE(f.Screen().find("WeChat  ● disconnected"), std::string::npos);
  EXPECT_EQ(f.rec.calls,
            (std::vector<std::string>{"connect:WeChat", "connect:WeChat", "disconnect:WeChat"}));
}

// Compares whole screens, so a changed blank row, indent or marker fails the test.
TEST(RemoteControlPanelTest, ListAndConnectedViews) {
  RcFixture f;
  // Drops the first row, the frame's rule, after checking that it is one; the comparison then does
  // not depend on the rule's length.
  auto body = [&] {
    std::string s = f.Screen();
    // A search backwards that may start only at position 0 is a test for a prefix.
    EXPECT_EQ(s.rfind("───", 0), 0u) << s;
    return s.substr(s.find('\n') + 1);
  };
  EXPECT_EQ(body(),
            "  Remote Control:\n"
            "\n"
            "  › WeChat  ● disconnected\n"
            "\n"
            "\n"
            "  Enter select  Esc close\n");
  // No key was pressed before, so this also shows that the connected view needs no login started
  // from the panel.
  f.panel->SetConnected();
  EXPECT_EQ(body(),
            "WeChat Connected\n"
            "  ● WeChat channel is active\n"
            "\n"
            "  › Disconnect\n"
            "    Back\n"
            "\n"
            "\n"
            "  Enter confirm  Esc back\n");
}

// Draws the same code on a roomy screen and on one with just enough rows, then checks how the
// status and the URL change the text around it.
TEST(RemoteControlPanelTest, TheQRCodeKeepsItsRowsWhileTheRestGivesWay) {
  RcFixture f;
  const std::string url = "https://login.example/q?code=0123456789abcdef";
  const std::string qr = FormatQRCode(url);
  const std::vector<std::string> code = panel::PanelTextLines(qr);
  // Guards the test itself: with an empty or tiny code the searches below would prove little.
  ASSERT_GT(code.size(), 10u);
  f.panel->SetQRCode(qr, url);
  // Looks for the code's rows as one joined string, so they must be drawn complete, in order and
  // with nothing in between.
  auto holds_code = [&](const std::vector<std::string>& rows) {
    std::string all;
    for (const std::string& r : rows) all += r + "\n";
    std::string want;
    // Trailing spaces are taken off each wanted line before the line break is added, so a line "ab
    // " is looked for as "ab" directly followed by the end of the row.
    for (const std::string& l : code) {
      std::string t = l;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      want += t + "\n";
    }
    return all.find(want) != std::string::npos;
  };
  const std::vector<std::string> tall = f.host.Screen(80, 40);
  EXPECT_TRUE(holds_code(tall));
  std::string all;
  for (const std::string& r : tall) all += r + "\n";
  EXPECT_NE(all.find("WeChat Login"), std::string::npos);
  EXPECT_NE(all.find("  Or open in WeChat: " + url), std::string::npos);
  EXPECT_NE(all.find("● Waiting for scan..."), std::string::npos);
  EXPECT_NE(all.find("  Esc cancel"), std::string::npos);
  // Exactly as tall as the code and the frame's rule: the other blocks give
  // up every row.
  const std::vector<std::string> tight = f.host.Screen(80, static_cast<int>(code.size()) + 1);
  EXPECT_TRUE(holds_code(tight));
  f.panel->SetQRStatus("scaned");
  EXPECT_NE(f.Screen(80, 40).find("● Scanned, confirm on your phone..."), std::string::npos);
  f.panel->SetQRStatus("confirmed");  // any other status waits
  EXPECT_NE(f.Screen(80, 40).find("● Waiting for scan..."), std::string::npos);
  // Without a URL the line offering one is left out, and the text of the earlier call must not
  // linger.
  f.panel->SetQRCode(qr, "");
  EXPECT_EQ(f.Screen(80, 40).find("Or open in WeChat"), std::string::npos);
}

// Covers each view at ordinary and extreme sizes. The loop numbers are the values of Phase: 0 is
// the list a new fixture starts in, and 1 to 3 are reached through the setters.
TEST(RemoteControlPanelTest, EveryViewDrawsAtTinySizes) {
  for (int phase = 0; phase < 4; ++phase) {
    RcFixture f;
    if (phase == 1) f.panel->SetQRCode(FormatQRCode("https://x.example/"), "https://x.example/");
    if (phase == 2) f.panel->SetConnected();
    // A word of 300 letters must be broken to fit, and the wide characters after it test the count
    // of columns as opposed to characters.
    if (phase == 3) f.panel->SetError(std::string(300, 'e') + " 长文本");
    f.host.DrawAtSizes({40, 80}, {24, 40});
    // At 1 to 10 columns every line is as wide as offered (the frame may
    // grow taller than offered: the essential rows wrap).
    for (int w = 1; w <= 10; ++w) {
      for (int h : {1, 5, 24}) {
        // Goes straight to the renderer rather than through the host, to measure the lines as they
        // come out for that size.
        for (const std::string& l : termui::SplitLines(panel::RenderSpecPanel(*f.panel, w, h))) {
          // A wide character alone does not fit one column.
          const int drawn = termui::StringWidth(termui::StripAnsi(l));
          EXPECT_TRUE(drawn == w || (w == 1 && drawn == 2)) << phase << " at " << w << "x" << h;
        }
      }
    }
  }
}

// The session's side of the model tests below: the login numbers and the
// disconnect's result.
class RcInfo final : public InfoHost {
 public:
  StatusFacts CurrentStatus() const override { return {}; }
  std::vector<AgentSummaryRow> AgentDefinitions() const override { return {}; }
  bool HasMcpManager() const override { return false; }
  std::vector<McpServerRow> McpServers() const override { return {}; }
  std::string ReconnectMcp(const std::string&) override { return {}; }
  void CancelMcpAuth() override {}
  std::string DisableMcpServer(const std::string&) override { return {}; }
  std::string EnableMcpServer(const std::string&) override { return {}; }
  void InstallMcpTools() override {}
  bool SandboxExcludeListed(const std::string&) const override { return false; }
  base::Status AddSandboxExclude(const std::string&) override { return {}; }
  const std::string& MemoryProjectDir() const override { return dir; }
  const std::string& MemoryGlobalDir() const override { return dir; }
  bool HasTeamPresence() const override { return false; }
  termui::Cmd LoginCmd() override { return nullptr; }
  termui::Cmd CheckVersionCmd() override { return nullptr; }

  bool RemoteConnected() const override { return connected; }
  // Counts up before returning, so the first login is number 1 and 0 means that none was started.
  // The tests put these numbers in the messages they send.
  uint64_t StartRemoteLogin() override { return ++login; }
  uint64_t CurrentRemoteLogin() const override { return login; }
  // Counts the calls and always succeeds; failed deletions are tested on the panel alone, through
  // RcFixture.
  base::Status DisconnectRemote() override {
    ++disconnects;
    connected = false;
    return base::Ok();
  }

  std::string dir = "/d";
  bool connected = false;
  uint64_t login = 0;
  int disconnects = 0;
};

// A driven model wired to RcInfo. The info host is set before Start, so it is in place for
// whatever the model does from then on.
struct RcSession : testing::DrivenModel {
  RcInfo info;
  RcSession() {
    m.info = &info;
    Start();
  }
  // Gives null when no panel is open or the open one is of another type, so the tests can assert
  // on it directly.
  std::shared_ptr<RemoteControlPanel> Panel() const {
    return std::dynamic_pointer_cast<RemoteControlPanel>(m.active_panel);
  }
};

// Sends messages of an old login after a newer one has begun and expects the panel to ignore them,
// then checks that the newest login's error does get through.
TEST(RemoteControlPanelTest, OnlyTheNewestLoginIsHeard) {
  RcSession s;
  s.Submit("/remote-control");
  ASSERT_NE(s.Panel(), nullptr);
  s.Send(termui::KeyMsg{.type = K::kEnter});  // login 1
  s.Send(WeixinQRReadyMsg{"QR1", "https://one", 1});
  EXPECT_EQ(s.Panel()->phase(), RemoteControlPanel::Phase::kQR);
  s.Send(termui::KeyMsg{.type = K::kEsc});
  // Esc only hid the code, so the list is back with the channel still disconnected and Enter
  // starts another login.
  s.Send(termui::KeyMsg{.type = K::kEnter});  // login 2 replaces it
  EXPECT_EQ(s.info.login, 2u);
  s.Send(WeixinLoginSuccessMsg{2});
  EXPECT_EQ(s.Panel()->phase(), RemoteControlPanel::Phase::kConnected);
  // The first login's late messages change nothing.
  s.Send(WeixinQRStatusMsg{"scaned", 1});
  s.Send(WeixinLoginErrorMsg{base::Error("login timeout (5 minutes)"), 1});
  s.Send(WeixinQRReadyMsg{"QR1", "https://one", 1});
  EXPECT_EQ(s.Panel()->phase(), RemoteControlPanel::Phase::kConnected);
  // The URL is still that of login 1's accepted message, as login 2 sent no code; the phase above
  // is what shows that the repeated message was dropped.
  EXPECT_EQ(s.Panel()->qr_url(), "https://one");
  // The newest one's error is shown, made safe.
  s.Send(WeixinLoginErrorMsg{base::Error("bad \x1b[2J\n code \xff"), 2});
  EXPECT_EQ(s.Panel()->phase(), RemoteControlPanel::Phase::kError);
  EXPECT_EQ(s.Panel()->err_msg().find('\x1b'), std::string::npos);
  s.Send(termui::KeyMsg{.type = K::kEsc});
  s.Send(termui::KeyMsg{.type = K::kEsc});  // closes
  EXPECT_EQ(s.m.active_panel, nullptr);
  s.Send(WeixinLoginSuccessMsg{2});  // no panel: dropped
  EXPECT_EQ(s.m.active_panel, nullptr);
}

// Starts from a session that is already connected, and goes on to a new login after the
// disconnect.
TEST(RemoteControlPanelTest, AConnectedChannelOpensOnItsStateAndDisconnects) {
  RcSession s;
  // Must come before the command: the channel's state is expected to be right as soon as the panel
  // opens.
  s.info.connected = true;
  s.Submit("/remote-control");
  ASSERT_NE(s.Panel(), nullptr);
  EXPECT_TRUE(s.Panel()->channels()[0].connected);
  s.Send(termui::KeyMsg{.type = K::kEnter});
  s.Send(termui::KeyMsg{.type = K::kEnter});  // Disconnect
  EXPECT_EQ(s.info.disconnects, 1);
  EXPECT_EQ(s.Panel()->phase(), RemoteControlPanel::Phase::kList);
  EXPECT_FALSE(s.Panel()->channels()[0].connected);
  // A URL from the service is shown made safe.
  s.Send(termui::KeyMsg{.type = K::kEnter});
  // Number 1 is right here: the first two Enters opened the menu and disconnected, and only the
  // third started a login.
  s.Send(WeixinQRReadyMsg{"QR", "https://x/\x1b]0;t\a\r\nq", 1});
  EXPECT_EQ(s.Panel()->qr_url().find_first_of("\x1b\a\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::tui::core
