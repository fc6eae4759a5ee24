/*
 * Shows the configured MCP servers as a list and, for the chosen one, a detail view with the
 * actions its status allows. Both Update and Spec fetch the servers afresh, so FollowSubject first
 * finds the highlighted server again by name before `choice_` is used as an index. Enable and
 * disable finish at once and return to the list. Authenticate and reconnect start a numbered run,
 * and the detail view waits until HandleReconnectDone gets that number or Esc gives up.
 */
#include "cli/tui/panels/mcp_panel.h"

#include <algorithm>
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/text.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Names, tools and error texts come from configuration files and servers.
std::string McpShown(std::string_view s) { return platform::termui::SanitizeLine(s); }

}  // namespace

// The labels are also what RunAction compares to decide what to do, so a new action needs a branch
// there too. A status without its own case, "connected" included, offers only disable.
std::vector<std::string> McpServerActions(const std::string& status) {
  if (status == "needs_auth") return {i18n::T("mcp.authenticate"), i18n::T("mcp.disable")};
  if (status == "failed") return {i18n::T("mcp.reconnect"), i18n::T("mcp.disable")};
  if (status == "disabled") return {i18n::T("mcp.enable")};
  return {i18n::T("mcp.disable")};
}

// Gives the theme kind for a status; "needs_auth", "disabled" and unknown values all come out as a
// warning.
std::string_view McpStatusKind(const std::string& status) {
  if (status == "connected") return "success";
  if (status == "failed") return "danger";
  return "warning";
}

McpServersPanel::McpServersPanel(McpActions actions, std::function<void()> dismiss)
    : actions_(std::move(actions)), dismiss_(std::move(dismiss)) {}

termui::Cmd McpServersPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste) return nullptr;
  const std::vector<McpServerRow> servers =
      actions_.servers ? actions_.servers() : std::vector<McpServerRow>{};
  // With no servers there is nothing to select, so any key that isn't pasted closes the panel.
  if (servers.empty()) {
    if (dismiss_) dismiss_();
    return nullptr;
  }
  const int count = static_cast<int>(servers.size());
  // A key meant for details that closed under it does nothing more.
  if (!FollowSubject(servers)) return nullptr;
  termui::Cmd cmd =
      detail_ ? UpdateDetail(*key, servers[static_cast<size_t>(choice_)]) : UpdateList(*key, count);
  // The key may have moved the highlight, so the name is recorded again; otherwise the next
  // FollowSubject would pull the highlight back to the old server.
  choice_ = std::clamp(choice_, 0, count - 1);
  subject_ = servers[static_cast<size_t>(choice_)].name;
  return cmd;
}

// Ties the highlight to a server's name, not its position: if "b" moves from index 1 to 2,
// `choice_` becomes 2. If the name is gone, the highlight stays at its index, clamped to the list,
// and takes over the server there. Returns false only when this closed an open detail view, so
// that Update drops the key instead of applying it to another server.
bool McpServersPanel::FollowSubject(const std::vector<McpServerRow>& servers) {
  if (servers.empty()) return true;
  const auto it = std::find_if(servers.begin(), servers.end(),
                               [&](const McpServerRow& s) { return s.name == subject_; });
  if (it != servers.end()) {
    choice_ = static_cast<int>(it - servers.begin());
    return true;
  }
  const bool closing = !subject_.empty() && detail_;
  if (closing) {
    // The server being waited for no longer exists, so its run is cancelled and its number
    // forgotten before the list comes back.
    if (authenticating_ && actions_.cancel_auth) actions_.cancel_auth();
    detail_ = false;
    detail_choice_ = 0;
    authenticating_ = false;
    awaited_run_ = 0;
    status_msg_ = i18n::T("mcp.gone", subject_);
  }
  choice_ = std::clamp(choice_, 0, static_cast<int>(servers.size()) - 1);
  subject_ = servers[static_cast<size_t>(choice_)].name;
  return !closing;
}

termui::Cmd McpServersPanel::UpdateList(const termui::KeyMsg& key, int count) {
  if (panel::MoveOptionSelection(key, choice_, count)) return nullptr;
  if (key.type == termui::KeyType::kEnter) {
    detail_ = true;
    detail_choice_ = 0;
  } else if (key.type == termui::KeyType::kEsc) {
    if (dismiss_) dismiss_();
  }
  return nullptr;
}

