// One frame of the permission panel (its spec twice, the layout, the drawing)
// at 80x24 for a short command, and over a command of 10,000 lines. Each
// figure is printed beside its goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/permission_panel.h"
#include "cli/tui/panel/render.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
using Clock = std::chrono::steady_clock;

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

std::shared_ptr<core::PermissionPanel> Panel(std::string command) {
  zedod::permission::Request r;
  r.id = "call-1";
  r.tool_name = "Bash";
  r.params["command"] = std::move(command);
  r.params["file_path"] = "/work/proj/src/main.cc";
  r.prompt_reason = "The command writes outside the project.";
  return core::NewPermissionPanel("/work/proj", {}, std::move(r));
}

}  // namespace

int main() {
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
  return sink > 0 ? 0 : 1;
}
