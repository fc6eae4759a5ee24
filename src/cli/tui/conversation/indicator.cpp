/*
 * Draws the spinner line with its moving highlight, and the progress bar. The frame number alone
 * sets the position of the band, so no state is kept between calls. The label is sanitized, split
 * into characters and coloured by each one's distance from the band's centre, measured around a
 * ring so that the band wraps. Colour is then either blended per character or applied to whole
 * runs in one of two styles.
 */
#include "cli/tui/conversation/indicator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/utf8.h"
#include "cli/tui/conversation/blocks.h"
#include "cli/tui/conversation/styles.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::conversation {

namespace {

namespace termui = platform::termui;

struct Rgb {
  double r, g, b;
};
// The same two colours in two forms: numbers for blending and styles for whole runs. Change both
// together, as #b07510 is 176, 117, 16.
struct SweepPalette {
  Rgb base, peak;
  termui::Style base_style, peak_style;
};

const SweepPalette& Sweep(bool dark) {
  static const SweepPalette kDark{{176, 117, 16},
                                  {243, 156, 18},
                                  termui::Style().Foreground(termui::Color::Hex("#b07510")),
                                  termui::Style().Foreground(termui::Color::Hex("#f39c12"))};
  static const SweepPalette kLight{{200, 160, 112},
                                   {160, 80, 16},
                                   termui::Style().Foreground(termui::Color::Hex("#c8a070")),
                                   termui::Style().Foreground(termui::Color::Hex("#a05010"))};
  return dark ? kDark : kLight;
}

// The shorter way round the ring: position 0 and centre 9.75 on length 10 are 0.25 apart, not
// 9.75.
double RingDistance(double pos, double centre, double length) {
  double d = std::fabs(pos - centre);
  if (length > 0) d = std::min(d, length - d);
  return d;
}

// The label's characters as byte ranges (code points).
std::vector<std::string_view> Runes(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    // The minimum of 1 guarantees the loop advances. The views point into `s`, which must outlive
    // them.
    const int w = std::max(1, base::DecodeRune(s.substr(i)).width);
    out.push_back(s.substr(i, static_cast<size_t>(w)));
    i += static_cast<size_t>(w);
  }
  return out;
}

// The fraction is cut, not rounded: 176 to 243 at strength 0.9888 gives 242.
int Channel(double base, double peak, double strength) {
  return static_cast<int>(static_cast<long long>(base + (peak - base) * strength) % 256);
}

}  // namespace

double SweepIntensity(double pos, double centre, double half_width, double length) {
  const double d = RingDistance(pos, centre, length);
  // A zero half-width returns before the division below.
  if (half_width == 0) return 1;
  const double f = std::clamp(d / half_width, 0.0, 1.0);
  // An S-shaped curve, flat at both ends: 1 at the centre, 0.5 halfway out, 0 from the half-width
  // on.
  return 1 - f * f * (3 - 2 * f);
}

std::string RenderRunningIndicator(int frame, std::string_view label, std::string_view detail,
                                   std::chrono::steady_clock::time_point started_at) {
  const Styles& st = SharedStyles();
  const termui::TermInfo info = termui::TerminalInfo();
  // A negative frame would give a negative remainder and index before the spinner array.
  frame = std::max(frame, 0);
  std::string out = "  " + st.spinner.Render(kSpinnerFrames[frame % 10]) + " ";

  const std::string safe = termui::Sanitize(label);
  const std::vector<std::string_view> runes = Runes(safe);
  const double n = static_cast<double>(runes.size());
  // The centre moves n/40 positions per frame: 20 characters at frame 10 give 5.
  const double centre = n > 0 ? n * (frame % 40) / 40.0 : -100;
  const SweepPalette& pal = Sweep(info.dark_background);
  if (info.profile == termui::ColorProfile::kTrueColor) {
    // Short labels get a narrower band, so 5 characters use a half-width of 2.
    const double half = n < 8 ? 0.4 * n : 4;
    char buf[48];
    for (size_t i = 0; i < runes.size(); ++i) {
      const double s = SweepIntensity(static_cast<double>(i), centre, half, n);
      std::snprintf(buf, sizeof buf, "\x1b[38;2;%d;%d;%dm", Channel(pal.base.r, pal.peak.r, s),
                    Channel(pal.base.g, pal.peak.g, s), Channel(pal.base.b, pal.peak.b, s));
      out += buf;
      out += runes[i];
      out += "\x1b[0m";
    }
  } else {
    // Up to four characters, only one exactly at the centre lights up, so many frames light none.
    const double threshold = n > 4 ? 1 : 0;
    std::string run;
    bool run_lit = false;
    auto flush = [&] {
      if (!run.empty()) out += (run_lit ? pal.peak_style : pal.base_style).Render(run);
      run.clear();
    };
    for (size_t i = 0; i < runes.size(); ++i) {
      const bool lit = RingDistance(static_cast<double>(i), centre, n) <= threshold;
      // Flush before changing `run_lit`, since flush styles the collected run with the old value.
      if (lit != run_lit) flush();
      run_lit = lit;
      run += runes[i];
    }
    flush();
  }
  if (!detail.empty()) out += st.hint.Render("  " + termui::Sanitize(detail));
  if (started_at != std::chrono::steady_clock::time_point{}) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - started_at)
                          .count();
    out += st.hint.Render(" · " + std::to_string(std::max<long long>(secs, 0)) + "s");
  }
  return out;
}

std::string RenderProgressBar(int filled, int empty) {
  const Styles& st = SharedStyles();
  std::string out = "  ";
  auto bar = [](int n) {
    std::string s;
    s.reserve(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) s += "━";
    return s;
  };
  // The guards also keep negative counts from reaching the size_t cast in `bar`, where they would
  // become huge.
  if (filled > 0) out += st.progress_filled.Render(bar(filled));
  if (empty > 0) out += st.progress_empty.Render(bar(empty));
  return out;
}

}  // namespace zedod::cli::tui::conversation