// Esc works during a wait and cancels it; Enter does not, so a second run can't start over the
// first.
termui::Cmd McpServersPanel::UpdateDetail(const termui::KeyMsg& key, const McpServerRow& server) {
  const std::vector<std::string> actions = McpServerActions(server.status);
  if (panel::MoveOptionSelection(key, detail_choice_, static_cast<int>(actions.size()))) {
    return nullptr;
  }
  if (key.type == termui::KeyType::kEnter) {
    // The actions follow the current status and may have shrunk since the last key: index 1 is
    // valid for "failed" but not for "disabled", which has one action.
    if (authenticating_ || detail_choice_ < 0 ||
        detail_choice_ >= static_cast<int>(actions.size())) {
      return nullptr;
    }
    return RunAction(actions[static_cast<size_t>(detail_choice_)], server);
  }
  if (key.type == termui::KeyType::kEsc) {
    if (authenticating_ && actions_.cancel_auth) actions_.cancel_auth();
    detail_ = false;
    detail_choice_ = 0;
    authenticating_ = false;
    awaited_run_ = 0;  // its result, when it comes, is only a result line
  }
  return nullptr;
}

termui::Cmd McpServersPanel::RunAction(const std::string& label, const McpServerRow& server) {
  const std::string& name = server.name;
  if (label == i18n::T("mcp.authenticate") || label == i18n::T("mcp.reconnect")) {
    authenticating_ = true;
    status_msg_.clear();
    // Numbers start at 1, so 0 in `awaited_run_` means that no run is awaited.
    awaited_run_ = ++runs_started_;
    return actions_.reconnect ? actions_.reconnect(name, awaited_run_) : nullptr;
  }
  const bool disable = label == i18n::T("mcp.disable");
  if (!disable && label != i18n::T("mcp.enable")) return nullptr;
  const auto& action = disable ? actions_.disable : actions_.enable;
  std::string result = action ? action(name) : std::string();
  // An empty result, or no callback at all, gives a plain line such as "name disabled"; other text
  // from the callback is shown as it is.
  status_msg_ = !result.empty() ? std::move(result)
                                : name + (disable ? " disabled" : " enabled");
  detail_ = false;
  detail_choice_ = 0;
  return nullptr;
}

// Matches a result to its run by number. If run 1 is left with Esc and run 2 started, the late
// result of run 1 is ignored while run 2 is awaited; with no wait on, it is shown as a status line
// and the view stays as it is.
void McpServersPanel::HandleReconnectDone(const McpReconnectDoneMsg& m) {
  const std::string result = m.err ? m.err->What() : i18n::T("mcp.connected", m.name);
  if (authenticating_ && m.run == awaited_run_) {
    authenticating_ = false;
    detail_ = false;
    awaited_run_ = 0;
    status_msg_ = result;
    return;
  }
  // An earlier run that finally reports: its result, unless another wait
  // is on.
  if (!authenticating_) status_msg_ = result;
}

panel::PanelSpec McpServersPanel::Spec(const panel::PanelContext&) {
  const std::vector<McpServerRow> servers =
      actions_.servers ? actions_.servers() : std::vector<McpServerRow>{};
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  if (servers.empty()) {
    spec.blocks.push_back(panel::NewBodyBlock(panel::PanelTextLines(i18n::T("mcp.empty")), true));
    return spec;
  }
  (void)FollowSubject(servers);
  // FollowSubject may just have closed the details, so `detail_` is read only after it.
  if (detail_) {
    spec.blocks = DetailBlocks(servers[static_cast<size_t>(choice_)]);
  } else {
    spec.blocks = ListBlocks(servers);
  }
  return spec;
}

