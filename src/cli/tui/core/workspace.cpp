/*
 * Builds the two commands that load the account's workspaces and post one message with the
 * outcome. Both go through the same token check and cached load, and a failure of either returns
 * early with just `err` filled in.
 */
#include "cli/tui/core/workspace.h"

#include <utility>

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

namespace {

// The account's workspaces through the host's cached load.
base::Result<auth::LoadedWorkspaces> LoadWorkspaces(const WorkspaceHost& host) {
  auto token = host.Token();
  // Only a token failure gets the "workspaces" prefix; an error of the load itself passes through
  // unchanged.
  if (!token) return base::Fail(base::Wrap(token.error(), "workspaces"));
  return host.Account().LoadWorkspacesCached(*token);
}

}  // namespace

termui::Cmd LoadWorkspacesCmd(const WorkspaceHost& host) {
  return [&host] {
    WorkspacesLoadedMsg msg;
    auto loaded = LoadWorkspaces(host);
    if (!loaded) {
      msg.err = loaded.error();
      return termui::Msg(std::move(msg));
    }
    msg.workspaces = std::move(loaded->workspaces);
    // The move above took just the vector, so `last_selected_id` is still intact here.
    auth::ReorderWorkspacesByLast(msg.workspaces, loaded->last_selected_id);
    return termui::Msg(std::move(msg));
  };
}

termui::Cmd AutoSelectWorkspaceCmd(const WorkspaceHost& host, int64_t id) {
  return [&host, id] {
    PreselectedWorkspaceMsg msg;
    auto loaded = LoadWorkspaces(host);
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
    // Reached only after a successful load, so `not_found` and `err` are never both set.
    msg.not_found = !msg.ws.has_value();
    return termui::Msg(std::move(msg));
  };
}

}  // namespace zedod::cli::tui::core
