// The /status command, each figure beside its goal:
// build/bench/bench/zedod_info_bench.
//   - the status text from the session's facts;
//   - the whole command through the UI model's submit step (echo, system
//     block, the record for the next turn), the session's side answering
//     with fixed facts: everything but the context estimate, which the
//     session computes itself.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/tui/commands/cmd_info.h"
#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"
#include "smoke.h"
#include "timing.h"

namespace {

namespace core = zedod::cli::tui::core;
namespace termui = zedod::platform::termui;

// The goal is plain text printed beside the value; nothing compares the two, so a missed goal has
// to be spotted by the reader.
void Figure(const char* name, double value, const char* unit, const char* goal) {
  std::printf("%-48s %10.2f %-6s goal %s\n", name, value, unit, goal);
}

// Both figures draw on these facts, directly for the text and through BenchInfo for the command,
// so their difference comes from the submit step and not from other data. Optional parts such as
// the task, the credits and the sandbox are filled in to give the text something to format.
core::StatusFacts BenchFacts() {
  core::StatusFacts f;
  f.version = "v1.2.3";
  f.session_id = "0198c1d2-7e4f-7a3b-9c1d-2e3f4a5b6c7d";
  f.session_title = "Fix the flaky build on the release branch";
  f.cwd = "/home/user/projects/a-fairly-long-project-name/service";
  f.user_display = "Ada Lovelace (ada@example.com)";
  f.workspace_name = "Analytical Engines";
  f.model_name = "Claude Sonnet 4.5";
  f.permission_mode = "acceptEdits";
  f.messages = 412;
  f.skills = 37;
  f.agents = 12;
  f.sandbox = core::StatusFacts::Sandbox{true, true, "", "linux"};
  f.has_intent_extractor = true;
  f.task_id = "task-42";
  f.otel_endpoint = "https://otel.example.com:4318";
  f.credits_text = "1,234.56";
  f.credits_consumed = 3.14159;
  f.context_window = 200000;
  f.context_tokens = 123456;
  return f;
}

// Answers the model from memory: status comes from fixed facts, and the other queries return
// empty, false or null, so no server, login or version check adds to the time.
class BenchInfo final : public core::InfoHost {
 public:
  // Returns a copy, so the strings copied for each call are part of the command's figure but not
  // of the text's.
  core::StatusFacts CurrentStatus() const override { return facts; }
  std::vector<core::AgentSummaryRow> AgentDefinitions() const override { return {}; }
  bool HasMcpManager() const override { return false; }
  std::vector<core::McpServerRow> McpServers() const override { return {}; }
  std::string ReconnectMcp(const std::string&) override { return {}; }
  void CancelMcpAuth() override {}
  std::string DisableMcpServer(const std::string&) override { return {}; }
  std::string EnableMcpServer(const std::string&) override { return {}; }
  void InstallMcpTools() override {}
  bool SandboxExcludeListed(const std::string&) const override { return false; }
  zedod::base::Status AddSandboxExclude(const std::string&) override { return {}; }
  // Returns a reference to a member, as MemoryGlobalDir does, so this object must outlive whoever
  // keeps the result.
  const std::string& MemoryProjectDir() const override { return dir; }
  bool HasTeamPresence() const override { return false; }
  const std::string& MemoryGlobalDir() const override { return dir; }
  termui::Cmd LoginCmd() override { return nullptr; }
  termui::Cmd CheckVersionCmd() override { return nullptr; }
  core::StatusFacts facts = BenchFacts();
  std::string dir;
};

}  // namespace

int main() {
  const int runs = zedod::bench::SmokeOr(2000, 3);
  const core::StatusFacts facts = BenchFacts();
  // Sums the text lengths so the calls have a visible use, and decides the exit code below.
  size_t sink = 0;
  const double text_us =
      zedod::bench::MedianMicros(runs, [&] { sink += core::StatusString(facts).size(); });
  Figure("/status text", text_us, "us", "<= 1000 us");

  core::StaticAppInfo app;
  BenchInfo info;
  core::Model m(app);
  // The model holds a plain pointer; info is declared before m and is therefore destroyed after
  // it.
  m.info = &info;
  (void)m.composer.Focus();
  (void)m.Update(termui::WindowSizeMsg{120, 40});
  // Refilling the composer and the clean-up are inside the step handed to MedianMicros, so the
  // figure covers slightly more than the Enter key alone.
  const double cmd_us = zedod::bench::MedianMicros(runs, [&] {
    // Typed anew in each run so that Enter has a command to submit.
    m.composer.SetValue("/status");
    (void)m.Update(termui::KeyMsg{.type = termui::KeyType::kEnter});
    // Keeps the list from growing over the runs.
    m.content.Clear();
    // Commands queued by the submit are dropped, not run, so they neither pile up nor carry over
    // into the next run.
    m.pending_commands.clear();
  });
  Figure("/status through the submit step", cmd_us, "us", "<= 1000 us");
  // A zero sum means no status text was produced at all, which makes the first figure meaningless,
  // so the run fails.
  return sink == 0 ? 1 : 0;
}
