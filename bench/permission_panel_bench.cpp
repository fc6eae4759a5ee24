// The permission prompt, each figure beside its goal:
//   - one frame of the panel (its spec twice, the layout, the drawing) at
//     80x24 for a short command, and over a command of 10,000 lines;
//   - in a pseudo-terminal, the prompt open in the UI: Down to the written
//     frame, the bytes written for it, and the CPU used while it waits.
// The program runs itself with --host in the pseudo-terminal: the UI model
// over a fixed application record with one permission request sent to it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/model/model.h"
#include "cli/tui/model/prompts.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/panels/permission_panel.h"
#include "cli/tui/requests/permission_checker.h"
#include "cli/tui/requests/prompt_msgs.h"
#include "fixed_app.h"
#include "platform/termui/program.h"
#include "pty_host.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;
using zedod::bench::PtyHost;

namespace {

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of one frame of `panel` at 80 columns and 23 rows.
double FrameMs(core::PermissionPanel& panel, int rounds, size_t& sink) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return MedianMs(std::move(ms));
}

zedod::permission::Request Request(std::string command) {
  zedod::permission::Request r;
  r.id = "call-1";
  r.tool_name = "Bash";
  r.params["command"] = std::move(command);
  r.params["file_path"] = "/work/proj/src/main.cc";
  r.prompt_reason = "The command writes outside the project.";
  return r;
}

std::shared_ptr<core::PermissionPanel> Panel(std::string command) {
  return core::NewPermissionPanel("/work/proj", {}, Request(std::move(command)));
}

// The UI with one permission request open, until it is killed.
int RunHost() {
  zedod::cli::i18n::Set("en");
  core::StaticAppInfo app = zedod::bench::FixedAppInfo();
  app.cwd = "/work/proj";
  core::Model model(app);
  model.model_name = "Test Model";
  core::PromptServices prompts;
  prompts.checker = std::make_shared<core::TUIChecker>();
  model.prompts = &prompts;
  termui::Program program(model, termui::ProgramOptions{});
  std::jthread asker([&program](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program.Send(core::PermissionRequestMsg{1, Request("make -j8 all && ./run_tests")});
  });
  return program.Run() ? 0 : 1;
}

// Down or Up in the open prompt to the written frame, the bytes of that frame, and
// the CPU the UI uses while the prompt waits.
void PtyFigures() {
  using namespace zedod::bench;
  PtyHost h("zedod_permission_panel_bench");
  if (h.ReadUntil("Esc deny").empty()) std::fprintf(stderr, "the prompt did not open\n");
  h.Drain();
  std::vector<double> key_ms;
  std::vector<double> key_bytes;
  for (int i = 0; i < SmokeOr(200, 4); ++i) {
    // Down, then Up: the selection never stops at the last answer.
    h.TimeKey(i % 2 == 0 ? "\x1b[B" : "\x1b[A", key_ms, key_bytes);
  }
  ReportFigure("Down or Up in the prompt to written frame (median)", Median(key_ms), "ms", 8);
  ReportFigure("bytes written per Down or Up (median)", Median(key_bytes), "B", 400);
  h.Drain();
  const auto idle = SmokeOr<std::chrono::milliseconds>(std::chrono::seconds(10),
                                                       std::chrono::milliseconds(200));
  const PtyHost::Idle waiting = h.MeasureIdle(idle);
  ReportFigure("idle CPU with the prompt open", waiting.cpu_percent, "%", 0);
  ReportFigure("frames written while it waits", static_cast<double>(waiting.frames), "", 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();
  zedod::cli::i18n::Set("en");
  const int rounds = zedod::bench::SmokeOr(2000, 3);
  std::string tall;
  for (int i = 0; i < 10000; ++i) tall += "echo line " + std::to_string(i) + "\n";
  size_t sink = 0;
  auto small = Panel("make -j8 all && ./run_tests --filter=unit");
  auto big = Panel(tall);
  const double small_ms = FrameMs(*small, rounds, sink);
  const double big_ms = FrameMs(*big, rounds / 10 + 1, sink);
  std::printf("permission panel frame at 80x24, median: %.4f ms   goal <= 0.3 ms\n", small_ms);
  std::printf("permission panel frame over a 10,000-line command, median: %.4f ms   goal <= 3 ms\n",
              big_ms);
  PtyFigures();
  return sink > 0 ? 0 : 1;
}
