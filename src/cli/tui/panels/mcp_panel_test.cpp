// The MCP servers panel alone: its three modes and their keys, which run a
// result ends a wait, the Disable/Enable result line, the layouts, and
// outside names shown in caret form.
#include "cli/tui/panels/mcp_panel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/panel_test_host.h"
#include "cli/tui/panel/render.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {
namespace {

namespace termui = platform::termui;
using K = termui::KeyType;

struct McpFixture {
  std::vector<McpServerRow> servers;
  std::vector<std::string> calls;
  std::string disable_result;
  std::shared_ptr<McpServersPanel> panel;
  std::unique_ptr<panel::testing::PanelHost> host;

  explicit McpFixture(std::vector<McpServerRow> rows) : servers(std::move(rows)) {
    i18n::Set("en");
    McpActions a;
    a.servers = [this] { return servers; };
    a.reconnect = [this](const std::string& name, uint64_t run) -> termui::Cmd {
      calls.push_back("reconnect:" + name + "#" + std::to_string(run));
      return [] { return termui::Msg(0); };
    };
    a.cancel_auth = [this] { calls.push_back("cancel"); };
    a.disable = [this](const std::string& name) {
      calls.push_back("disable:" + name);
      return disable_result;
    };
    a.enable = [this](const std::string& name) {
      calls.push_back("enable:" + name);
      return std::string();
    };
    panel = std::make_shared<McpServersPanel>(std::move(a), [this] { calls.push_back("dismiss"); });
    host = std::make_unique<panel::testing::PanelHost>(panel);
  }
  termui::Cmd Press(K k) { return host->Press(k); }
  void Keys(std::initializer_list<K> keys) {
    for (K k : keys) Press(k);
  }
  // The screen without the frame's top rule.
  std::vector<std::string> Screen(int w = 80, int h = 24) {
    std::vector<std::string> rows = host->Screen(w, h);
    if (!rows.empty() && rows.front().starts_with("─")) rows.erase(rows.begin());
    return rows;
  }
};

std::vector<McpServerRow> FourServers() {
  return {{"files", "connected", {"read", "write", "list"}},
          {"crash", "failed", {}},
          {"remote", "needs_auth", {}},
          {"old", "disabled", {}}};
}

// The frame at w × h: no escape but the renderer's colours, no line wider
// than offered (the frame wraps a long line rather than cutting it).
void McpDrawsClean(panel::Panel& p, int w, int h) {
  const std::string text = termui::StripAnsi(panel::RenderSpecPanel(p, w, h));
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << w << "x" << h;
  EXPECT_EQ(text.find('\x07'), std::string::npos) << w << "x" << h;
  for (const std::string& l : termui::SplitLines(text)) {
    EXPECT_LE(termui::StringWidth(l), std::max(1, w)) << w << "x" << h << ": " << l;
  }
}

bool McpScreenHas(const std::vector<std::string>& rows, std::string_view text) {
  for (const std::string& r : rows) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(McpPanelTest, ActionsFollowTheStatus) {
  i18n::Set("en");
  const struct {
    std::string status;
    std::vector<std::string> actions;
    std::string_view kind;
  } cases[] = {
      {"needs_auth", {"Authenticate", "Disable"}, "warning"},
      {"failed", {"Reconnect", "Disable"}, "danger"},
      {"disabled", {"Enable"}, "warning"},
      {"connected", {"Disable"}, "success"},
      {"starting", {"Disable"}, "warning"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(McpServerActions(c.status), c.actions) << c.status;
    EXPECT_EQ(McpStatusKind(c.status), c.kind) << c.status;
  }
}

TEST(McpPanelTest, ListMovesStopAtTheEnds) {
  McpFixture one(std::vector<McpServerRow>{{"only", "connected", {}}});
  one.Keys({K::kDown, K::kTab, K::kUp, K::kShiftTab});
  EXPECT_EQ(one.panel->Choice(), 0);

  McpFixture f(FourServers());
  f.Keys({K::kDown, K::kDown, K::kDown, K::kDown, K::kDown});
  EXPECT_EQ(f.panel->Choice(), 3);
  f.Keys({K::kShiftTab, K::kUp, K::kRunes, K::kLeft});
  EXPECT_EQ(f.panel->Choice(), 1);
  EXPECT_TRUE(f.calls.empty());
  f.Press(K::kEsc);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"dismiss"}));
}

