// Plugins in a session: LoadAndIntegrate of 50 enabled plugins with every
// component, one hot-reload poll over 8 settings files, the watcher's CPU use
// between polls, and what starting the maintenance thread adds to a session's
// start. Each figure is printed beside its goal.
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/localenv/filesystem.h"
#include "cli/pluginio/hot_reload.h"
#include "cli/pluginio/integration.h"
#include "cli/pluginio/maintenance.h"
#include "cli/pluginio/plugins_dir.h"
#include "fixture_files.h"
#include "smoke.h"
#include "timing.h"

namespace {

using namespace zedod;
using zedod::bench::MedianMicros;

// Writes a plugin whose files carry placeholders in command, agent and skill bodies, hook commands
// and the MCP command, so that integration has text to expand as well as files to read. The name
// goes into the JSON unescaped.
void WritePlugin(const std::filesystem::path& dir, const std::string& name) {
  zedod::bench::WriteFile(
      dir / ".zedod-plugin/plugin.json",
      R"({"name":")" + name + R"(","version":"1.0.0","userConfig":{"region":{"type":"string"}}})");
  for (const char* rel : {"commands/a.md", "commands/b.md", "agents/r.md", "skills/s/SKILL.md"}) {
    // The region placeholder refers to the userConfig key declared in the manifest above; main
    // supplies its value, "eu", through plugin_configs.
    zedod::bench::WriteFile(dir / rel,
                            "---\ndescription: x\naliases: [q]\n---\nbody ${ZEDOD_PLUGIN_ROOT} "
                            "${user_config.region}\n");
  }
  zedod::bench::WriteFile(
      dir / "hooks/hooks.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"command":"a ${ZEDOD_PLUGIN_ROOT}"}]}],)"
      R"("Stop":[{"hooks":[{"command":"${ZIRUVA_PLUGIN_ROOT}/stop"}]}]}})");
  zedod::bench::WriteFile(
      dir / ".mcp.json",
      R"({"mcpServers":{"s":{"command":"${ZEDOD_PLUGIN_ROOT}/srv","args":["--x"],"env":{"A":"b"}}}})");
}

}  // namespace

