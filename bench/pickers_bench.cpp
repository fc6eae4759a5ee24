// The pickers and the hooks and skills panels, each figure beside its goal:
//   - Down in a hooks panel of 1,000 handlers to its frame (the rows are
//     rebuilt every frame), Down in a skill body of 10,000 lines to its
//     frame, and one frame of the model picker, at 80x24;
//   - in a pseudo-terminal, each panel open in the UI: Down to the written
//     frame in the model picker and the bytes written for it, and the CPU
//     the UI uses while each panel waits.
// The program runs itself with --host in the pseudo-terminal: the UI model
// over a fixed application record with the panel PICKERS_BENCH_PANEL open.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/model/model.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/panels/hooks_panel.h"
#include "cli/tui/panels/language_panel.h"
#include "cli/tui/panels/memory_panel.h"
#include "cli/tui/panels/model_selector_panel.h"
#include "cli/tui/panels/skills_panel.h"
#include "fixed_app.h"
#include "platform/termui/program.h"
#include "pty_host.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;
using zedod::bench::PtyHost;

namespace {

// A thousand command hooks over three scopes, none switched off.
class BenchHookHost final : public core::PluginHost {
 public:
  BenchHookHost() {
    for (int i = 0; i < 1000; ++i) {
      rows_.push_back(core::HookRow{.id = "h" + std::to_string(i),
                                    .scope = i < 400   ? "base"
                                             : i < 700 ? "skill:lint"
                                                       : "base",
                                    .event = i % 2 == 0 ? "PreToolUse" : "PostToolUse",
                                    .matcher = i % 3 == 0 ? "" : "Bash|Edit",
                                    .command = "~/.zedod/hooks/check-" + std::to_string(i) +
                                               ".sh --strict --report=/tmp/hook-report",
                                    .type = "command"});
    }
  }
  void ReloadPluginInfo() override {}
  core::PluginPanelData PluginData() const override { return {}; }
  core::ReloadCounts LastReloadResult() const override { return {}; }
  core::StagedReload StageReload() override { return {}; }
  void SessionIdle() override {}
  zedod::base::Result<std::vector<core::MarketplaceEntry>> ListMarketplaces() override {
    return std::vector<core::MarketplaceEntry>{};
  }
  zedod::base::Result<std::string> AddMarketplace(std::string_view) override { return ""; }
  zedod::base::Status RemoveMarketplace(std::string_view) override { return zedod::base::Ok(); }
  zedod::base::Status UpdateMarketplace(std::string_view) override { return zedod::base::Ok(); }
  std::vector<core::ValidationFinding> ValidatePlugin(std::string_view) override { return {}; }
  std::vector<core::SkillDetail> ReloadSkills() override { return {}; }
  std::optional<std::vector<core::HookRow>> HookInventory() const override { return rows_; }
  void SetHookDisabled(std::string_view, bool) override {}
  std::vector<std::string> DisabledHookIDs() const override { return {}; }

 private:
  std::vector<core::HookRow> rows_;
};

std::shared_ptr<core::SkillsPanel> TallSkill() {
  std::string body;
  for (int i = 0; i < 10000; ++i) {
    body += "Line " + std::to_string(i) + " of the deployment checklist: build, test, ship.\n";
  }
  auto st = std::make_shared<core::SkillsPanelState>();
  st->skills = {{"deploy", "Ships the build to staging", body}};
  st->detail = true;
  return std::make_shared<core::SkillsPanel>(st);
}

core::ModelPickerSpec PickerSpec() {
  core::ModelPickerSpec spec;
  spec.models = zedod::provider::GetAvailableModelConfigs();
  spec.starting_effort = [](const std::string&) { return zedod::provider::ThinkingEffort("high"); };
  return spec;
}

std::vector<core::MemoryItem> MemoryFiles() {
  return {{"Project Memory", "/work/proj/MEMORY.md"}, {"Global Memory", "/home/u/MEMORY.md"}};
}

// The median time of `key` then one frame at 80 columns and 23 rows.
double KeyFrameMs(zedod::cli::tui::panel::Panel& panel, termui::KeyType key, int rounds,
                  size_t& sink) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    (void)panel.Update(termui::KeyMsg{.type = key});
    sink += zedod::cli::tui::panel::RenderSpecPanel(panel, 80, 23).size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return zedod::bench::Median(std::move(ms));
}

