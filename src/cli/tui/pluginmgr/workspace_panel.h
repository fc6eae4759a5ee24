// WorkspacePanel: the choice of the account workspace before the first
// prompt. It loads nothing itself: the UI model runs the load and feeds the
// result in (SetWorkspaces, SetError); the panel reports the choice through
// `on_select` and a retry through `on_retry`. Leaving it without a choice
// (Esc, Ctrl+C) ends the program.
//
// Made by the session's WorkspaceHost::NewWorkspacePanel; opened and fed by
// the model (workspace_choice.cpp). THREAD-SAFETY: UI thread only.
#pragma once

#include <string>
#include <vector>

#include "cli/auth/account_api.h"
#include "cli/tui/core/workspace.h"
#include "cli/tui/panel/panel.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

class WorkspacePanel final : public panel::Panel, public WorkspaceChooser {
 public:
  enum class Phase { kLoading = 0, kError = 1, kSelection = 2 };

  WorkspacePanel(WorkspaceHost::SelectFunc on_select, WorkspaceHost::RetryFunc on_retry);

  void SetWorkspaces(std::vector<auth::Workspace> workspaces) override;
  // The text is final (the model words it); shown as one line, made safe.
  void SetError(std::string text) override;
  void SetLoading() { phase_ = Phase::kLoading; }
  platform::termui::Cmd AutoSelect(const auth::Workspace& ws);

  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  Phase phase() const { return phase_; }
  int choice() const { return choice_; }

 private:
  Phase phase_ = Phase::kLoading;
  std::vector<auth::Workspace> workspaces_;
  int choice_ = 0;
  std::string err_msg_;
  WorkspaceHost::SelectFunc on_select_;
  WorkspaceHost::RetryFunc on_retry_;
};

}  // namespace zedod::cli::tui::core
