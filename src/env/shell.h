// Running shell commands: the Shell contract and the records it exchanges.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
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

namespace zedod::env {

// How a command ended.
using ShellReason = std::string;
inline constexpr std::string_view kShellCompleted = "completed";           // exit status 0
inline constexpr std::string_view kShellNonZeroExit = "non_zero_exit";     // any other status
inline constexpr std::string_view kShellTimedOut = "timed_out";            // exit code 124
inline constexpr std::string_view kShellUserCancelled = "user_cancelled";  // exit code 130
inline constexpr std::string_view kShellSpawnFailed = "spawn_failed";      // could not start

// Closed (never sent to) once the process has finally exited.
using DoneSignal = base::Channel<std::monostate>;

// The size, line feeds and end of a text that is not all held.
struct TextFigures {
  uint64_t size = 0;
  uint64_t line_feeds = 0;
  char last = 0;      // its last byte; 0 while empty
  bool blank = true;  // holds nothing but ASCII white space
};

// Adds `text` at the end of the text `figures` describes.
inline void AddFigures(TextFigures& figures, std::string_view text) {
  if (text.empty()) return;
  figures.size += text.size();
  figures.line_feeds += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (figures.blank && text.find_first_not_of(" \t\n\r\v\f") != std::string_view::npos) {
    figures.blank = false;
  }
  figures.last = text.back();
}

struct ShellResult {
  // Each stream's text; only its first ShellExecutionOptions::keep_bytes
  // bytes when the caller bounded it, and the figures of the whole then
  // follow below.
  std::string stdout_text;
  std::string stderr_text;
  // The exit status; -1 when a signal ended the process, 124 after a time-out,
  // 130 after cancellation.
  int exit_code = 0;
  ShellReason reason;
  // Present only when the call returned before the process ended (after a
  // time-out or a cancellation); closed when the process group is gone.
  std::shared_ptr<DoneSignal> process_done;
  // Set when the bound cut the stream's text: the text in whole.
  std::optional<TextFigures> stdout_whole;
  std::optional<TextFigures> stderr_whole;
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
  // Bytes of each stream's text held for the result (0: all the shell
  // keeps); the rest is only tallied, so a caller that shows the beginning
  // of a long output does not hold the whole of it.
  std::size_t keep_bytes = 0;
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

}  // namespace zedod::env
