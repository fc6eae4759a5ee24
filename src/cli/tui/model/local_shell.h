// Local shell mode: a line typed after "!" runs through the session's shell
// without the model, in its own block, with a 30 s limit; its command line
// and output are kept so the next prompt tells the model what ran.
//
// The Model's operations (enter and leave the mode, start a run, take its
// result) are in local_shell.cpp; the run itself is a command on a toolkit
// worker that posts LocalBashResultMsg.
//
// THREAD-SAFETY: FormatLocalBashOutput is pure; the Model's operations run
// on the UI thread. The worker touches only the shell and its own context.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cli/tui/conversation/blocks.h"

namespace zedod::cli::tui::core {

// The time limit of a local shell command.
inline constexpr std::chrono::seconds kLocalBashTimeout{30};

// A local shell command ended.
struct LocalBashResultMsg {
  std::shared_ptr<conversation::BashLocalMessage> target;  // its block
  std::string cmd;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<base::Error> err;  // the shell could not run it
  std::string reason;              // "completed", "non_zero_exit", "timed_out", "user_cancelled"
  uint64_t run_id = 0;
};

// Standard output then error output; after a time-out or a cancellation a
// line feed if the output does not end with one, then the notice.
std::string FormatLocalBashOutput(std::string_view stdout_text, std::string_view stderr_text,
                                  std::string_view reason);

}  // namespace zedod::cli::tui::core
