// Inputs the session hands the UI from outside the prompt box, and the
// exit-time question of a worktree session:
//   - a clipboard picture read on a worker (ClipboardImageMsg, images.h);
//   - the worktree clean-up panel, opened instead of ending the program
//     when the user asks to exit a session running in a git worktree.
// The Model's handlers are in session_inputs.cpp.
//
// THREAD-SAFETY: UI thread only; the session posts the messages.
#pragma once

#include <functional>
#include <string>

#include "cli/tui/core/model.h"

namespace zedod::cli::tui::core {

// The worktree clean-up panel: "Delete" or "Keep" (selected first). ↑, ↓
// and Tab switch; Enter chooses, Ctrl+C keeps, both closing the panel
// first; Esc only closes it.
class WorktreeCleanupPanel final : public Panel {
 public:
  struct Callbacks {
    // The choice made (true: delete); its command is the key's result.
    std::function<platform::termui::Cmd(bool delete_worktree)> choose;
    std::function<void()> dismiss;
  };
  WorktreeCleanupPanel(std::string path, Callbacks callbacks)
      : path_(std::move(path)), callbacks_(std::move(callbacks)) {}
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;
  bool delete_selected = false;

 private:
  std::string path_;
  Callbacks callbacks_;
};

}  // namespace zedod::cli::tui::core
