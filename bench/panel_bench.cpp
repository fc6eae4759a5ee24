// The panel framework's figures, each beside its goal:
//   - a full layout of 50 blocks (fixed, flexible and essential ones, rows
//     short so that all three shrink passes run): goal ≤ 20 µs;
//   - one frame of a panel with an option list at 80×24 as the view draws
//     it (Spec twice, the layout, every block drawn and the frame): no goal,
//     printed for comparison.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/render.h"
#include "platform/termui/termquery.h"
#include "smoke.h"
#include "timing.h"

namespace panel = zedod::cli::tui::panel;
namespace termui = zedod::platform::termui;

namespace {

std::vector<panel::PanelBlock> FiftyBlocks() {
  std::vector<panel::PanelBlock> blocks;
  for (int i = 0; i < 50; ++i) {
    panel::PanelBlock b;
    switch (i % 3) {
      case 0:
        b.flex = 1 + i % 4;
        b.min_height = 2;
        break;
      case 1:
        b.desired_height = 1 + i % 5;
        break;
      default:
        b.desired_height = 2 + i % 3;
        b.essential = true;
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

class OptionPanel final : public panel::Panel {
 public:
  panel::PanelSpec Spec(const panel::PanelContext&) override {
    const panel::PanelTheme theme = panel::DefaultPanelTheme("permission");
    panel::PanelSpec spec = panel::NewPanelSpec(
        "permission",
        {panel::NewHeaderBlock({"Bash command"}),
         panel::NewBodyBlock({"  make -j8 test && ./scripts/check.sh --all"}, false),
         panel::NewOptionListBlock({{"Yes"},
                                    {"Yes, allow for this session"},
                                    {"Yes, allow for this project"},
                                    {"Yes, allow for all projects"},
                                    {"No, and tell the agent what to do", true}},
                                   selected, theme.options),
         panel::NewFooterBlock({"", "  ↑↓ select · enter confirm · esc cancel"})});
    spec.chrome.accent.enabled = true;
    spec.chrome.title = "Permission required";
    return spec;
  }
  termui::Cmd Update(const termui::Msg&) override { return nullptr; }
  int selected = 1;
};

}  // namespace

int main() {
  termui::ForceTerminalInfo({.dark_background = true, .profile = termui::ColorProfile::kTrueColor});
  const int runs = zedod::bench::SmokeOr(20000, 3);

  const std::vector<panel::PanelBlock> blocks = FiftyBlocks();
  size_t sink = 0;
  const double layout_us = zedod::bench::MedianMicros(runs, [&] {
    sink += static_cast<size_t>(panel::LayoutBlocks(blocks, 40).front());
  });
  std::printf("layout of 50 blocks: %.2f µs (goal ≤ 20 µs)\n", layout_us);

  OptionPanel p;
  const double frame_us = zedod::bench::MedianMicros(zedod::bench::SmokeOr(5000, 3), [&] {
    sink += panel::RenderSpecPanel(p, 80, 23).size();
  });
  std::printf("frame of an option panel at 80x24: %.1f µs (no goal)\n", frame_us);
  return sink == 0 ? 1 : 0;
}