std::vector<panel::PanelBlock> McpServersPanel::ListBlocks(
    const std::vector<McpServerRow>& servers) {
  std::vector<panel::PanelBlock> blocks;
  blocks.push_back(panel::NewHeaderBlock(panel::PanelTextLines(i18n::T("mcp.list_header"))));
  if (!status_msg_.empty()) {
    blocks.push_back(panel::NewMetadataBlock(
        panel::PanelTextLines(i18n::T("mcp.list_status", McpShown(status_msg_))), false));
  }
  struct Row {
    std::string name;
    std::string status;
  };
  std::vector<Row> rows;
  rows.reserve(servers.size());
  for (const McpServerRow& s : servers) rows.push_back({McpShown(s.name), s.status});
  panel::PanelBlock list;
  list.kind = "options";
  // One more than the servers, for the blank line above the list.
  list.desired_height = static_cast<int>(rows.size()) + 1;
  list.essential = true;
  const int choice = std::clamp(choice_, 0, static_cast<int>(rows.size()) - 1);
  // Keeps its own copy of the rows and the choice, but writes `window_start_` through `this` so
  // that the scroll position lasts from one frame to the next. The panel must therefore be alive
  // when the block is drawn.
  list.render = [this, rows = std::move(rows), choice](const panel::BlockRenderContext& ctx) {
    const panel::PanelTheme& theme = *ctx.theme;
    const int total = static_cast<int>(rows.size());
    std::vector<std::string> out;
    int room = ctx.height;
    // The blank line is given up first when space is short, so that the servers get every row.
    if (room >= total + 1) {
      out.emplace_back();
      --room;
    }
    room = std::max(1, room);
    // The least move that keeps the highlighted row in the window.
    window_start_ = std::clamp(window_start_, 0, std::max(0, total - room));
    if (choice < window_start_) window_start_ = choice;
    // With 10 servers, 4 rows and a window at 0, choice 6 moves the start to 6 - 4 + 1 = 3 and
    // shows rows 3 to 6.
    if (choice >= window_start_ + room) window_start_ = choice - room + 1;
    const int end = std::min(total, window_start_ + room);
    for (int i = window_start_; i < end; ++i) {
      const Row& r = rows[static_cast<size_t>(i)];
      const bool sel = i == choice;
      const termui::Style& style = sel ? theme.options.selected : theme.options.normal;
      const std::string text = r.name + "  " + panel::PanelStatusDot(McpStatusKind(r.status), theme) +
                               " " + McpShown(r.status);
      out.push_back("  " + style.Render(sel ? theme.options.marker : " ") + " " +
                    style.Render(text));
    }
    return out;
  };
  blocks.push_back(std::move(list));
  blocks.push_back(panel::NewFooterBlock(panel::PanelTextLines(i18n::T("mcp.list_footer"))));
  return blocks;
}

std::vector<panel::PanelBlock> McpServersPanel::DetailBlocks(const McpServerRow& server) const {
  std::vector<panel::PanelBlock> blocks;
  const std::string name = McpShown(server.name);
  blocks.push_back(
      panel::NewHeaderBlock(panel::PanelTextLines(i18n::T("mcp.detail_header", name))));
  const std::string_view kind = McpStatusKind(server.status);
  blocks.push_back(panel::NewStatusBlock(
      kind, panel::PanelTextLines(i18n::T("mcp.detail_status", "●", McpShown(server.status))),
      true));
  // Tools are listed only for a connected server. Each name is sanitized on its own before
  // joining, and renamed tools follow as "listed → called" pairs.
  if (server.status == "connected" && !server.tools.empty()) {
    std::string tools;
    for (size_t i = 0; i < server.tools.size(); ++i) {
      if (i > 0) tools += ", ";
      tools += McpShown(server.tools[i]);
    }
    std::string text = i18n::T("mcp.detail_tools", static_cast<int>(server.tools.size())) + tools;
    if (!server.renamed.empty()) {
      std::string renamed;
      for (const auto& [listed, called] : server.renamed) {
        if (!renamed.empty()) renamed += ", ";
        renamed += McpShown(listed) + " → " + McpShown(called);
      }
      text += i18n::T("mcp.detail_renamed", renamed);
    }
    blocks.push_back(panel::NewMetadataBlock(panel::PanelTextLines(text), true));
  }
  // During a wait neither actions nor footer are drawn, in step with UpdateDetail, which ignores
  // Enter until the wait ends.
  if (authenticating_) {
    blocks.push_back(panel::NewStatusBlock(
        "warning", panel::PanelTextLines(i18n::T("mcp.detail_connect")), true));
    return blocks;
  }
  const std::vector<std::string> actions = McpServerActions(server.status);
  std::vector<panel::PanelOption> options;
  for (size_t i = 0; i < actions.size(); ++i) {
    // Labels count from 1: "needs_auth" gives "1." for authenticate and "2." for disable, which is
    // last and so marked as dangerous.
    options.push_back(panel::PanelOption{.label = std::to_string(i + 1) + ". " + actions[i],
                                         .danger = i + 1 == actions.size()});
  }
  blocks.push_back(panel::NewOptionListBlock(std::move(options), detail_choice_,
                                             panel::DefaultPanelTheme("selector").options));
  blocks.push_back(panel::NewFooterBlock(panel::PanelTextLines(i18n::T("mcp.detail_footer"))));
  return blocks;
}

}  // namespace zedod::cli::tui::core