// The UI with the chosen panel open, until it is killed.
int RunHost() {
  zedod::cli::i18n::Set("en");
  core::StaticAppInfo app = zedod::bench::FixedAppInfo();
  core::Model model(app);
  model.model_name = "Test Model";
  BenchHookHost hooks;
  const char* which = std::getenv("PICKERS_BENCH_PANEL");
  const std::string panel = which != nullptr ? which : "models";
  if (panel == "hooks") {
    model.active_panel = core::NewHooksPanel({.host = &hooks});
  } else if (panel == "skills") {
    model.active_panel = TallSkill();
  } else if (panel == "language") {
    core::LanguagePickerSpec spec;
    spec.languages = {"en", "zh"};
    model.active_panel = core::NewLanguageSelectorPanel(std::move(spec));
  } else if (panel == "memory") {
    model.active_panel =
        std::make_shared<core::MemoryPanel>(MemoryFiles(), core::MemoryPanelActions{});
  } else {
    model.active_panel = core::NewModelSelectorPanel(PickerSpec());
  }
  termui::Program program(model, termui::ProgramOptions{});
  return program.Run() ? 0 : 1;
}

void PtyFigures() {
  using namespace zedod::bench;
  const auto idle =
      SmokeOr<std::chrono::milliseconds>(std::chrono::seconds(5), std::chrono::milliseconds(200));
  const struct {
    const char* name;
    const char* ready;  // the panel's last words
  } panels[] = {{"models", "Esc cancel"},
                {"hooks", "esc: close"},
                {"skills", "Esc back"},
                {"language", "Esc cancel"},
                {"memory", "esc: cancel"}};
  for (const auto& p : panels) {
    ::setenv("PICKERS_BENCH_PANEL", p.name, 1);
    PtyHost h("zedod_pickers_bench");
    if (h.ReadUntil(p.ready).empty()) std::fprintf(stderr, "the %s panel did not open\n", p.name);
    h.Drain();
    if (std::string_view(p.name) == "models") {
      std::vector<double> key_ms;
      std::vector<double> key_bytes;
      for (int i = 0; i < SmokeOr(200, 4); ++i) {
        // Down through the list and Up again, so every row and effort shows.
        h.TimeKey(i % 20 < 10 ? "\x1b[B" : "\x1b[A", key_ms, key_bytes);
      }
      ReportFigure("Down or Up in the model picker to written frame (median)", Median(key_ms), "ms",
                   8);
      ReportFigure("bytes written per Down or Up in the model picker (median)", Median(key_bytes),
                   "B", 400);
      h.Drain();
    }
    // Idle once the start-up has settled (the model picker's keys above
    // take that long already).
    std::this_thread::sleep_for(SmokeOr(std::chrono::seconds(2), std::chrono::seconds(0)));
    h.Drain();
    const PtyHost::Idle waiting = h.MeasureIdle(idle);
    const std::string what = std::string("idle CPU with the ") + p.name + " panel open";
    ReportFigure(what.c_str(), waiting.cpu_percent, "%", 0);
    const std::string frames = std::string("frames written while the ") + p.name + " panel waits";
    ReportFigure(frames.c_str(), static_cast<double>(waiting.frames), "", 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();
  zedod::cli::i18n::Set("en");
  const int rounds = zedod::bench::SmokeOr(400, 3);
  size_t sink = 0;
  BenchHookHost host;
  auto hooks = core::NewHooksPanel({.host = &host});
  // Down from the top to the bottom and beyond.
  const double hooks_ms = KeyFrameMs(*hooks, termui::KeyType::kDown, rounds, sink);
  auto skill = TallSkill();
  (void)zedod::cli::tui::panel::RenderSpecPanel(*skill, 80, 23);
  const double skill_ms = KeyFrameMs(*skill, termui::KeyType::kDown, rounds, sink);
  core::ModelSelectorPanel picker(PickerSpec());
  std::vector<double> ms;
  for (int i = 0; i < rounds * 5; ++i) {
    const auto start = Clock::now();
    sink += zedod::cli::tui::panel::RenderSpecPanel(picker, 80, 23).size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double picker_ms = zedod::bench::Median(std::move(ms));
  std::printf(
      "Down in a hooks panel of 1,000 handlers to its frame, median: %.4f ms   goal <= 8 ms\n",
      hooks_ms);
  std::printf("Down in a skill body of 10,000 lines to its frame, median: %.4f ms   goal <= 8 ms\n",
              skill_ms);
  std::printf("model picker frame at 80x24, median: %.4f ms   goal <= 0.5 ms\n", picker_ms);
  PtyFigures();
  return sink > 0 ? 0 : 1;
}
