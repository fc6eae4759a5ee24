/*
 * Runs a small prompt with three phases: loading, error and selection. The setters move between
 * phases, Update turns a key into a command according to the current phase, and Spec draws that
 * same phase, so both depend on phase_ and choice_. Enter on an error returns to loading and asks
 * for a retry; a later setter call has to lead out of loading.
 */
#include "cli/tui/pluginmgr/workspace_panel.h"

#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/commands.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

WorkspacePanel::WorkspacePanel(WorkspaceHost::SelectFunc on_select,
                               WorkspaceHost::RetryFunc on_retry)
    : on_select_(std::move(on_select)), on_retry_(std::move(on_retry)) {}

void WorkspacePanel::SetWorkspaces(std::vector<auth::Workspace> workspaces) {
  phase_ = Phase::kSelection;
  workspaces_ = std::move(workspaces);
  // A new list may be shorter than the previous one, so an old index can't be kept.
  choice_ = 0;
}

void WorkspacePanel::SetError(std::string text) {
  phase_ = Phase::kError;
  // The account service's answer may hold line breaks and escapes.
  err_msg_ = termui::SanitizeLine(text);
}

termui::Cmd WorkspacePanel::AutoSelect(const auth::Workspace& ws) {
  return on_select_ ? on_select_(ws) : nullptr;
}

termui::Cmd WorkspacePanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  // Pasted input is dropped before the key type is looked at, so it can neither quit, retry nor
  // choose.
  if (key == nullptr || key->paste) return nullptr;
  if (key->type == termui::KeyType::kEsc || key->type == termui::KeyType::kCtrlC) {
    return termui::Quit();
  }
  switch (phase_) {
    case Phase::kLoading:
      return nullptr;
    case Phase::kError:
      if (key->type != termui::KeyType::kEnter) return nullptr;
      // The phase changes before the callback runs, so a second Enter finds kLoading and does not
      // start another retry.
      SetLoading();
      return on_retry_ ? on_retry_() : nullptr;
    case Phase::kSelection:
      if (panel::MoveOptionSelection(*key, choice_, static_cast<int>(workspaces_.size()))) {
        return nullptr;
      }
      // The range check covers an empty list: choice_ is 0 and 0 < 0 fails, so Enter does nothing.
      if (key->type == termui::KeyType::kEnter && choice_ >= 0 &&
          choice_ < static_cast<int>(workspaces_.size()) && on_select_) {
        return on_select_(workspaces_[choice_]);
      }
      return nullptr;
  }
  return nullptr;
}

panel::PanelSpec WorkspacePanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  switch (phase_) {
    case Phase::kLoading:
      spec.blocks.push_back(panel::NewBodyBlock({i18n::T("workspace.loading")}, true));
      break;
    case Phase::kError:
      spec.blocks.push_back(panel::NewStatusBlock("danger", {err_msg_}, true));
      break;
    case Phase::kSelection: {
      std::vector<panel::PanelOption> options;
      options.reserve(workspaces_.size());
      // Names and roles are cleaned only for drawing; workspaces_ keeps the originals, which is
      // what on_select_ receives.
      for (const auth::Workspace& ws : workspaces_) {
        options.push_back({.label = i18n::T("workspace.entry", termui::SanitizeLine(ws.name),
                                            termui::SanitizeLine(ws.role))});
      }
      spec.blocks.push_back(panel::NewSelectorBlock(i18n::T("workspace.header"), std::move(options),
                                                    choice_, spec.theme.options));
      // Leading newlines go because the empty first row of the footer block already gives the one
      // blank line.
      std::string footer = i18n::T("workspace.footer");
      while (!footer.empty() && footer.front() == '\n') footer.erase(0, 1);
      spec.blocks.push_back(panel::NewFooterBlock({"", footer}));
      break;
    }
  }
  return spec;
}

}  // namespace zedod::cli::tui::core