int main() {
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("zedod-plugin-session-bench-" + std::to_string(::getpid()));
  const std::string home = (root / "home").string();
  const std::string project = (root / "project").string();
  config::Env env;
  env.fs = std::make_shared<cli::localenv::FS>();
  env.home_dir = home;
  const std::string plugins_dir = cli::pluginio::PluginsDir(env);

  const int count = bench::SmokeOr(50, 2);
  // Settings are filled in memory and handed to LoadAndIntegrate directly, so reading a settings
  // file is no part of that figure.
  config::Settings settings;
  std::string registry = R"({"version":2,"plugins":{)";
  for (int i = 0; i < count; ++i) {
    const std::string name = "plugin" + std::to_string(i);
    const std::string dir = plugins_dir + "/cache/market/" + name + "/1.0.0";
    WritePlugin(dir, name);
    registry += "\"" + name + R"(@market":[{"scope":"user","installPath":")" + dir + "\"}],";
    // The same name@market key ties together the registry entry, the enabled flag and the plugin's
    // options.
    settings.enabled_plugins[name + "@market"] = true;
    settings.plugin_configs[name + "@market"].options["region"] = "eu";
  }
  // Turns the last entry's trailing comma into the brace that closes "plugins". The count must be
  // at least 1 for that comma to exist.
  registry.back() = '}';
  registry += "}";
  zedod::bench::WriteFile(plugins_dir + "/installed_plugins.json", registry);

  std::size_t integrated = 0;
  // The plugin count of the last run is kept in integrated, which is printed and later decides the
  // exit code.
  const double integrate = MedianMicros(bench::SmokeOr(30, 1), [&] {
    integrated = cli::pluginio::LoadAndIntegrate(&settings, project, env).plugins.size();
  });
  std::printf("LoadAndIntegrate of %zu enabled plugins: median %.2f ms (goal <= 30 ms)\n",
              integrated, integrate / 1000);

  // Eight settings files of ordinary size, each with the five keys.
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    const std::string path = (root / ("settings" + std::to_string(i) + ".json")).string();
    // The raw string needs its own delimiter j because the text contains a closing parenthesis
    // followed by a quote, after "git *", which would end a plain raw string there.
    std::string text = R"j({"model":"m","permissions":{"allow":["Bash(git *)","Read"]},)j";
    text +=
        R"("enabledPlugins":{"a@m":true,"b@m":false},"hooks":{"Stop":[{"hooks":[{"command":"x"}]}]},)";
    text += R"("strictKnownMarketplaces":[],"blockedMarketplaces":[],"disabledMcpServers":["s"]})";
    zedod::bench::WriteFile(path, text);
    files.push_back(path);
  }
  const std::string registry_file = plugins_dir + "/installed_plugins.json";
  const int polls = bench::SmokeOr(1000, 10);
  // The files do not change between calls, so this is the cost of a poll that finds nothing new.
  // Each sample holds a batch of polls, and the median is divided by the batch size: 100,000 us
  // over 1000 polls prints as 100.0 us.
  const double poll = MedianMicros(bench::SmokeOr(20, 1), [&] {
    for (int i = 0; i < polls; ++i) {
      (void)cli::pluginio::ComputePluginStateDigest(files, registry_file);
    }
  });
  std::printf("one hot-reload poll over 8 settings files: median %.1f us (goal <= 300 us)\n",
              poll / polls);

  // Idle between polls: the process's CPU time while the watcher waits.
  {
    // The callback is empty because nothing edits the watched files during the wait. The watcher
    // belongs to this block, so it is gone before the maintenance timings start.
    auto watcher = cli::pluginio::StartPluginHotReload(
        files, registry_file, std::chrono::seconds(1), [](const base::Context&) {});
    const auto idle = std::chrono::milliseconds(bench::SmokeOr(3000, 50));
    // Read after the watcher has been started, so the work that the starting call does on this
    // thread is left out. The reading is for the whole process, not for the watcher's thread
    // alone.
    const double cpu_before = zedod::bench::ProcessCpuSeconds();
    std::this_thread::sleep_for(idle);
    const double cpu = zedod::bench::ProcessCpuSeconds() - cpu_before;
    // CPU seconds over elapsed seconds, as a percentage of one core: 0.003 s used in 3000 ms gives
    // 0.1 %.
    std::printf("watcher at 1 s polls over %lld ms: CPU %.3f %% (goal about 0 %%)\n",
                static_cast<long long>(idle.count()),
                100.0 * cpu / (static_cast<double>(idle.count()) / 1000));
  }

  // Starting maintenance returns at once; the work is on its own thread.
  cli::pluginio::PluginStore store{.dir = plugins_dir, .env = env, .work_dir = project};
  // Each sample takes in construction, Stop and destruction, so it is a different figure from the
  // construction time taken below.
  const double start = MedianMicros(bench::SmokeOr(20, 1), [&] {
    cli::pluginio::StartupMaintenance maintenance(store);
    maintenance.Stop();
  });
  // A single sample of construction alone, which is the delay a session would see. The clock is
  // read again before WaitDone, so the thread's own work is not waited for in this figure.
  const auto t0 = std::chrono::steady_clock::now();
  auto maintenance = std::make_unique<cli::pluginio::StartupMaintenance>(store);
  const double added =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  // Gives the thread up to 60 seconds to finish its work before the object is destroyed and the
  // fixture tree it works on is deleted.
  maintenance->WaitDone(std::chrono::seconds(60));
  maintenance.reset();
  std::printf(
      "start-up maintenance: %.3f ms added to the session's start (goal 0 ms: its own thread); "
      "start and stop median %.2f ms\n",
      added / 1000, start / 1000);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Success means that the last integration returned every plugin; the timing goals do not affect
  // the exit code.
  return integrated == static_cast<std::size_t>(count) ? 0 : 1;
}
