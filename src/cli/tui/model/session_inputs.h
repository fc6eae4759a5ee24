// Inputs the session hands the UI from outside the prompt box, and the
// exit-time question of a worktree session:
//   - a clipboard picture read on a worker (ClipboardImageMsg, images.h);
//   - the worktree clean-up panel, opened instead of ending the program
//     when the user asks to exit a session running in a git worktree.
// The Model's handlers are in session_inputs.cpp.
//
// THREAD-SAFETY: UI thread only; the session posts the messages.
#pragma once

#include "cli/tui/model/model.h"

namespace zedod::cli::tui::core {

}  // namespace zedod::cli::tui::core
