#include "cli/tui/core/workspace.h"

#include <utility>

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

termui::Cmd LoadWorkspacesCmd(const WorkspaceHost& host) {
  return [&host] {
    WorkspacesLoadedMsg msg;
    auto token = host.Token();
    if (!token) {
      msg.err = base::Wrap(token.error(), "workspaces");
      return termui::Msg(std::move(msg));
    }
    auto loaded = host.Account().LoadWorkspacesCached(*token);
    if (!loaded) {
      msg.err = loaded.error();
      return termui::Msg(std::move(msg));
    }
    msg.workspaces = std::move(loaded->workspaces);
    auth::ReorderWorkspacesByLast(msg.workspaces, loaded->last_selected_id);
    return termui::Msg(std::move(msg));
  };
}

termui::Cmd AutoSelectWorkspaceCmd(const WorkspaceHost& host, int64_t id) {
  return [&host, id] {
    PreselectedWorkspaceMsg msg;
    auto token = host.Token();
    if (!token) {
      msg.err = base::Wrap(token.error(), "workspaces");
      return termui::Msg(std::move(msg));
    }
    auto loaded = host.Account().LoadWorkspacesCached(*token);
    if (!loaded) {
      msg.err = loaded.error();
      return termui::Msg(std::move(msg));
    }
    msg.workspaces = std::move(loaded->workspaces);
    for (const auto& ws : msg.workspaces) {
      if (ws.id == id) {
        msg.ws = ws;
        break;
      }
    }
    msg.not_found = !msg.ws.has_value();
    return termui::Msg(std::move(msg));
  };
}

}  // namespace zedod::cli::tui::core
