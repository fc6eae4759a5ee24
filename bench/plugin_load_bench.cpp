// Plugin loading and private homes: LoadAll of 50 enabled plugins, each with
// command, agent and skill folders, hooks and an MCP file; SandboxHomeFor of
// a plugin whose home is prepared; and a first preparation of a home. Each
// figure is printed beside its goal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/localenv/filesystem.h"
#include "cli/pluginhomebridge/provisioner.h"
#include "fixture_files.h"
#include "plugin/load.h"
#include "smoke.h"
#include "timing.h"

namespace {

using namespace zedod;

using zedod::bench::MedianMicros;

// Builds one plugin tree under dir for LoadAll to read. The name is pasted into the manifest
// unescaped, so it must need no JSON escaping. The manifest's commands entry names ./extra, the
// folder that the loop below fills with c.md.
void WritePlugin(const std::filesystem::path& dir, const std::string& name) {
  zedod::bench::WriteFile(dir / ".zedod-plugin/plugin.json",
                          R"({"name":")" + name +
                              R"(","version":"1.0.0","description":"d","commands":["./extra"],)"
                              R"("userConfig":{"region":{"type":"string"}}})");
  for (const char* rel :
       {"commands/a.md", "commands/b.md", "agents/r.md", "skills/s/SKILL.md", "extra/c.md"}) {
    zedod::bench::WriteFile(dir / rel, "---\ndescription: x\n---\nbody\n");
  }
  // Covers both matcher forms, a plain tool name and an expression over tool_input.command, plus a
  // Stop command that holds a placeholder.
  zedod::bench::WriteFile(
      dir / "hooks/hooks.json",
      R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"a"}]},)"
      R"({"matcher":"tool_input.command matches \"^git \"","hooks":[{"command":"b"}]}],)"
      R"("Stop":[{"hooks":[{"type":"command","command":"${ZIRUVA_PLUGIN_ROOT}/stop"}]}]}})");
  zedod::bench::WriteFile(
      dir / ".mcp.json",
      R"({"mcpServers":{"s":{"command":"srv","args":["--x"],"env":{"A":"b"}}}})");
}

}  // namespace

int main() {
  // The process id in the folder name keeps runs going on at the same time out of each other's
  // files.
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("zedod-plugin-load-bench-" + std::to_string(::getpid()));
  const std::string home = (root / "home").string();
  const std::string plugins_dir = home + "/.zedod/plugins";
  zedod::bench::WriteFile(home + "/.zedod/settings.json", "{}");
  zedod::bench::WriteFile(home + "/.gitconfig", "[user]\n");

  const int count = bench::SmokeOr(50, 2);
  std::map<std::string, bool> enabled;
  std::string registry = R"({"version":2,"plugins":{)";
  for (int i = 0; i < count; ++i) {
    const std::string name = "plugin" + std::to_string(i);
    const std::string dir = plugins_dir + "/cache/market/" + name + "/1.0.0";
    WritePlugin(dir, name);
    registry += "\"" + name + R"(@market":[{"scope":"user","installPath":")" + dir + "\"}],";
    // This key must match the registry key written just above, or the plugin would not count as
    // enabled.
    enabled[name + "@market"] = true;
  }
  // Each entry ends in a comma, so the last one is overwritten with the brace that closes
  // "plugins"; the next line closes the root object. This needs at least one plugin, since with
  // none it would overwrite the opening brace instead.
  registry.back() = '}';
  registry += "}";
  zedod::bench::WriteFile(plugins_dir + "/installed_plugins.json", registry);

  cli::localenv::FS fs;
  std::size_t loaded = 0;
  const double load = MedianMicros(bench::SmokeOr(30, 1), [&] {
    loaded = plugin::LoadAll(fs, plugins_dir, enabled, "/project").enabled.size();
  });
  std::printf("LoadAll of %zu enabled plugins: median %.2f ms (goal <= 20 ms)\n", loaded,
              load / 1000);

  cli::pluginhomebridge::Provisioner provisioner(home, plugins_dir + "/sandbox");
  int fresh = 0;
  // The counter gives each run an id not used before, such as first0@market and then
  // first1@market, so no run finds a home that an earlier one prepared.
  const double first = MedianMicros(bench::SmokeOr(200, 1), [&] {
    (void)provisioner.SandboxHomeForPlugin("first" + std::to_string(fresh++) + "@market");
  });
  std::printf("first preparation of a private home: median %.0f us (goal <= 2000 us)\n", first);

  hook::Handler handler;
  handler.plugin_id = "plugin0@market";
  // Prepares the home outside the timing, so the batches below measure only the repeated case.
  if (!provisioner.SandboxHomeFor(handler)) return 1;
  const int calls = bench::SmokeOr(100000, 10);
  // One call is too short to time alone, so a sample is a whole batch: 200,000 us over 100,000
  // calls prints as 2.000 us.
  const double batch = MedianMicros(bench::SmokeOr(20, 1), [&] {
    for (int i = 0; i < calls; ++i) (void)provisioner.SandboxHomeFor(handler);
  });
  std::printf("SandboxHomeFor of a prepared plugin: median %.3f us per call (goal <= 5 us)\n",
              batch / calls);

  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Only the number of plugins loaded decides the exit code; a missed goal is printed and nothing
  // more.
  return loaded == static_cast<std::size_t>(count) ? 0 : 1;
}
