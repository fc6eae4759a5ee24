// The running indicator and the progress bar of the live area.
//
// RenderRunningIndicator draws one status line: "  ", a spinner glyph (frame
// mod 10), a blank, the label with a bright band sweeping across it (once
// every 40 frames, wrapping from the end to the start), an optional detail
// and the whole seconds since `started_at`:
//
//   "  ⠹ Thinking  reading files · 12s"
//
// On a 24-bit terminal each label character gets its own colour between the
// base and the peak of the sweep, with a smooth fall-off; elsewhere
// characters near the band take the peak style and the rest the base style.
// The frame number follows the UI's spinner, one per 100 ms.
//
// Pure apart from reading the clock and the terminal's answers
// (termui::TerminalInfo); UI thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zedod::cli::tui::conversation {

// A zero time point means "not started": no elapsed time is shown.
std::string RenderRunningIndicator(int frame, std::string_view label, std::string_view detail,
                                   std::chrono::steady_clock::time_point started_at);
// How strongly a label position shines, 0..1: 1 at the centre, falling
// smoothly to 0 at `half_width` (measured around the ring of `length`).
double SweepIntensity(double pos, double centre, double half_width, double length);
// Two spaces, `filled` orange "━" and `empty` grey "━".
std::string RenderProgressBar(int filled, int empty);

}  // namespace zedod::cli::tui::conversation