TEST(McpPanelTest, AnyKeyClosesWhenTheServersVanish) {
  McpFixture f(FourServers());
  f.Keys({K::kDown, K::kDown, K::kDown, K::kEnter});
  ASSERT_TRUE(f.panel->InDetail());
  // The list shrinks under the panel: the detail view of a server no longer
  // there closes with a line saying so, and the highlight is clamped.
  f.servers.resize(2);
  EXPECT_TRUE(McpScreenHas(f.Screen(), "Manage MCP servers"));
  EXPECT_FALSE(f.panel->InDetail());
  EXPECT_TRUE(McpScreenHas(f.Screen(), "  (old is no longer configured)"));
  f.Press(K::kRunes);
  EXPECT_EQ(f.panel->Choice(), 1);
  f.servers.clear();
  EXPECT_TRUE(McpScreenHas(f.Screen(), "No MCP servers configured."));
  f.Press(K::kDown);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"dismiss"}));
}

TEST(McpPanelTest, AuthenticateWaitsAndTheResultEndsIt) {
  McpFixture f(FourServers());
  f.Keys({K::kDown, K::kDown, K::kEnter});
  ASSERT_TRUE(f.panel->InDetail());
  EXPECT_NE(f.Press(K::kEnter), nullptr);  // the reconnection's command
  EXPECT_TRUE(f.panel->Authenticating());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"reconnect:remote#1"}));
  EXPECT_TRUE(McpScreenHas(f.Screen(), "Connecting... (check browser for authorization)"));
  EXPECT_FALSE(McpScreenHas(f.Screen(), "Enter confirm"));
  // Enter is ignored while waiting; the hidden action index still moves.
  EXPECT_EQ(f.Press(K::kEnter), nullptr);
  f.Press(K::kDown);
  EXPECT_EQ(f.panel->DetailChoice(), 1);
  EXPECT_EQ(f.calls.size(), 1u);

  f.panel->HandleReconnectDone({"remote", std::nullopt, 1});
  EXPECT_FALSE(f.panel->Authenticating());
  EXPECT_FALSE(f.panel->InDetail());
  EXPECT_EQ(f.panel->Choice(), 2);
  EXPECT_EQ(f.panel->StatusMsg(), "remote connected");
  const std::vector<std::string> screen = f.Screen();
  EXPECT_TRUE(McpScreenHas(screen, "  (remote connected)"));
  f.Press(K::kEnter);
  EXPECT_EQ(f.panel->DetailChoice(), 0);  // reset when the detail opens again
}

// Esc cancels the login at once; the cancelled run's late error shows as
// the result line, and does not end a newer wait.
TEST(McpPanelTest, OnlyTheAwaitedRunEndsTheWait) {
  McpFixture f(FourServers());
  f.Keys({K::kDown, K::kDown, K::kEnter, K::kEnter});
  f.Press(K::kEsc);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"reconnect:remote#1", "cancel"}));
  EXPECT_FALSE(f.panel->InDetail());
  EXPECT_FALSE(f.panel->Authenticating());
  EXPECT_EQ(f.panel->StatusMsg(), "");

  // A new Authenticate before the first run reports.
  f.Keys({K::kEnter, K::kEnter});
  EXPECT_EQ(f.calls.back(), "reconnect:remote#2");
  f.panel->HandleReconnectDone({"remote", base::Error("OAuth failed: context canceled"), 1});
  EXPECT_TRUE(f.panel->Authenticating());
  EXPECT_TRUE(f.panel->InDetail());
  EXPECT_EQ(f.panel->StatusMsg(), "");
  f.panel->HandleReconnectDone({"remote", std::nullopt, 2});
  EXPECT_FALSE(f.panel->Authenticating());
  EXPECT_EQ(f.panel->StatusMsg(), "remote connected");

  // A cancelled run that reports while nothing waits: its line only.
  f.Keys({K::kEnter, K::kEnter, K::kEsc, K::kDown, K::kEnter});
  ASSERT_TRUE(f.panel->InDetail());
  f.panel->HandleReconnectDone({"remote", base::Error("OAuth failed: context canceled"), 3});
  EXPECT_TRUE(f.panel->InDetail());
  EXPECT_EQ(f.panel->StatusMsg(), "OAuth failed: context canceled");
}

