// The panel the workspace choice opens while the list loads: the account's
// workspaces, or why there are none. Workspace names come from the account
// service and are shown sanitised, one line each.
#include <algorithm>

#include "cli/tui/app/app.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::app {
namespace {

class WorkspaceListPanel final : public panel::Panel, public core::WorkspaceChooser {
 public:
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override {
    std::vector<std::string> lines;
    if (!error_.empty()) {
      lines.push_back(platform::termui::SanitizeLine(error_));
    } else {
      for (const auto& ws : workspaces_) {
        lines.push_back("  " + platform::termui::SanitizeLine(ws.name));
      }
    }
    for (std::string& l : lines) l = platform::termui::Truncate(l, std::max(1, ctx.width));
    return panel::NewPanelSpec("selector", {panel::NewRawBodyBlock(std::move(lines), true)});
  }
  platform::termui::Cmd Update(const platform::termui::Msg&) override { return nullptr; }
  void SetWorkspaces(std::vector<auth::Workspace> workspaces) override {
    workspaces_ = std::move(workspaces);
    error_.clear();
  }
  void SetError(std::string text) override { error_ = std::move(text); }

 private:
  std::vector<auth::Workspace> workspaces_;
  std::string error_;
};

}  // namespace

core::WorkspaceHost::PanelParts App::NewWorkspacePanel(SelectFunc select, RetryFunc retry) {
  (void)select;
  (void)retry;
  auto panel = std::make_shared<WorkspaceListPanel>();
  core::WorkspaceChooser* chooser = panel.get();
  return {std::move(panel), chooser};
}

}  // namespace zedod::cli::tui::app
