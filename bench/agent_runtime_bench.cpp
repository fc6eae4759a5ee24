// Agent runtime speed: one prompt's reminder collection over a ten-folder
// chain of instruction files, and the cost of a hook event no handler
// matches in a 10,000-message conversation; each printed beside its goal.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "cli/localenv/filesystem.h"
#include "cli/localenv/hook_executor.h"
#include "cli/localenv/hooktranscript/hooktranscript.h"
#include "cli/localenv/shell.h"
#include "conversation.h"
#include "smoke.h"

namespace {

using namespace zedod;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kReminderGoalMillis = 2.0;  // points 1 and 2 of one prompt
constexpr double kHookGoalMicros = 50.0;     // one unmatched event

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

int main() {
  const fs::path root =
      fs::temp_directory_path() / ("zedod-agent-runtime-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // Ten folders, each with an AGENTS.md of a few hundred lines.
  fs::path cwd = root / "chain";
  std::string rules;
  for (int i = 0; i < 300; ++i) rules += "- rule " + std::to_string(i) + ": keep it tidy\n";
  for (int i = 0; i < 10; ++i) {
    cwd /= "d" + std::to_string(i);
    Put(cwd / "AGENTS.md", rules);
  }
  Put(root / "global" / "MEMORY.md", rules);
  fs::create_directories(root / "project");

  auto fsys = std::make_shared<cli::localenv::FS>();
  agent::Config config;
  config.environment = env::NewEnvironment(fsys, std::make_shared<cli::localenv::Shell>());
  config.cwd = cwd.string();
  config.global_memory_dir = (root / "global").string();
  config.project_memory_dir = (root / "project").string();
  config.hook_settings = hook::Settings{};
  config.hook_settings->hooks["PreToolUse"].emplace_back(
      "Bash", std::vector<hook::Handler>{hook::Handler{.type = "command", .command = "true"}});
  config.hook_executor = std::make_shared<cli::localenv::HookExecutor>();
  agent::Agent* slot = nullptr;
  auto bridge = cli::localenv::hooktranscript::NewBridge(
      {.dir = (root / "bridge").string(),
       .cwd = cwd.string(),
       .host_version = "bench",
       .chain_fn = [&slot]() -> std::pair<std::vector<message::Message>, std::string> {
         return {slot->ActiveChain(), slot->SessionID()};
       }});
  if (bridge) config.transcript_bridge = *bridge;
  auto a = agent::New(std::move(config));
  slot = a.get();

  // Reminders: the memory provider after its first point (every prompt
  // re-reads the chain), plan mode and context usage, at points 1 and 2.
  std::vector<std::shared_ptr<agent::ReminderProvider>> providers{
      std::shared_ptr<agent::ReminderProvider>(a->MemoryReminder(), [](auto*) {}),
      std::make_shared<agent::PlanModeReminderProvider>(a.get()),
      std::make_shared<agent::ContextUsageReminderProvider>(
          [](const auto&) { return std::optional<int64_t>(); }, [] { return std::string(); })};
  agent::ReminderSet set(providers, {.messages = [] { return std::vector<message::Message>{}; }});
  const auto ctx = base::Context::Background();
  (void)set.Collect(ctx, agent::kReminderSessionStart);
  const int kPrompts = bench::SmokeOr(500, 3);
  size_t blocks = 0;
  const auto rem_start = Clock::now();
  for (int i = 0; i < kPrompts; ++i) {
    blocks += set.Collect(ctx, agent::kReminderBeforePrompt)->size();
    blocks += set.Collect(ctx, agent::kReminderAfterPrompt)->size();
  }
  const double rem_each = Micros(Clock::now() - rem_start) / 1000.0 / kPrompts;

  // A 10,000-message conversation and an event no handler listens to.
  const int kMessages = bench::SmokeOr(10000, 50);
  std::vector<message::Message> chain;
  for (int i = 0; i < kMessages; ++i) chain.push_back(bench::Nth(i));
  a->SetMessages(std::move(chain));
  const int kEvents = bench::SmokeOr(20000, 10);
  const auto hook_start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    (void)a->Hooks()->Run(ctx, agent::HookInput{.event_name = "PreToolUse", .tool_name = "Read"});
  }
  const double hook_each = Micros(Clock::now() - hook_start) / kEvents;

  std::printf("reminders: one prompt over a ten-folder chain: %8.3f ms   goal <= %.1f ms  (%zu blocks)\n",
              rem_each, kReminderGoalMillis, blocks);
  std::printf("hooks: unmatched event, %d messages:        %8.3f us   goal <= %.1f us\n",
              kMessages, hook_each, kHookGoalMicros);
  fs::remove_all(root);
  return 0;
}
