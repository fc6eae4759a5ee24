// Start-up cost of a large rule set: 100,000 permission rules spread over the
// user, project and local settings files (a third of them repeated in a
// second file of their level, as merged settings often are), loaded with
// LoadMultiSource and handed to the permission engine in auto mode, as the
// headless run does. The work must grow linearly with the rules; printed
// beside its goal, with 25,000 and 50,000 rules to show the growth.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/localenv/filesystem.h"
#include "config/load.h"
#include "fixture_files.h"
#include "permission/engine.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

constexpr double kGoalSeconds = 0.3;  // for 100,000 rules

// Rule i of the set: every kind the loader and the engine treat specially.
std::string Rule(int i) {
  const std::string n = std::to_string(i);
  switch (i % 8) {
    case 0:
      return "Bash(npm run task" + n + ":*)";
    case 1:
      return "Edit(/src/module" + n + "/**)";
    case 2:
      return "WebFetch(domain:host" + n + ".example.com)";
    case 3:
      return "Read(~/notes/" + n + ".md)";
    case 4:
      return "Bash(python3 -m job" + n + " *)";  // an interpreter: stripped in auto mode
    case 5:
      return "Bash(python3 tool" + n + ".py)";
    case 6:
      return "Write(./out/" + n + ".txt)";
    default:
      return "mcp__server" + n + "__tool";
  }
}

std::string FileText(int from, int to) {
  std::string out = "{\"permissions\": {\"allow\": [";
  for (int i = from; i < to; ++i) {
    if (i > from) out += ",";
    out += "\"" + Rule(i) + "\"";
  }
  return out + "], \"deny\": [\"Bash(rm -rf:*)\"]}}\n";
}

// Seconds to load `total` rules and build the engine over them.
double Measure(const std::filesystem::path& root, int total, std::size_t& loaded,
               double& load_share) {
  const std::string home = (root / "home").string();
  const std::string project = (root / "project").string();
  std::filesystem::remove_all(root);
  const int third = total / 3;
  // Each level's .ziruva file repeats half of its .zedod file's rules.
  zedod::bench::WriteFile(home + "/.zedod/settings.json", FileText(0, third));
  zedod::bench::WriteFile(home + "/.ziruva/settings.json", FileText(0, third / 2));
  zedod::bench::WriteFile(project + "/.zedod/settings.json", FileText(third, 2 * third));
  zedod::bench::WriteFile(project + "/.ziruva/settings.json", FileText(third, third + third / 2));
  zedod::bench::WriteFile(project + "/.zedod/settings.local.json", FileText(2 * third, total));

  config::Env env;
  env.fs = std::make_shared<cli::localenv::FS>();
  env.home_dir = home;
  std::vector<double> runs, loads;
  for (int run = 0; run < zedod::bench::SmokeOr(5, 1); ++run) {
    const auto start = Clock::now();
    config::MergedConfig cfg = config::LoadMultiSource(env, project, config::FolderTrust::kTrusted);
    const auto loaded_at = Clock::now();
    permission::ToolPermissionContext ctx = cfg.perm_ctx;
    ctx.should_avoid_prompts = true;
    permission::Engine engine(std::move(ctx), cfg.source_roots, project, home, nullptr);
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    loads.push_back(std::chrono::duration<double>(loaded_at - start).count());
    loaded = cfg.perm_ctx.AllAllowRuleStrings().size();
  }
  std::sort(runs.begin(), runs.end());
  std::sort(loads.begin(), loads.end());
  load_share = loads[loads.size() / 2];
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("zedod-rules-bench-" + std::to_string(::getpid()));
  const std::vector<int> totals =
      zedod::bench::SmokeMode() ? std::vector<int>{300} : std::vector<int>{25000, 50000, 100000};
  for (int total : totals) {
    std::size_t loaded = 0;
    double load = 0;
    double secs = Measure(root, total, loaded, load);
    std::printf(
        "%6d rules (%zu allow kept): load and merge %.3f s, with the engine in auto mode"
        " %.3f s",
        total, loaded, load, secs);
    if (total == 100000) std::printf(" (goal <= %.1f s)", kGoalSeconds);
    std::printf("\n");
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
