// The interactive UI model in a pseudo-terminal, each figure beside its goal:
// build/bench/bench/zedod_tui_pty_bench.
//   - start to first frame (header and input box written) and the peak
//     resident memory then;
//   - keypress in the input box to the written frame, and the bytes written
//     for it;
//   - idle: CPU, frames and bytes written, and wake-ups of the UI thread
//     while nothing happens (the cursor blinking in the input box).
// The program runs itself with --host in the pseudo-terminal: the UI model
// over a fixed application record, as the UI tests' host does. The driver
// answers the terminal queries the UI makes at start, as a terminal would.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/tui/model/model.h"
#include "fixed_app.h"
#include "platform/termui/program.h"
#include "pty_host.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;
using namespace zedod::bench;

namespace {

int RunHost() {
  core::StaticAppInfo app = zedod::bench::FixedAppInfo();
  app.context_window = 200000;
  core::Model model(app);
  model.model_name = "Test Model";
  termui::Program program(model, termui::ProgramOptions{});
  return program.Run() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();

  // Start to first frame: the header and the input box on screen.
  // The process's own start (loading its shared libraries) is apart from the
  // UI's: the second figure runs from its first byte written.
  std::vector<double> start_ms;
  std::vector<double> ui_ms;
  double peak = 0;
  for (int i = 0; i < zedod::bench::SmokeOr(5, 1); ++i) {
    const auto t0 = Clock::now();
    PtyHost h("zedod_tui_pty_bench");
    std::string got = h.ReadSome(10000);
    const auto first_byte = Clock::now();
    if (got.find("git(main)") == std::string::npos) got += h.ReadUntil("git(main)");
    if (!got.ends_with(kFrameEnd)) got += h.ReadUntil(kFrameEnd);
    start_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ui_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - first_byte).count());
    peak = std::max(peak, h.PeakMiB());
    if (!h.Quit()) std::fprintf(stderr, "the host did not quit cleanly\n");
  }
  ReportFigure("start to first frame (median)", Median(start_ms), "ms", 50);
  ReportFigure("  of which first byte written to first frame", Median(ui_ms), "ms", 50);
  ReportFigure("peak resident memory at the first frame", peak, "MiB", 30);

  PtyHost h("zedod_tui_pty_bench");
  (void)h.ReadUntil("git(main)");
  (void)h.ReadUntil(kFrameEnd);
  // The header's print and any later start-up frame are out of the way.
  while (!h.ReadSome(300).empty()) {
  }

  // Keypress to written frame, and the bytes of that frame: a line typed
  // into the input box, cleared with Ctrl+U, again.
  std::vector<double> key_ms;
  std::vector<double> key_bytes;
  const int rounds = zedod::bench::SmokeOr(10, 1);
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 50; ++i) {
      h.TimeKey(std::string(1, static_cast<char>('a' + i % 26)), key_ms, key_bytes);
    }
    h.Write("\x15");  // Ctrl+U
    (void)h.ReadUntil(kFrameEnd);
  }
  ReportFigure("keypress to written frame (median)", Median(key_ms), "ms", 8);
  ReportFigure("bytes written per keystroke (median)", Median(key_bytes), "B", 200);

  // Idle: nothing typed, nothing changing.
  while (!h.ReadSome(300).empty()) {
  }
  const auto idle = zedod::bench::SmokeOr<std::chrono::milliseconds>(
      std::chrono::seconds(10), std::chrono::milliseconds(200));
  const PtyHost::Idle quiet = h.MeasureIdle(idle);
  ReportFigure("idle CPU", quiet.cpu_percent, "%", 0.5);
  ReportFigure("frames written while idle", static_cast<double>(quiet.frames), "", 0);
  ReportFigure("bytes written per second while idle", quiet.bytes_per_second, "B/s", 0);
  ReportFigure("UI thread wake-ups per second while idle", quiet.wakeups_per_second, "/s", 0);
  if (!h.Quit()) std::fprintf(stderr, "the host did not quit cleanly\n");
  return 0;
}
