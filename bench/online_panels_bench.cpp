// The team tasks and workspace panels' figures, each beside its goal:
//   - ↓ over 1,000 team tasks to the written frame at 80×24 (the rows and
//     column widths are rebuilt per frame): goal ≤ 8 ms;
//   - the workspace panel's first frame after the load (20 workspaces):
//     goal ≤ 2 ms.
// The QR view's idle cost is the real zedod's (a status poll every 3 s
// brings one frame at most) and is not measured here.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tui/core/team_panel.h"
#include "cli/tui/core/workspace_panel.h"
#include "cli/tui/panel/render.h"
#include "platform/termui/keys.h"
#include "platform/termui/termquery.h"
#include "smoke.h"
#include "timing.h"

namespace core = zedod::cli::tui::core;
namespace panel = zedod::cli::tui::panel;
namespace termui = zedod::platform::termui;

int main() {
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
  return sink == 0 ? 1 : 0;
}
