// The team tasks, workspace and remote-control panels' figures, each beside
// its goal:
//   - ↓ over 1,000 team tasks to the written frame at 80×24 (the rows and
//     column widths are rebuilt per frame): goal ≤ 8 ms;
//   - the workspace panel's first frame after the load (20 workspaces):
//     goal ≤ 2 ms;
//   - in a pseudo-terminal, the CPU the UI uses while the remote-control
//     panel's QR view waits for a scan, and the frames it writes per status
//     poll of the login (every 3 s, the status never changing): goals 0 %
//     and at most 1.
// The program runs itself with --host in the pseudo-terminal: the UI model
// with the remote-control panel open, fed a login's messages as the session
// sends them.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/info_host.h"
#include "cli/tui/core/service_msgs.h"
#include "cli/tui/core/services.h"
#include "cli/tui/model/model.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/pluginmgr/remote_control_panel.h"
#include "cli/tui/pluginmgr/team_panel.h"
#include "cli/tui/pluginmgr/workspace_panel.h"
#include "fixed_app.h"
#include "platform/termui/keys.h"
#include "platform/termui/program.h"
#include "platform/termui/termquery.h"
#include "pty_host.h"
#include "smoke.h"
#include "timing.h"

namespace core = zedod::cli::tui::core;
namespace panel = zedod::cli::tui::panel;
namespace termui = zedod::platform::termui;

namespace {

// The login's status poll: every 3 s, as the service is asked.
std::chrono::milliseconds QRPollPeriod() {
  return zedod::bench::SmokeOr<std::chrono::milliseconds>(std::chrono::seconds(3),
                                                          std::chrono::milliseconds(50));
}

// The session's side: one login, started before the panel opened.
class OnlineBenchInfo final : public core::InfoHost {
 public:
  core::StatusFacts CurrentStatus() const override { return {}; }
  std::vector<core::AgentSummaryRow> AgentDefinitions() const override { return {}; }
  bool HasMcpManager() const override { return false; }
  std::vector<core::McpServerRow> McpServers() const override { return {}; }
  std::string ReconnectMcp(const std::string&) override { return {}; }
  void CancelMcpAuth() override {}
  std::string DisableMcpServer(const std::string&) override { return {}; }
  std::string EnableMcpServer(const std::string&) override { return {}; }
  void InstallMcpTools() override {}
  bool SandboxExcludeListed(const std::string&) const override { return false; }
  zedod::base::Status AddSandboxExclude(const std::string&) override { return {}; }
  const std::string& MemoryProjectDir() const override { return dir_; }
  const std::string& MemoryGlobalDir() const override { return dir_; }
  bool HasTeamPresence() const override { return false; }
  termui::Cmd LoginCmd() override { return nullptr; }
  termui::Cmd CheckVersionCmd() override { return nullptr; }
  uint64_t CurrentRemoteLogin() const override { return 1; }

 private:
  std::string dir_ = "/work/project";
};

// The UI with the remote-control panel open on a login's QR code, until it is
// killed: the code arrives, then the same "wait" status at every poll.
int RunHost() {
  zedod::cli::i18n::Set("en");
  core::StaticAppInfo app = zedod::bench::FixedAppInfo();
  core::Model model(app);
  model.model_name = "Test Model";
  OnlineBenchInfo info;
  model.info = &info;
  model.active_panel = std::make_shared<core::RemoteControlPanel>(
      std::vector<core::RemoteChannel>{{.name = "WeChat"}}, core::RemoteControlPanel::Callbacks{});
  termui::Program program(model, termui::ProgramOptions{});
  std::jthread login([&program](std::stop_token stop) {
    const std::string url = "https://login.example.com/qr?code=0123456789abcdef";
    program.Send(termui::Msg(core::WeixinQRReadyMsg{core::FormatQRCode(url), url, 1}));
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(QRPollPeriod());
      program.Send(termui::Msg(core::WeixinQRStatusMsg{"wait", 1}));
    }
  });
  return program.Run() ? 0 : 1;
}

// The host's CPU, and its frames per status poll, while the QR view waits.
void QRIdleFigures() {
  using namespace zedod::bench;
  PtyHost h("zedod_online_panels_bench");
  constexpr std::string_view kWaiting = "Waiting for scan";
  if (h.ReadUntil(kWaiting).find(kWaiting) == std::string::npos) {
    std::fprintf(stderr, "the QR view did not show\n");
  }
  // Idle once the start-up has settled.
  std::this_thread::sleep_for(SmokeOr(std::chrono::seconds(2), std::chrono::seconds(0)));
  h.Drain();
  const auto span = QRPollPeriod() * SmokeOr(3, 4);
  const PtyHost::Idle waiting = h.MeasureIdle(span);
  const double polls = static_cast<double>(span.count()) / QRPollPeriod().count();
  ReportFigure("idle CPU while the QR view waits", waiting.cpu_percent, "%", 0);
  ReportFigure("frames written per status poll of the QR view",
               static_cast<double>(waiting.frames) / polls, "", 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();
  termui::ForceTerminalInfo({.dark_background = true, .profile = termui::ColorProfile::kTrueColor});
  size_t sink = 0;

  core::TeamPanelDeps deps;
  deps.my_email = "u0@example.com";
  core::TeamPanel team(std::move(deps));
  std::vector<zedod::cli::presence::Task> tasks;
  for (int i = 0; i < 1000; ++i) {
    zedod::cli::presence::Task t;
    t.id = "t" + std::to_string(i);
    t.user_name = "user " + std::to_string(i % 40);
    t.user_email = "u" + std::to_string(i % 40) + "@example.com";
    t.description = "task number " + std::to_string(i) + " of the team's sprint";
    t.branch = "feature/" + std::to_string(i);
    t.last_heartbeat = "2026-12-01T10:00:00Z";
    tasks.push_back(std::move(t));
  }
  team.SetTasks(tasks);
  sink += panel::RenderSpecPanel(team, 80, 23).size();
  int moves = 0;
  const double down_us = zedod::bench::MedianMicros(zedod::bench::SmokeOr(500, 3), [&] {
    // Down to the end, then back up: every press moves the cursor.
    const bool up = (moves++ / 990) % 2 == 1;
    (void)team.Update(termui::KeyMsg{.type = up ? termui::KeyType::kUp : termui::KeyType::kDown});
    sink += panel::RenderSpecPanel(team, 80, 23).size();
  });
  std::printf("down over 1,000 team tasks to the frame: %.3f ms (goal <= 8 ms)\n", down_us / 1000);

  std::vector<zedod::cli::auth::Workspace> workspaces;
  for (int i = 0; i < 20; ++i) {
    workspaces.push_back({.id = i, .name = "Workspace " + std::to_string(i), .role = "member"});
  }
  const double ws_us = zedod::bench::MedianMicros(zedod::bench::SmokeOr(2000, 3), [&] {
    core::WorkspacePanel ws(nullptr, nullptr);
    ws.SetWorkspaces(workspaces);
    sink += panel::RenderSpecPanel(ws, 80, 23).size();
  });
  std::printf("workspace panel's first frame after the load: %.3f ms (goal <= 2 ms)\n",
              ws_us / 1000);
  QRIdleFigures();
  return sink == 0 ? 1 : 0;
}
