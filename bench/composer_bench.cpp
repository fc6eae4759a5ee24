// The text box's paste costs: the expansion of ten 1 MiB pasted texts when a
// prompt is sent, and a 1 MiB bracketed paste folded into its placeholder,
// with the heap it keeps. Each figure is printed beside its goal.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tui/composer/editor_core.h"
#include "platform/termui/keys.h"
#include "smoke.h"
#include "timing.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;

namespace {

size_t HeapInUse() { return mallinfo2().uordblks; }

// `bytes` of text in 80-character lines.
std::u32string PasteRunes(size_t bytes, char32_t fill) {
  std::u32string out(bytes, fill);
  for (size_t i = 80; i < bytes; i += 81) out[i] = U'\n';
  return out;
}

}  // namespace

int main() {
  const size_t mib = zedod::bench::SmokeOr<size_t>(1 << 20, 4096);
  const int runs = zedod::bench::SmokeOr(21, 1);

  // Ten 1 MiB pastes in one box, expanded as a submit does.
  core::EditorCore box({.prompt = "> "});
  box.SetWidth(100);
  for (int i = 0; i < 10; ++i) {
    (void)box.HandlePaste(termui::KeyMsg{
        termui::KeyType::kRunes, PasteRunes(mib, U'a' + static_cast<char32_t>(i)), false, true});
    box.InsertString(" and ");
  }
  size_t expanded = 0;
  const double expand_us =
      zedod::bench::MedianMicros(runs, [&] { expanded = box.ValueWithExpandedPastes().size(); });
  if (expanded < 10 * mib) {
    std::fprintf(stderr, "the pastes were not expanded (%zu bytes)\n", expanded);
    return 1;
  }
  std::printf("ExpandPastes of ten 1 MiB entries: %.2f ms (goal <= 10 ms)\n", expand_us / 1000);

  // One 1 MiB bracketed paste into an empty box, to its placeholder.
  const termui::KeyMsg paste{termui::KeyType::kRunes, PasteRunes(mib, U'p'), false, true};
  double paste_us = 0;
  long long kept = 0;
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    core::EditorCore one({.prompt = "> "});
    one.SetWidth(100);
    const size_t before = HeapInUse();
    const double us = zedod::bench::MedianMicros(1, [&] { (void)one.HandlePaste(paste); });
    kept = static_cast<long long>(HeapInUse()) - static_cast<long long>(before);
    times.push_back(us);
    if (one.Value().rfind("[Pasted text #1 +", 0) != 0) {
      std::fprintf(stderr, "no placeholder: %.40s\n", one.Value().c_str());
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  paste_us = times[times.size() / 2];
  std::printf("1 MiB bracketed paste to placeholder: %.2f ms (goal <= 20 ms)\n", paste_us / 1000);
  std::printf("1 MiB bracketed paste, heap kept: %.2f MiB (goal <= 3 MiB extra)\n",
              static_cast<double>(kept) / (1 << 20));
  return 0;
}
