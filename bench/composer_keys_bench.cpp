// The prompt box under load, in a pseudo-terminal, each figure beside its
// goal: build/bench/bench/zedod_composer_keys_bench.
//   - keypress to written frame with the box grown to its six lines;
//   - bytes written per typed character there.
// The program runs itself with --host in the pseudo-terminal: the UI model
// over a fixed application record, as the UI tests' host does; the driver
// answers the terminal queries the UI makes at start.

#include <chrono>
#include <cstdio>
#include <string>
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
  core::Model model(app);
  model.model_name = "Test Model";
  termui::Program program(model, termui::ProgramOptions{});
  return program.Run() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();

  PtyHost h("zedod_composer_keys_bench");
  (void)h.ReadUntil("git(main)");
  (void)h.ReadUntil(kFrameEnd);
  h.Drain();

  // Fill the box past its six lines (the box wraps at 72 columns), then type
  // at its end, one character per frame.
  std::string fill;
  while (fill.size() < 72 * 8) fill += "the quick brown fox jumps over the lazy dog ";
  h.Write(fill);
  h.Drain();

  std::vector<double> key_ms;
  std::vector<double> key_bytes;
  const int rounds = zedod::bench::SmokeOr(10, 1);
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 50; ++i) {
      h.TimeKey(std::string(1, static_cast<char>('a' + i % 26)), key_ms, key_bytes);
    }
    for (int i = 0; i < 50; ++i) {
      h.Write("\x7f");  // back to the filled box
      (void)h.ReadUntil(kFrameEnd);
    }
  }
  ReportFigure("keypress in a six-line box to written frame (median)", Median(key_ms), "ms", 2);
  ReportFigure("bytes written per typed character (median)", Median(key_bytes), "B", 200);
  h.Write("\x03\x03");
  h.Drain();
  return 0;
}