TEST(McpPanelTest, DisableAndEnableReportOneLine) {
  McpFixture f(FourServers());
  f.Keys({K::kEnter, K::kEnter});
  EXPECT_EQ(f.panel->StatusMsg(), "files disabled");
  EXPECT_FALSE(f.panel->InDetail());
  f.disable_result = "write settings: permission denied";
  f.Keys({K::kDown, K::kEnter, K::kDown, K::kEnter});
  EXPECT_EQ(f.panel->StatusMsg(), "write settings: permission denied");
  f.Keys({K::kDown, K::kDown, K::kEnter, K::kEnter});
  EXPECT_EQ(f.panel->StatusMsg(), "old enabled");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"disable:files", "disable:crash", "enable:old"}));
  // Esc in the detail view goes back without acting.
  f.Keys({K::kEnter, K::kEsc});
  EXPECT_FALSE(f.panel->InDetail());
  EXPECT_EQ(f.calls.size(), 3u);
}

// Another process rewrites the settings while a server's details are open:
// the list is read again in another order, or without that server. The
// details stay on their server by name (its own action, not the one at its
// old row), or close with a line saying it is gone; the list highlight
// follows its server too.
TEST(McpPanelTest, TheOpenServerIsKeptByNameAcrossAReload) {
  McpFixture f(FourServers());              // files, crash, remote, old
  f.Keys({K::kDown, K::kDown, K::kEnter});  // remote's details
  ASSERT_TRUE(f.panel->InDetail());
  std::rotate(f.servers.begin(), f.servers.begin() + 3, f.servers.end());  // old first
  f.servers[1].status = "disabled";  // files, now second, disabled elsewhere
  EXPECT_EQ(f.Screen().front(), "remote MCP Server");
  f.Press(K::kEnter);  // remote's first action: Authenticate
  EXPECT_EQ(f.calls, (std::vector<std::string>{"reconnect:remote#1"}));
  f.Press(K::kEsc);
  f.calls.clear();
  // The list highlight stays on remote as the rows move again.
  std::reverse(f.servers.begin(), f.servers.end());
  std::vector<std::string> screen = f.Screen();
  EXPECT_NE(std::find(screen.begin(), screen.end(), "  › remote  ● needs_auth"), screen.end());
  f.Press(K::kEnter);
  EXPECT_EQ(f.Screen().front(), "remote MCP Server");
  // Gone between two frames: the key meant for its details does nothing.
  std::erase_if(f.servers, [](const McpServerRow& s) { return s.name == "remote"; });
  f.Press(K::kEnter);
  EXPECT_FALSE(f.panel->InDetail());
  EXPECT_EQ(f.panel->StatusMsg(), "remote is no longer configured");
  EXPECT_TRUE(f.calls.empty());
  // Gone while drawn: the details close on the next frame.
  f.Press(K::kEnter);
  ASSERT_TRUE(f.panel->InDetail());
  const std::string open = f.Screen().front();
  const std::string name = open.substr(0, open.find(' '));
  std::erase_if(f.servers, [&](const McpServerRow& s) { return s.name == name; });
  screen = f.Screen();
  EXPECT_EQ(screen.front(), "Manage MCP servers");
  EXPECT_NE(std::find(screen.begin(), screen.end(), "  (" + name + " is no longer configured)"),
            screen.end());
}

TEST(McpPanelTest, ListAndDetailScreens) {
  McpFixture f(FourServers());
  EXPECT_EQ(f.Screen(), (std::vector<std::string>{
                            "Manage MCP servers",
                            "",
                            "  › files  ● connected",
                            "    crash  ● failed",
                            "    remote  ● needs_auth",
                            "    old  ● disabled",
                            "",
                            "",
                            "  Enter details  Esc close",
                        }));
  f.Press(K::kEnter);
  EXPECT_EQ(f.Screen(), (std::vector<std::string>{
                            "files MCP Server",
                            "",
                            "  Status: ● connected",
                            "",
                            "  Tools (3): read, write, list",
                            "",
                            "  › 1. Disable",
                            "",
                            "",
                            "  Enter confirm  Esc back",
                        }));
  f.Keys({K::kEsc, K::kDown, K::kDown, K::kDown, K::kEnter});
  EXPECT_EQ(f.Screen(), (std::vector<std::string>{
                            "old MCP Server",
                            "",
                            "  Status: ● disabled",
                            "",
                            "  › 1. Enable",
                            "",
                            "",
                            "  Enter confirm  Esc back",
                        }));
}

