// Settings load at start-up: LoadMultiSource over all six settings files,
// each with 60 permission rules, hooks on four events and a sandbox section,
// read from a temporary home and project. Printed beside its goal.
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
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;

// The run count also sets which samples are reported: of 300 sorted times the median is index 150
// and the p95 index 285; of 2, both are index 1.
const int kRuns = zedod::bench::SmokeOr(300, 2);
constexpr double kGoalMillis = 5.0;  // per load, well inside the start-up budget

// Builds one file's JSON. The file number enters the Bash rules alone, so the other three kinds
// repeat word for word across the files and the merge meets duplicates.
std::string SettingsText(int file) {
  std::string rules;
  for (int i = 0; i < 60; ++i) {
    if (i > 0) rules += ",";
    // Four rule shapes take turns, 15 of each in 60. The index stays below 100, so file * 100 + i
    // never collides between files: file 1 with i = 4 gives task104.
    switch (i % 4) {
      case 0:
        rules += "\"Bash(npm run task" + std::to_string(file * 100 + i) + ":*)\"";
        break;
      case 1:
        rules += "\"Edit(/src/module" + std::to_string(i) + "/**)\"";
        break;
      case 2:
        rules += "\"WebFetch(domain:host" + std::to_string(i) + ".example.com)\"";
        break;
      default:
        rules += "\"Read(~/notes/" + std::to_string(i) + ".md)\"";
    }
  }
  std::string hooks;
  // The four events get the same hook group: one matcher with two commands, of which the first has
  // a timeout.
  for (const char* event : {"PreToolUse", "PostToolUse", "Stop", "UserPromptSubmit"}) {
    if (!hooks.empty()) hooks += ",";
    hooks += std::string("\"") + event +
             R"(":[{"matcher":"Bash|Edit","hooks":[{"type":"command","command":"./check.sh",)"
             R"("timeout":30},{"type":"command","command":"./log.sh"}]}])";
  }
  // The same rule text goes into both the allow and the deny list, so a file holds 120 rule
  // strings in all.
  return "{\n  \"permissions\": {\"allow\": [" + rules + "], \"deny\": [" + rules +
         "]},\n  \"hooks\": {" + hooks +
         "},\n  \"sandbox\": {\"enabled\": true, \"excludedCommands\": [\"docker\"], "
         "\"network\": {\"allowedDomains\": [\"example.org\"]}},\n"
         "  \"sideModels\": {\"default\": \"x\"},\n  \"unknown\": {\"kept\": [1, 2, 3]}\n}\n";
}

}  // namespace

int main() {
  // The process id in the name keeps runs at the same time out of each other's folders.
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     ("zedod-settings-bench-" + std::to_string(::getpid()));
  const std::string home = (root / "home").string();
  const std::string project = (root / "project").string();
  const std::string files[] = {
      home + "/.ziruva/settings.json",          home + "/.zedod/settings.json",
      project + "/.ziruva/settings.json",       project + "/.zedod/settings.json",
      project + "/.ziruva/settings.local.json", project + "/.zedod/settings.local.json"};
  // The index doubles as the file number, which is what makes the Bash rules differ from file to
  // file.
  for (int i = 0; i < 6; ++i) zedod::bench::WriteFile(files[i], SettingsText(i));

  config::Env env;
  env.fs = std::make_shared<cli::localenv::FS>();
  // Home points into the temporary tree, so the settings of the person running the bench are not
  // the ones measured.
  env.home_dir = home;

  std::vector<double> millis;
  std::size_t rules = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    config::MergedConfig cfg = config::LoadMultiSource(env, project, config::FolderTrust::kTrusted);
    // The clock stops before the rules are counted and before cfg is destroyed at the end of the
    // pass, so neither is part of the figure.
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // Overwritten on each pass, so the printed count is what the last load's merged configuration
    // reports, allow and deny together.
    rules = cfg.perm_ctx.AllAllowRuleStrings().size() + cfg.perm_ctx.AllDenyRuleStrings().size();
  }
  // Sorted in place, because both the median and the p95 are read by index below.
  std::sort(millis.begin(), millis.end());
  std::printf(
      "LoadMultiSource, 6 files, %zu rules, hooks on 4 events: median %.3f ms, p95 %.3f ms"
      " (goal < %.1f ms)\n",
      rules, millis[millis.size() / 2], millis[millis.size() * 95 / 100], kGoalMillis);
  // With the error_code overload a failed cleanup does not throw, and the exit code stays 0.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
