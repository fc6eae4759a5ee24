// Rule matching: microseconds to match one Bash command and one file path
// against 200 rules that do not match (so every rule is tried), and one
// Evaluate of a typical Bash and Edit request. Our goal: at most 1 ms each,
// well below a tool call's own cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "permission/engine.h"
#include "permission/match.h"
#include "permission/path_check.h"

namespace {

using namespace zedod::permission;

RulesBySource BashRules() {
  RulesBySource rules;
  const char* sources[] = {"userSettings", "projectSettings", "localSettings", "session"};
  for (int i = 0; i < 200; ++i) {
    std::string rule = i % 2 ? "Bash(tool" + std::to_string(i) + ":*)"
                             : "Bash(tool" + std::to_string(i) + " run --all)";
    rules[sources[i % 4]].push_back(rule);
  }
  return rules;
}

RulesBySource PathRules() {
  RulesBySource rules;
  const char* sources[] = {"userSettings", "projectSettings", "localSettings", "session"};
  for (int i = 0; i < 200; ++i) {
    std::string n = std::to_string(i);
    std::string rule = i % 3 == 0   ? "Edit(/gen" + n + "/**)"
                       : i % 3 == 1 ? "Edit(~/notes" + n + "/*.md)"
                                    : "Edit(*.tmp" + n + ")";
    rules[sources[i % 4]].push_back(rule);
  }
  return rules;
}

const std::string& Cwd() {
  static const std::string cwd = std::filesystem::current_path().string();
  return cwd;
}

SourceRoots Roots() {
  return {{"userSettings", "/home/user"},
          {"projectSettings", Cwd()},
          {"localSettings", Cwd()},
          {"session", Cwd()}};
}

void Goal(benchmark::State& state) { state.counters["goal_us"] = 1000; }

void BM_BashAgainst200Rules(benchmark::State& state) {
  const RulesBySource rules = BashRules();
  const SourceRoots roots = Roots();
  const std::string_view behavior = state.range(0) == 0 ? kAllow : kDeny;
  Request request{.tool_name = "Bash",
                  .params = {{"command", "NODE_ENV=test timeout 30 npm test -- --watch=false"}}};
  state.SetLabel(std::string(behavior) + ": NODE_ENV=test timeout 30 npm test -- --watch=false");
  for (auto _ : state) benchmark::DoNotOptimize(FindMatchingRule(rules, behavior, roots, request));
  Goal(state);
}
BENCHMARK(BM_BashAgainst200Rules)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_PathAgainst200Rules(benchmark::State& state) {
  const RulesBySource rules = PathRules();
  const SourceRoots roots = Roots();
  const std::string_view behavior = state.range(0) == 0 ? kAllow : kDeny;
  const std::string path = Cwd() + "/src/permission/match.cpp";
  state.SetLabel(std::string(behavior) + ": <project>/src/permission/match.cpp");
  for (auto _ : state) {
    // The candidate forms are part of each check.
    PathCandidates c = GetPathsForPermissionCheck(path);
    benchmark::DoNotOptimize(FindMatchingPathRule(rules, behavior, "Edit", c, roots));
  }
  Goal(state);
}
BENCHMARK(BM_PathAgainst200Rules)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// The whole write check: deny, ask and allow rule passes (200 rules each) and
// the safety tests.
void BM_WriteCheck200Rules(benchmark::State& state) {
  ToolPermissionContext context;
  context.deny_rules = PathRules();
  context.ask_rules = PathRules();
  context.allow_rules = PathRules();
  const SourceRoots roots = Roots();
  PathCheckScope scope{context, roots, Cwd(), "/home/user", ""};
  Request request{.tool_name = "Edit",
                  .params = {{"file_path", Cwd() + "/src/permission/match.cpp"}}};
  for (auto _ : state) benchmark::DoNotOptimize(CheckWritePermission(scope, "Edit", request));
  Goal(state);
}
BENCHMARK(BM_WriteCheck200Rules)->Unit(benchmark::kMicrosecond);

// One Evaluate with a typical rule set (a few dozen rules per behaviour).
void BM_Evaluate(benchmark::State& state) {
  ToolPermissionContext context;
  context.mode = "acceptEdits";
  context.allow_rules = {{"userSettings",
                          {"Bash(npm:*)", "Bash(git status)", "Bash(make:*)",
                           "WebFetch(domain:*.github.com)", "Read(~/notes/**)"}},
                         {"projectSettings", {"Bash(cargo build:*)", "Edit(/docs/**)"}}};
  context.deny_rules = {
      {"userSettings", {"Bash(rm -rf:*)", "Bash(curl:*)", "Edit(//etc/**)", "Read(~/.ssh/**)"}}};
  context.ask_rules = {{"projectSettings", {"Bash(git push:*)", "Edit(/.github/**)"}}};
  for (int i = 0; i < 20; ++i) {
    context.allow_rules["localSettings"].push_back("Bash(tool" + std::to_string(i) + ":*)");
  }
  Engine engine(context, Roots(), Cwd(), "/home/user", nullptr);
  const zedod::base::Context ctx = zedod::base::Context::Background();
  const bool bash = state.range(0) == 0;
  Request request =
      bash ? Request{.tool_name = "Bash",
                     .params = {{"command", "git log --oneline -20 && npm test -- --watch=false"}}}
           : Request{.tool_name = "Edit",
                     .params = {{"file_path", Cwd() + "/src/permission/engine.cpp"}}};
  state.SetLabel(bash ? "Bash: git log --oneline -20 && npm test -- --watch=false"
                      : "Edit: <project>/src/permission/engine.cpp");
  for (auto _ : state) benchmark::DoNotOptimize(engine.Evaluate(ctx, request));
  Goal(state);
}
BENCHMARK(BM_Evaluate)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace
