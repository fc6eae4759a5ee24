// McpServersPanel: the panel of /mcp. It lists the session's MCP servers
// with a status dot, opens one with its tools and offers what fits its
// status: Authenticate (the browser login) or Reconnect, which wait for the
// result and can be cancelled with Esc, and Disable or Enable, which change
// the server's settings scope at once and report one line in the list.
//
// Opened by ShowMcp (info_commands.cpp) over the session's McpActions; the
// UI model hands it McpReconnectDoneMsg (plugin_msgs.cpp). Every reconnect
// carries a run number: only the run the panel waits for ends the wait, and
// an older run's late result only sets the result line while nothing is
// awaited.
//
// The list is read afresh on every frame and key, and a settings reload may
// reorder it: the highlighted server, and the one whose details are open, is
// kept by name. When it is gone, its details close with a line saying so.
//
// THREAD-SAFETY: UI thread only. The reconnect command runs on a toolkit
// worker and answers through its message.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cli/tui/core/info_host.h"
#include "cli/tui/core/service_host.h"
#include "cli/tui/panel/panel.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

// What the MCP panel is given. `reconnect` returns the command that runs
// the reconnection on a worker and yields McpReconnectDoneMsg with the
// panel's run number (the error text as an error); the others run on the
// UI thread and return a status text for the panel, empty on success.
struct McpActions {
  std::function<std::vector<McpServerRow>()> servers;
  std::function<platform::termui::Cmd(const std::string&, uint64_t run)> reconnect;
  std::function<void()> cancel_auth;
  std::function<std::string(const std::string&)> disable;
  std::function<std::string(const std::string&)> enable;
};

// The actions a server offers for its status, as catalogue labels.
std::vector<std::string> McpServerActions(const std::string& status);
// "success" for "connected", "danger" for "failed", else "warning".
std::string_view McpStatusKind(const std::string& status);

class McpServersPanel final : public panel::Panel, public McpPanel {
 public:
  McpServersPanel(McpActions actions, std::function<void()> dismiss);

  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  // Keys only; the command is the reconnection a key starts, else none.
  termui::Cmd Update(const termui::Msg& msg) override;
  void HandleReconnectDone(const McpReconnectDoneMsg& m) override;

  int Choice() const { return choice_; }
  bool InDetail() const { return detail_; }
  int DetailChoice() const { return detail_choice_; }
  bool Authenticating() const { return authenticating_; }
  const std::string& StatusMsg() const { return status_msg_; }

 private:
  termui::Cmd UpdateList(const termui::KeyMsg& key, int count);
  termui::Cmd UpdateDetail(const termui::KeyMsg& key, const McpServerRow& server);
  termui::Cmd RunAction(const std::string& label, const McpServerRow& server);
  std::vector<panel::PanelBlock> ListBlocks(const std::vector<McpServerRow>& servers);
  std::vector<panel::PanelBlock> DetailBlocks(const McpServerRow& server) const;
  // Moves the highlight to the server it stood on, by name; closes the
  // details of one no longer listed, and then returns false.
  bool FollowSubject(const std::vector<McpServerRow>& servers);

  int choice_ = 0;
  std::string subject_;  // the highlighted server's name; empty before the first list
  bool detail_ = false;
  int detail_choice_ = 0;
  bool authenticating_ = false;
  std::string status_msg_;
  // The first server row drawn when the list is taller than its rows; the
  // rows' Render moves it so that the highlight stays visible.
  int window_start_ = 0;
  // Reconnect runs started, and the one being waited for (0: none).
  uint64_t runs_started_ = 0;
  uint64_t awaited_run_ = 0;
  McpActions actions_;
  std::function<void()> dismiss_;
};

}  // namespace zedod::cli::tui::core
