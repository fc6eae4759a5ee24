// The session's plugin reload with 50 enabled plugins: the full reload as
// computed on its worker, its installation on the UI thread, the light
// refresh the plugin manager runs when it opens, and the hot-reload watcher
// at rest. Each figure is printed beside its goal.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/analytics/tracker.h"
#include "cli/localenv/filesystem.h"
#include "cli/pluginio/hot_reload.h"
#include "cli/pluginio/plugins_dir.h"
#include "cli/tui/app/app.h"
#include "cli/tui/core/services.h"
#include "fixture_files.h"
#include "provider/metrics.h"
#include "smoke.h"
#include "timing.h"

namespace {

using namespace zedod;
using zedod::bench::MedianMicros;

// A plugin with two commands, an agent, a skill and two hooks (no MCP
// server: connecting one would time the server, not the reload).
void WriteReloadPlugin(const std::filesystem::path& dir, const std::string& name) {
  zedod::bench::WriteFile(dir / ".zedod-plugin/plugin.json",
                          R"({"name":")" + name + R"(","version":"1.0.0"})");
  for (const char* rel : {"commands/a.md", "commands/b.md", "agents/r.md", "skills/s/SKILL.md"}) {
    zedod::bench::WriteFile(dir / rel, "---\ndescription: x\n---\nbody ${ZEDOD_PLUGIN_ROOT}\n");
  }
  zedod::bench::WriteFile(
      dir / "hooks/hooks.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"a"}]}],)"
      R"("Stop":[{"hooks":[{"command":"b"}]}]}})");
}

}  // namespace

int main() {
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("zedod-plugin-reload-bench-" + std::to_string(::getpid()));
  const std::string home = (root / "home").string();
  const std::string project = (root / "project").string();
  std::filesystem::create_directories(project);
  config::Env env;
  env.fs = std::make_shared<cli::localenv::FS>();
  env.home_dir = home;
  const std::string plugins_dir = cli::pluginio::PluginsDir(env);

  const int count = bench::SmokeOr(50, 2);
  std::string registry = R"({"version":2,"plugins":{)";
  std::string enabled;
  for (int i = 0; i < count; ++i) {
    const std::string name = "plugin" + std::to_string(i);
    const std::string dir = plugins_dir + "/cache/market/" + name + "/1.0.0";
    WriteReloadPlugin(dir, name);
    registry += "\"" + name + R"(@market":[{"scope":"user","installPath":")" + dir + "\"}],";
    enabled += std::string(enabled.empty() ? "" : ",") + "\"" + name + "@market\":true";
  }
  registry.back() = '}';
  registry += "}";
  zedod::bench::WriteFile(plugins_dir + "/installed_plugins.json", registry);
  zedod::bench::WriteFile(home + "/.zedod/settings.json", "{\"enabledPlugins\":{" + enabled + "}}");

  cli::tui::app::AppOptions options;
  options.version = "bench";
  options.home = home;
  options.cwd = project;
  options.api_base_url = "http://127.0.0.1:9";  // never reached: no turn runs
  options.anthropic_api_key = "bench";
  options.tracker = std::make_shared<cli::analytics::NopTracker>();
  options.metric_sink = std::make_shared<provider::NopMetricSink>();
  auto made = cli::tui::app::NewApp(base::Context::Background(), std::move(options));
  if (!made) {
    std::fprintf(stderr, "NewApp: %s\n", made.error().What().c_str());
    return 1;
  }
  cli::tui::app::App& app = **made;

  const int runs = bench::SmokeOr(15, 1);
  std::vector<cli::tui::core::StagedReload> staged;
  const double full = MedianMicros(runs, [&] { staged.push_back(app.StageReload()); });
  std::printf("full reload of %d plugins on the worker: median %.2f ms (goal <= 200 ms)\n",
              staged.back().counts.plugins, full / 1000);
  std::size_t next = 0;
  const double install = MedianMicros(runs, [&] { staged[next++].install(false); });
  std::printf("its installation on the UI thread: median %.3f ms (goal <= 1 ms)\n", install / 1000);
  const double light = MedianMicros(runs, [&] { app.ReloadPluginInfo(); });
  std::printf("light refresh on opening the manager, %zu rows: median %.2f ms (goal <= 30 ms)\n",
              app.PluginData().plugins.size(), light / 1000);

  const int plugins = app.LastReloadResult().plugins;
  app.Close();
  made->reset();

  // The watcher at rest over the session's files: the process's CPU time
  // with it running, less the same span without it (what else the process
  // still runs), as a share of one core.
  {
    const auto idle = std::chrono::milliseconds(bench::SmokeOr(5000, 50));
    const double span = static_cast<double>(idle.count()) / 1000;
    double before = zedod::bench::ProcessCpuSeconds();
    std::this_thread::sleep_for(idle);
    const double base_cpu = zedod::bench::ProcessCpuSeconds() - before;
    auto watcher = cli::pluginio::StartPluginHotReload(
        cli::tui::core::SettingsPaths(project, home), plugins_dir + "/installed_plugins.json",
        std::chrono::seconds(1), [](const base::Context&) {});
    before = zedod::bench::ProcessCpuSeconds();
    std::this_thread::sleep_for(idle);
    const double cpu = zedod::bench::ProcessCpuSeconds() - before;
    std::printf(
        "watcher at rest over %lld ms: %.3f %% of one core (goal <= 0.1 %%; the process "
        "without it: %.3f %%)\n",
        static_cast<long long>(idle.count()), 100.0 * (cpu - base_cpu) / span,
        100.0 * base_cpu / span);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return plugins == count ? 0 : 1;
}
