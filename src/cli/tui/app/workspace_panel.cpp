// The workspace panel the choice at start opens (pluginmgr/workspace_panel.h).
#include <memory>

#include "cli/tui/app/app.h"
#include "cli/tui/pluginmgr/workspace_panel.h"

namespace zedod::cli::tui::app {

core::WorkspaceHost::PanelParts App::NewWorkspacePanel(SelectFunc select, RetryFunc retry) {
  auto panel = std::make_shared<core::WorkspacePanel>(std::move(select), std::move(retry));
  core::WorkspaceChooser* chooser = panel.get();
  return {std::move(panel), chooser};
}

}  // namespace zedod::cli::tui::app
