// The local shell: runs one command line with bash in a process group of its
// own and returns what it printed, its exit status and why it ended.
//
// ExecuteCommandStreaming underneath runs any program that way: it streams
// output to an optional handler while keeping at most 32 MiB per stream,
// enforces a time-out, honours cancellation, and on either stops the whole
// group (SIGTERM, then SIGKILL a second later, for package installs and
// builds; SIGKILL at once for everything else). A stopped command returns at
// once; the group is stopped on a thread of the process-wide group stopper,
// and the result's process_done closes when the command's process has been
// reaped.
//
// Called by the Bash tool, the background launcher, the hook runners and the
// sandbox service's shell, from several threads at once. The output handler
// runs on the calling thread, never after the call has returned.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/shell.h"

namespace zedod::cli::localenv {

inline constexpr size_t kShellOutputCap = 32 * 1024 * 1024;  // per stream
inline constexpr int kShellTimedOutCode = 124;
inline constexpr int kShellCancelledCode = 130;

// What a command reads and where it runs, when not the defaults.
struct CommandInput {
  // Fed to standard input, which then ends; nullopt: the null device. Bytes
  // the command does not read are dropped when it exits.
  std::optional<std::string> stdin_text;
  std::string dir;  // working folder; empty: the inherited one
  // Bytes of each stream's text held for the result; 0: all of it (up to
  // the cap). See env::ShellExecutionOptions::keep_bytes.
  size_t keep_bytes = 0;
};

// Runs `program` with `args` (an empty program: bash -c `command_text`) with
// `env` (nullopt: this process's environment without the names on
// DefaultEnvScrubPatterns) minus the program's own credentials
// (child_env.h) and any GIT_EDITOR, plus
// "GIT_EDITOR=true", standard input and working folder from `input` (by
// default /dev/null and the inherited folder). `command_text` (default: the
// program and arguments joined by spaces) only chooses the stop strategy, so a
// sandbox wrapper can pass the user's command. A command that ran is a
// result; only a command that could not be started is an error (a ShellError
// with "spawn_failed").
base::Result<env::ShellResult> ExecuteCommandStreaming(
    const base::Context& ctx, std::chrono::nanoseconds timeout, const env::OutputHandler& handler,
    std::string_view program, const std::vector<std::string>& args,
    const std::optional<std::vector<std::string>>& env, std::string_view command_text,
    const CommandInput& input = {});

class Shell final : public env::Shell {
 public:
  // Commands get this process's environment without the default list of
  // secrets (child_env.h).
  Shell() = default;
  // Commands get this process's environment without `scrub_patterns` (and
  // without the program's own credentials, always): for the key helper,
  // which may need the user's other tokens to fetch the key.
  explicit Shell(std::vector<std::string> scrub_patterns)
      : scrub_patterns_(std::move(scrub_patterns)) {}

  base::Result<env::ShellResult> Execute(const base::Context& ctx, std::string_view command,
                                         std::chrono::nanoseconds timeout) override;
  base::Result<env::ShellResult> ExecuteStreaming(const base::Context& ctx,
                                                  std::string_view command,
                                                  std::chrono::nanoseconds timeout,
                                                  env::OutputHandler handler) override;

 private:
  std::optional<std::vector<std::string>> scrub_patterns_;
};

// How a stopped command's group is ended.
enum class StopStrategy {
  kGraceful,  // SIGTERM, one second, SIGKILL
  kKill,      // SIGKILL at once
};

// kGraceful when the command's words (leading NAME=value assignments skipped)
// begin with a package install or build command such as "npm install" or
// "cargo build", or are exactly "yarn"; wrappers and paths are not looked
// through ("sudo npm install" is killed at once).
StopStrategy ShellStrategyForCommand(std::string_view command_text);

// The command's words without leading environment assignments.
std::vector<std::string_view> ShellCommandTokens(std::string_view command_text);

// Whether the word looks like NAME=value: not empty, holds "=", and neither
// begins nor ends with it ("CI=" does not).
bool LooksLikeEnvAssignment(std::string_view token);

}  // namespace zedod::cli::localenv
