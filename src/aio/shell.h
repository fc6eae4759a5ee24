// Running shell commands: the Shell contract and the records it exchanges.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"

namespace zedod::aio {

// How a command ended.
using ShellReason = std::string;
inline constexpr std::string_view kShellCompleted = "completed";           // exit status 0
inline constexpr std::string_view kShellNonZeroExit = "non_zero_exit";     // any other status
inline constexpr std::string_view kShellTimedOut = "timed_out";            // exit code 124
inline constexpr std::string_view kShellUserCancelled = "user_cancelled";  // exit code 130
inline constexpr std::string_view kShellSpawnFailed = "spawn_failed";      // could not start

// Closed (never sent to) once the process has finally exited.
using DoneSignal = base::Channel<std::monostate>;

struct ShellResult {
  std::string stdout_text;
  std::string stderr_text;
  // The exit status; -1 when a signal ended the process, 124 after a time-out,
  // 130 after cancellation.
  int exit_code = 0;
  ShellReason reason;
  // Present only when the call returned before the process ended (after a
  // time-out or a cancellation); closed when the process group is gone.
  std::shared_ptr<DoneSignal> process_done;
};

// Why a shell could not run a command at all. Carried as the payload of the
// error a shell returns; find it with base::As<ShellError>(err).
struct ShellError {
  ShellReason reason;
  std::optional<base::Error> err;  // the cause, may be absent

  // The cause's text; else the reason; else "shell execution failed".
  std::string Error() const;
};

// An error whose text is shell_error.Error(), matching its cause in base::Is
// and carrying the ShellError as payload.
base::Error NewShellError(ShellError shell_error);

struct ShellExecutionOptions {
  bool dangerously_disable_sandbox = false;  // run this command outside the sandbox
};

// Called with each chunk of output as it arrives, possibly from two threads
// at once (standard output and standard error). May be empty.
using OutputHandler = std::function<void(std::string_view chunk)>;

// Runs command lines. Implemented by the local shell and by the sandbox
// service's shell that wraps it; called by the Bash tool, the background
// launcher and the hook runners, from several threads at once.
// A command that ran is never an error: its outcome is in the ShellResult. An
// error means the command could not be run (a ShellError when the shell can
// say why).
class Shell {
 public:
  virtual ~Shell() = default;
  virtual base::Result<ShellResult> Execute(const base::Context& ctx, std::string_view command,
                                            std::chrono::nanoseconds timeout) = 0;
  virtual base::Result<ShellResult> ExecuteStreaming(const base::Context& ctx,
                                                     std::string_view command,
                                                     std::chrono::nanoseconds timeout,
                                                     OutputHandler handler) = 0;
};

// Optional capability of a shell, derived from beside Shell: streaming with
// per-command options. Implemented by the sandbox service's shell; the Bash
// tool and the background launcher find it with dynamic_cast and fall back to
// ExecuteStreaming without it.
class OptionShell {
 public:
  virtual ~OptionShell() = default;
  virtual base::Result<ShellResult> ExecuteStreamingWithOptions(
      const base::Context& ctx, std::string_view command, std::chrono::nanoseconds timeout,
      OutputHandler handler, const ShellExecutionOptions& options) = 0;
};

}  // namespace zedod::aio
