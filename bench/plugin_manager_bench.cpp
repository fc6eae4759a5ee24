// The plugin manager, each figure beside its goal:
//   - opening it over 20 marketplaces of 500 plugins each (both registries
//     and the 20 manifests read on the UI thread, as /plugin does);
//   - a typed search character over those 10,000 Discover entries, and a
//     frame of an Installed list of 300 plugins, each to the drawn frame;
//   - in a pseudo-terminal, the manager open on its Marketplaces list:
//     Down to the written frame, the bytes written for it, and the CPU used
//     once nothing runs (no spinner);
//   - in a pseudo-terminal, the manager open on an Installed list of 300
//     plugins: the bytes written per Down, inside the window and scrolling.
// The program runs itself with --host in the pseudo-terminal: the UI model
// with the manager open over the same fixture home, on the tab named by
// PLUGIN_MANAGER_BENCH_TAB ("installed", else Marketplaces).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/localenv/filesystem.h"
#include "cli/pluginio/registry.h"
#include "cli/tui/model/model.h"
#include "cli/tui/panel/render.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "fixed_app.h"
#include "platform/termui/program.h"
#include "pty_host.h"
#include "smoke.h"

namespace core = zedod::cli::tui::core;
namespace pluginio = zedod::cli::pluginio;
namespace termui = zedod::platform::termui;
using Clock = std::chrono::steady_clock;

