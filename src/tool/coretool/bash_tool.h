// The Bash tool: runs one shell command line per call through the agent's
// shell, with a time-out, streaming its output to the agent as it arrives,
// and returns standard output, standard error, a time-out note and the exit
// code as one text cut to an output limit. With "run_in_background" the
// command goes to the background launcher instead and the call returns at
// once with the task's id and output file (bash_background.cpp).
//
// Registered by the agent whenever it has a shell:
//   auto bash = std::make_shared<BashTool>(shell, BashToolOptions{...});
// every option may stay unset (no streaming, no background runs, the default
// output limit). Calls may run on several threads at once: the tool keeps no
// state between or during calls; `on_output` is called from the shell's
// reader threads and must accept concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "env/env.h"
#include "tool/coretool/sandbox_planner.h"
#include "tool/coretool/task_tools.h"
#include "tool/tool.h"

namespace zedod::tool::coretool {

inline constexpr std::string_view kBashToolName = "Bash";
inline constexpr int64_t kBashDefaultMaxOutput = 30000;
inline constexpr int64_t kBashMaxOutputCeiling = 150000;
inline constexpr std::chrono::milliseconds kBashDefaultTimeout{120000};

// Why a command may not run (empty: it may). Installed for read-only sub-agents.
using BashCommandFilter = std::function<std::string(std::string_view command)>;
// Receives (tool-call id, chunk) for every output chunk of a foreground command.
using BashOutputCallback = std::function<void(std::string_view tool_call_id, std::string_view)>;

struct BashToolOptions {
  BashOutputCallback on_output;  // empty: no streaming
  // Both needed for background runs; the schema offers "run_in_background"
  // only when both are set.
  std::shared_ptr<env::TaskStore> task_store;
  std::shared_ptr<env::BackgroundLauncher> launcher;
  std::string session_id;  // given to background launches
  std::string owner_id;
  TaskStatusCallback on_task_status;  // told when a background task is created
  BashCommandFilter command_filter;   // empty: every command may run
  int64_t max_output_bytes = 0;       // before clamping; 0 or less: the default
};

class BashTool final : public Tool, public PermissionedTool, public AutoClassifierInputProvider {
 public:
  explicit BashTool(std::shared_ptr<env::Shell> shell, BashToolOptions options = {});

  tool::Definition Definition() const override;
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view input) override;
  // "command", "dangerouslyDisableSandbox" when set, the sandbox's plan when
  // the shell can plan.
  base::Result<tool::PermissionRequest> PermissionRequest(std::string_view input) const override;
  // The command.
  base::Result<base::json::Json> AutoClassifierInput(std::string_view input) const override;

 private:
  base::Result<ToolResult> ExecuteBackground(const base::Context& ctx,
                                             std::chrono::nanoseconds timeout,
                                             const std::string& tool_call_id,
                                             const std::string& command,
                                             const std::string& description, bool disable_sandbox);

  std::shared_ptr<env::Shell> shell_;
  BashToolOptions options_;
};

// The input schema; `background` adds "run_in_background".
std::string BashInputSchema(bool background);

// 0 or less gives 30000, above 150000 gives 150000.
int64_t ClampBashMaxOutput(int64_t max_output_bytes);

// Standard output, "\nSTDERR:\n" and standard error when there is any, the
// time-out note after a time-out, "\nExit code: %d" for a non-zero code.
std::string FormatBashOutput(const env::ShellResult& result, std::chrono::nanoseconds timeout);

// The first `limit` bytes and "\n\n... [%d of %d lines truncated] ..." when the
// text is longer: the lines not shown whole, of all the text's lines (a final
// line feed ends the last line). Unchanged when it fits or the limit is 0 or
// less.
std::string TruncateBashOutput(std::string_view text, int64_t limit);
// The same for a text of which `text` holds the beginning (at least `limit`
// bytes and one more) and `whole`, when set, gives the size, line feeds and
// last byte.
std::string TruncateBashOutput(std::string_view text, const std::optional<env::TextFigures>& whole,
                               int64_t limit);

// The figures of the whole FormatBashOutput text when the shell held only
// the beginning of a stream (the result's stdout_whole or stderr_whole),
// given `text`, the format of the result as held; nullopt when it held all.
std::optional<env::TextFigures> WholeBashOutputFigures(const env::ShellResult& result,
                                                       std::string_view text);

// The call's time-out: 0 or less gives two minutes; milliseconds beyond what
// nanoseconds can hold are clamped to the longest duration.
std::chrono::nanoseconds BashTimeout(int64_t timeout_ms);

// The shell result a shell failure stands for: a ShellError's reason and
// message, a deadline as "timed_out", a cancellation as "user_cancelled",
// anything else as "spawn_failed" with exit code 1.
env::ShellResult ShellResultFromError(const base::Error& err);

// The filter of read-only sub-agents: "" when the command may run, else why not.
std::string CheckBashReadOnly(std::string_view command);

// `prefix` and `n` characters of 0-9a-z from the system's secure random
// source. Errors: "invalid background task ID shape" for an empty prefix or
// n below 1, "generate background task ID: %w".
base::Result<std::string> NewBackgroundTaskID(std::string_view prefix, int n);

// The result of a background launch: the id, the output file when there is
// one, and the launch metadata.
ToolResult BackgroundLaunchResult(std::string_view output_path, const env::Task& task);

}  // namespace zedod::tool::coretool
