// The handlers of the information, account and panel commands: /status,
// /help, /agents, /mcp, /sandbox, /memory, /login and /team-tasks. Each runs on the UI
// thread with its arguments in Model::last_command_args and reaches the
// session through Model::info (none: the command says it is not available).
//
// /memory opens the memory picker (memory_panel.h) with the actions built
// here (MemoryItems, ViewMemory, EditMemory), /mcp the MCP servers panel
// (mcp_panel.h) over McpActions, bare /sandbox the sandbox panel
// (sandbox_panel.h) and /team-tasks the team panel (team_panel.h).
//
// THREAD-SAFETY: UI thread, except where an action says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/tui/core/info_host.h"
#include "cli/tui/panels/mcp_panel.h"
#include "cli/tui/panels/memory_panel.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

class Model;

platform::termui::Cmd ShowStatus(Model& m);
platform::termui::Cmd ShowHelp(Model& m);
platform::termui::Cmd ShowAgents(Model& m);
platform::termui::Cmd ShowMcp(Model& m);
platform::termui::Cmd ShowSandbox(Model& m);
platform::termui::Cmd ShowMemory(Model& m);
platform::termui::Cmd ShowLogin(Model& m);
platform::termui::Cmd ShowTeam(Model& m);
// Opens the remote-control panel (cmd_remote.cpp).
platform::termui::Cmd ShowRemoteControl(Model& m);

// The MCP panel's actions over the session (McpActions, mcp_panel.h).
McpActions MakeMcpActions(InfoHost& host);

// The two memory files (MemoryItem, memory_panel.h).
std::vector<MemoryItem> MemoryItems(const InfoHost& host);
// Shows the file's text (or "(empty)") as a finished assistant block after
// the echo "/memory"; nothing is recorded as command output.
void ViewMemory(Model& m, const MemoryItem& item);
// Opens the file in the user's editor with the UI suspended.
platform::termui::Cmd EditMemory(Model& m, const MemoryItem& item);

// The editor of a memory file ended (or did not start).
struct EditorDoneMsg {
  std::string path;
  std::optional<base::Error> err;
};

// The update step's share of these commands: the editor's end, and the
// tools a reconnected MCP server brings (installed at once when no turn
// runs, else when it ends). nullopt: the message goes on.
std::optional<platform::termui::Cmd> HandleInfoMsg(Model& m, const platform::termui::Msg& msg);
// At a turn's end: the MCP tools that waited for it.
void InstallPendingMcpTools(Model& m);

}  // namespace zedod::cli::tui::core