namespace {

std::string FixtureRoot() { return "/tmp/zedod-plugin-manager-bench-" + std::to_string(::getuid()); }

// 20 marketplaces of 500 plugins in folders of their own, all known.
void WriteFixture(const std::string& root, int markets, int per) {
  std::filesystem::remove_all(root);
  pluginio::KnownMarketplacesFile known;
  for (int m = 0; m < markets; ++m) {
    const std::string name = "market" + std::to_string(m);
    const std::string dir = root + "/mkts/" + name;
    std::filesystem::create_directories(dir + "/.zedod-plugin");
    std::string json = "{\"name\":\"" + name + "\",\"plugins\":[";
    for (int p = 0; p < per; ++p) {
      if (p > 0) json += ",";
      json += "{\"name\":\"plugin" + std::to_string(p) + "\",\"source\":\"./p/" +
              std::to_string(p) + "\",\"version\":\"1.0." + std::to_string(p) +
              "\",\"description\":\"Does thing number " + std::to_string(p) + " well\"}";
    }
    json += "]}";
    std::ofstream(dir + "/.zedod-plugin/marketplace.json") << json;
    known[name] = pluginio::KnownMarketplace{
        .source = {.source = "directory", .path = dir},
        .install_location = dir,
        .last_updated = "2025-03-07T10:00:00Z"};
  }
  (void)pluginio::SaveKnownMarketplaces(root + "/home/.zedod/plugins", known);
}

std::shared_ptr<const core::PluginManagerStore> Store(const std::string& root) {
  zedod::config::Env env{.fs = std::make_shared<zedod::cli::localenv::FS>(),
                         .home_dir = root + "/home"};
  pluginio::PluginStore s{.dir = root + "/home/.zedod/plugins", .env = env, .work_dir = root};
  return std::make_shared<const core::PluginManagerStore>(std::move(s),
                                                          zedod::base::Context::Background());
}

std::shared_ptr<core::PluginManagerPanelImpl> Open(const std::string& root) {
  core::PluginPanelRequest req;
  req.options.push_back(core::PluginPanelInitialTab(core::PluginTab::kMarketplaces));
  return std::make_shared<core::PluginManagerPanelImpl>(std::move(req), Store(root));
}

// 300 installed plugins of six marketplaces, a third of them switched off.
core::PluginPanelRequest InstalledRequest() {
  core::PluginPanelRequest req;
  for (int i = 0; i < 300; ++i) {
    core::PluginInfo p;
    p.name = "plugin" + std::to_string(i);
    p.marketplace = "market" + std::to_string(i / 50);
    p.source = p.name + "@" + p.marketplace;
    p.version = "1.0.0";
    p.enabled = i % 3 != 0;
    p.commands = i % 4;
    req.data.plugins.push_back(std::move(p));
  }
  req.options.push_back(core::PluginPanelInitialTab(core::PluginTab::kInstalled));
  return req;
}

int RunHost() {
  zedod::cli::i18n::Set("en");
  core::StaticAppInfo app = zedod::bench::FixedAppInfo();
  core::Model model(app);
  model.model_name = "Test Model";
  const char* tab = std::getenv("PLUGIN_MANAGER_BENCH_TAB");
  if (tab != nullptr && std::string_view(tab) == "installed") {
    model.active_panel =
        std::make_shared<core::PluginManagerPanelImpl>(InstalledRequest(), Store(FixtureRoot()));
  } else {
    model.active_panel = Open(FixtureRoot());
  }
  termui::Program program(model, termui::ProgramOptions{});
  return program.Run() ? 0 : 1;
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A typed search character over the 10,000 Discover entries, and a frame of
// the Installed list of 300 plugins (the flagged registry read included),
// each to the drawn frame at 80x23.
void InProcessFigures(const std::string& root) {
  auto panel = Open(root);
  panel->tab = core::PluginTab::kDiscover;
  panel->search_mode = true;
  size_t sink = 0;
  std::vector<double> type_ms;
  for (int i = 0; i < zedod::bench::SmokeOr(200, 2); ++i) {
    termui::KeyMsg k;
    if (i % 2 == 0) {
      k.type = termui::KeyType::kRunes;
      k.runes = U"4";
    } else {
      k.type = termui::KeyType::kBackspace;
    }
    const auto start = Clock::now();
    panel->Update(termui::Msg(k));
    sink += zedod::cli::tui::panel::RenderSpecPanel(*panel, 80, 23).size();
    type_ms.push_back(MsSince(start));
  }
  zedod::bench::ReportFigure("typed search character over 10,000 Discover entries (median)",
                             zedod::bench::Median(type_ms), "ms", 8);

  auto installed = std::make_shared<core::PluginManagerPanelImpl>(InstalledRequest(), Store(root));
  std::vector<double> frame_ms;
  for (int i = 0; i < zedod::bench::SmokeOr(200, 2); ++i) {
    const auto start = Clock::now();
    sink += zedod::cli::tui::panel::RenderSpecPanel(*installed, 80, 23).size();
    frame_ms.push_back(MsSince(start));
  }
  zedod::bench::ReportFigure("Installed frame of 300 plugins, flagged registry read (median)",
                             zedod::bench::Median(frame_ms), "ms", 3);
  if (sink == 0) std::fprintf(stderr, "nothing drawn\n");
}

void PtyFigures() {
  using namespace zedod::bench;
  PtyHost h("zedod_plugin_manager_bench");
  if (h.ReadUntil("Manage marketplaces").empty()) std::fprintf(stderr, "the manager did not open\n");
  h.Drain();
  // The first Downs move the highlight inside the window; the later ones
  // scroll it by a line, which rewrites every row of the list.
  std::vector<double> key_ms;
  std::vector<double> still_ms;
  std::vector<double> still_bytes;
  std::vector<double> scroll_bytes;
  for (int i = 0; i < 3; ++i) h.TimeKey("\x1b[B", still_ms, still_bytes);
  for (int i = 0; i < SmokeOr(16, 1); ++i) h.TimeKey("\x1b[B", key_ms, scroll_bytes);
  for (double v : still_ms) key_ms.push_back(v);
  ReportFigure("Down on the Marketplaces list to written frame (median)", Median(key_ms), "ms", 8);
  ReportFigure("bytes written per Down inside the window (median)", Median(still_bytes), "B", 600);
  ReportFigure("bytes written per Down that scrolls the list (median)", Median(scroll_bytes), "B",
               600);
  h.Drain();
  const auto idle = SmokeOr<std::chrono::milliseconds>(std::chrono::seconds(10),
                                                       std::chrono::milliseconds(200));
  const PtyHost::Idle waiting = h.MeasureIdle(idle);
  ReportFigure("idle CPU with the manager open, nothing running", waiting.cpu_percent, "%", 0);
}

// The Installed list of 300 plugins: the first Downs move the highlight
// inside the window, the later ones scroll it.
void InstalledPtyFigures() {
  using namespace zedod::bench;
  ::setenv("PLUGIN_MANAGER_BENCH_TAB", "installed", 1);
  PtyHost h("zedod_plugin_manager_bench");
  ::unsetenv("PLUGIN_MANAGER_BENCH_TAB");
  if (h.ReadUntil("Enter=details").empty()) std::fprintf(stderr, "the Installed tab did not open\n");
  h.Drain();
  std::vector<double> key_ms;
  std::vector<double> still_bytes;
  std::vector<double> scroll_bytes;
  for (int i = 0; i < 3; ++i) h.TimeKey("\x1b[B", key_ms, still_bytes);
  for (int i = 0; i < SmokeOr(16, 1); ++i) h.TimeKey("\x1b[B", key_ms, scroll_bytes);
  ReportFigure("Down on the Installed list to written frame (median)", Median(key_ms), "ms", 8);
  ReportFigure("bytes per Down on Installed inside the window (median)", Median(still_bytes), "B",
               800);
  ReportFigure("bytes per Down on Installed that scrolls the list (median)", Median(scroll_bytes),
               "B", 800);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--host") return RunHost();
  zedod::cli::i18n::Set("en");
  const std::string root = FixtureRoot();
  WriteFixture(root, 20, zedod::bench::SmokeOr(500, 5));
  std::vector<double> open_ms;
  for (int i = 0; i < zedod::bench::SmokeOr(20, 1); ++i) {
    const auto start = Clock::now();
    auto panel = Open(root);
    open_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (panel->discover.empty()) std::fprintf(stderr, "no plugins loaded\n");
  }
  zedod::bench::ReportFigure("opening /plugin over 20 marketplaces of 500 plugins (median)",
                             zedod::bench::Median(open_ms), "ms", 100);
  InProcessFigures(root);
  PtyFigures();
  InstalledPtyFigures();
  std::filesystem::remove_all(root);
  return 0;
}
