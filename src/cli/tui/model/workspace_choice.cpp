// The model's side of choosing a workspace at start.
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/model/model.h"
#include "platform/termui/commands.h"

namespace zedod::cli::tui::core {

// Without a host there is nothing to choose and no command runs. A preselected id of 0 means none
// was named, which leads to the panel and the full list; the answer comes back through
// HandleWorkspaceMsg.
termui::Cmd Model::StartWorkspaceChoice() {
  if (workspace_host == nullptr) return nullptr;
  if (const int64_t id = workspace_host->PreselectedWorkspaceID(); id != 0) {
    return AutoSelectWorkspaceCmd(*workspace_host, id);
  }
  OpenWorkspacePanel();
  return LoadWorkspacesCmd(*workspace_host);
}

void Model::OpenWorkspacePanel() {
  // A retry gets here with the panel still up and keeps it, so the later SetError or SetWorkspaces
  // lands in the panel the user is looking at.
  if (workspace_panel_ && active_panel == workspace_panel_) return;
  // Both callbacks capture the model, so it has to outlive the panel that holds them.
  auto parts = workspace_host->NewWorkspacePanel(
      [this](const auth::Workspace& ws) { return SelectWorkspace(ws, "manual"); },
      [this] { return LoadWorkspacesCmd(*workspace_host); });
  workspace_panel_ = std::move(parts.panel);
  workspace_chooser_ = parts.chooser;
  active_panel = workspace_panel_;
}

termui::Cmd Model::SelectWorkspace(const auth::Workspace& ws, std::string_view source) {
  if (workspace_panel_ && active_panel == workspace_panel_) active_panel = nullptr;
  workspace_panel_ = nullptr;
  workspace_chooser_ = nullptr;
  workspace_host->TrackWorkspaceSelected(source);
  // After a login inside the UI the switch is all: the session is running.
  if (std::exchange(workspace_from_login, false)) return workspace_host->SetWorkspace(ws);
  return AfterWorkspaceSelected(workspace_host->SetWorkspace(ws));
}

// The picker wins over a stored conversation. With only one of the two commands present it is
// returned bare, and a batch is built only when both exist.
termui::Cmd Model::AfterWorkspaceSelected(termui::Cmd cmd) {
  termui::Cmd next;
  if (workspace_host->WantsResumePicker()) {
    next = [] { return termui::Msg(ShowResumePickerMsg{}); };
  } else if (workspace_host->HasStoredConversation()) {
    next = [] { return termui::Msg(ResumeStartMsg{}); };
  }
  if (!next) return cmd;
  if (!cmd) return next;
  return termui::Batch({std::move(cmd), std::move(next)});
}

termui::Cmd Model::HandleWorkspaceMsg(const termui::Msg& msg) {
  if (workspace_host == nullptr) return nullptr;
  if (const auto* m = msg.As<WorkspacesLoadedMsg>()) {
    if (!m->err && m->workspaces.size() == 1) return SelectWorkspace(m->workspaces[0], "auto_single");
    OpenWorkspacePanel();
    if (m->err) {
      workspace_chooser_->SetError(i18n::T("workspace.load_error", *m->err));
    } else if (m->workspaces.empty()) {
      workspace_chooser_->SetError(i18n::T("workspace.none_found"));
    } else {
      workspace_chooser_->SetWorkspaces(m->workspaces);
    }
    return nullptr;
  }
  if (const auto* m = msg.As<PreselectedWorkspaceMsg>()) {
    // No error and no match falls through to the panel, which then shows the list carried by the
    // same message.
    if (!m->err && m->ws) return SelectWorkspace(*m->ws, "preselected");
    OpenWorkspacePanel();
    if (m->err) {
      workspace_chooser_->SetError(i18n::T("workspace.load_error", *m->err));
    } else {
      workspace_chooser_->SetWorkspaces(m->workspaces);
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace zedod::cli::tui::core