// A server whose tools the model calls by other names says which.
TEST(McpPanelTest, RenamedToolsAreNamedInTheDetail) {
  McpFixture f(std::vector<McpServerRow>{
      {"my server", "connected", {"get.data"}, {{"get.data", "mcp__my_server__get_data_1a2b3c4d"}}}});
  f.Press(K::kEnter);
  EXPECT_EQ(f.Screen(), (std::vector<std::string>{
                            "my server MCP Server",
                            "",
                            "  Status: ● connected",
                            "",
                            "  Tools (1): get.data",
                            "  Renamed for the model: get.data → mcp__my_server__get_data_1a2b3c4d",
                            "",
                            "  › 1. Disable",
                            "",
                            "",
                            "  Enter confirm  Esc back",
                        }));
}

// A short terminal drops the result line before the header, rows or footer.
TEST(McpPanelTest, ResultLineGoesFirstWhenRowsAreShort) {
  McpFixture f(FourServers());
  f.Keys({K::kEnter, K::kEnter});
  ASSERT_TRUE(McpScreenHas(f.Screen(80, 24), "  (files disabled)"));
  for (int h : {6, 8, 9}) {
    const std::vector<std::string> s = f.Screen(80, h);
    EXPECT_FALSE(McpScreenHas(s, "(files disabled)")) << h;
    EXPECT_TRUE(McpScreenHas(s, "Manage MCP servers")) << h;
    EXPECT_TRUE(McpScreenHas(s, "Esc close")) << h;
  }
}

// Two hundred servers: the highlight stays inside the rows drawn.
TEST(McpPanelTest, ALongListKeepsTheHighlightVisible) {
  std::vector<McpServerRow> many;
  for (int i = 0; i < 200; ++i) many.push_back({"srv" + std::to_string(i), "connected", {}});
  McpFixture f(std::move(many));
  for (int i = 0; i < 150; ++i) {
    f.Press(K::kDown);
    f.Screen();
  }
  EXPECT_TRUE(McpScreenHas(f.Screen(), "› srv150  ● connected"));
  for (int i = 0; i < 60; ++i) f.Press(K::kDown);
  std::vector<std::string> s = f.Screen();
  EXPECT_TRUE(McpScreenHas(s, "› srv199  ● connected"));
  EXPECT_TRUE(McpScreenHas(s, "Esc close"));
  f.Press(K::kUp);
  f.Keys({K::kUp, K::kUp});
  EXPECT_TRUE(McpScreenHas(f.Screen(), "› srv196  ● connected"));
  for (int w : {1, 2, 5, 10, 30, 80}) {
    for (int h : {1, 2, 5, 12, 24}) McpDrawsClean(*f.panel, w, h);
  }
}

TEST(McpPanelTest, OutsideTextIsShownInCaretForm) {
  McpFixture f(std::vector<McpServerRow>{{"ev\x1b]0;pwn\x07il\n", "connected", {"t\x1b[2J", "ok\xff\xfe"}},
                {"x", "failed\x1b[31m", {}}});
  f.panel->HandleReconnectDone({"x", base::Error("connect failed (error: \x1b[5m\r\xc3)"), 0});
  for (int w : {1, 2, 3, 10, 30, 80}) {
    for (int h : {1, 3, 12, 24}) McpDrawsClean(*f.panel, w, h);
  }
  EXPECT_TRUE(McpScreenHas(f.Screen(), "ev^[]0;pwn^Gil^J  ● connected"));
  EXPECT_TRUE(McpScreenHas(f.Screen(), "connect failed (error: ^[[5m^M"));
  f.Press(K::kEnter);
  EXPECT_TRUE(McpScreenHas(f.Screen(), "Tools (2): t^[[2J, ok"));
}

TEST(McpPanelTest, ChineseLabelsAreThoseCompared) {
  McpFixture f(FourServers());
  i18n::Set("zh");
  f.Keys({K::kDown, K::kDown, K::kDown, K::kEnter, K::kEnter});
  EXPECT_EQ(f.calls, (std::vector<std::string>{"enable:old"}));
  EXPECT_EQ(f.panel->StatusMsg(), "old enabled");
  i18n::Set("en");
}

}  // namespace
}  // namespace zedod::cli::tui::core
