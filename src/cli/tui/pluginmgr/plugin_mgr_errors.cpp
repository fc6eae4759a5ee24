// The plugin manager's Errors tab: the rows built from the last load's
// errors, their drawing, and Enter on a row (see plugin_mgr_panel.h).
#include <set>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/text.h"
#include "plugin/errors.h"

namespace zedod::cli::tui::core {

// Turns load errors into rows, draws them and moves to the tab where a row can be dealt with.
// BuildPluginErrorRows is run anew for the block layout, for the drawing and for Enter, and choice
// is an index into its result, so the order must depend on the errors alone. A row's label is both
// what the user sees and the key HandleErrorAction looks up: action 1 searches the plugins, action
// 2 the marketplaces, and other values do nothing. A successful jump rewrites the panel's tab,
// selection, search and scroll state together.
std::vector<PluginErrorRow> BuildPluginErrorRows(const std::vector<PluginErrorInfo>& errors) {
  std::vector<plugin::PluginError> transient, market, specific, general;
  for (const PluginErrorInfo& e : errors) {
    plugin::PluginError pe{.type = e.type, .plugin_id = e.plugin_id, .message = e.message};
    // The order of the tests matters: an error that fits several kinds goes to the first that
    // accepts it, so a transient one is never given a jump action.
    if (plugin::IsTransientError(pe)) {
      transient.push_back(std::move(pe));
    } else if (plugin::IsMarketplaceError(pe)) {
      market.push_back(std::move(pe));
    } else if (plugin::IsPluginSpecificError(pe)) {
      specific.push_back(std::move(pe));
    } else {
      general.push_back(std::move(pe));
    }
  }
  // The general text for the type comes first and the error's own detail follows after a colon;
  // without a detail there is no dangling colon.
  auto message = [](const plugin::PluginError& e) {
    std::string m = plugin::ErrorMessage(e.type);
    if (!e.message.empty()) m += ": " + e.message;
    return m;
  };
  std::vector<PluginErrorRow> rows;
  // Shared by the transient, marketplace and plugin-specific loops below, so one label gives one
  // row across them. If plugin "x" has a transient and a specific error, the transient row is kept
  // because that loop runs first.
  std::set<std::string> seen;
  auto add = [&](std::string label, const plugin::PluginError& e, std::string guidance,
                 int action) {
    // The label is copied into the set here, before it is moved into the row on the next
    // statement.
    if (!seen.insert(label).second) return;
    rows.push_back(PluginErrorRow{.label = std::move(label),
                                  .message = message(e),
                                  .guidance = std::move(guidance),
                                  .action = action});
  };
  for (const auto& e : transient) {
    // Without a plugin id the type serves as the label, so several such errors of one type fold
    // into a single row.
    add(e.plugin_id.empty() ? e.type : e.plugin_id, e, "Restart to retry loading plugins", 0);
  }
  for (const auto& e : market) {
    // An organization policy block gets a fixed text in place of the usual guidance.
    add(e.plugin_id.empty() ? e.type : e.plugin_id, e,
        e.type == plugin::kErrMarketplaceBlockedByPolicy
            ? "Managed by your organization — contact your admin"
            : plugin::ErrorGuidance(e),
        2);
  }
  for (const auto& e : specific) add(e.plugin_id, e, plugin::ErrorGuidance(e), 1);
  // These rows bypass the duplicate check, so two errors of the same type both appear. No action
  // is set on them.
  for (const auto& e : general) {
    rows.push_back(PluginErrorRow{.label = e.type,
                                  .message = message(e),
                                  .guidance = plugin::ErrorGuidance(e)});
  }
  return rows;
}

// Each path returns nullptr: the effect is the changed panel state, with no command to run.
termui::Cmd PluginManagerPanelImpl::HandleErrorAction() {
  const std::vector<PluginErrorRow> rows = BuildPluginErrorRows(errors);
  // Covers an empty error list and a choice left over from a longer one.
  if (choice < 0 || choice >= static_cast<int>(rows.size())) return nullptr;
  const PluginErrorRow& row = rows[static_cast<size_t>(choice)];
  if (row.action == 1) {
    for (size_t i = 0; i < plugins.size(); ++i) {
      // The label may hold a full source or just a name, so either may match; the first plugin
      // that fits is opened.
      if (plugins[i].source != row.label && plugins[i].name != row.label) continue;
      tab = PluginTab::kInstalled;
      detail = true;
      detail_choice = 0;
      search_mode = false;
      // The search is cleared along with the scroll state, so that a query typed earlier does not
      // narrow the list that the new choice refers to.
      search_query.clear();
      scroll_offset = 0;
      free_scroll_lines = 0;
      add_status.clear();
      add_status_err = false;
      // Position in plugins, which is why no query may be left in place.
      choice = static_cast<int>(i);
      return nullptr;
    }
    add_status = row.label + " not found in Installed — try reinstalling";
    add_status_err = true;
    return nullptr;
  }
  if (row.action == 2) {
    // A name no known marketplace has stays here: opening another
    // marketplace's detail would offer to remove the wrong one.
    for (size_t i = 0; i < marketplaces.size(); ++i) {
      if (marketplaces[i].name != row.label) continue;
      tab = PluginTab::kMarketplaces;
      search_mode = false;
      search_query.clear();
      scroll_offset = 0;
      free_scroll_lines = 0;
      add_status.clear();
      add_status_err = false;
      // The marketplace at index i is choice i + 1 on that tab: the first one in the list is
      // choice 1.
      choice = static_cast<int>(i) + 1;
      detail = true;
      detail_choice = 0;
      return nullptr;
    }
    // The tab and the choice stay as they are, and the message shows in the footer of this tab.
    add_status = row.label + " not found in Marketplaces";
    add_status_err = true;
  }
  return nullptr;
}

std::vector<std::string> PluginManagerPanelImpl::ErrorsListLines(
    const panel::BlockRenderContext& ctx) {
  if (ctx.height < 1) return {};
  const panel::PanelTheme& th = *ctx.theme;
  const std::vector<PluginErrorRow> rows = BuildPluginErrorRows(errors);
  std::vector<std::string> lines;
  std::vector<int> starts;
  const int wrap = ctx.width - 2;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PluginErrorRow& r = rows[i];
    const bool sel = static_cast<int>(i) == choice;
    // Noted before the row's lines are added, so starts[i] is where row i begins. Two rows with
    // guidance, the second selected and with an action, give 0, 3 and the closing 7.
    starts.push_back(static_cast<int>(lines.size()));
    std::string title = "  " + (sel ? th.action_selected.Render(">") : th.status_danger.Render("✖")) +
                        " " + th.panel_accent.Render(termui::SanitizeLine(r.label));
    if (!r.scope.empty()) title += th.text_muted.Render(" (" + termui::SanitizeLine(r.scope) + ")");
    lines.push_back(std::move(title));
    lines.push_back("      " + th.status_danger.Render(textwidth::WrapIndent(
                                    termui::SanitizeLine(r.message), wrap, 6)));
    if (!r.guidance.empty()) {
      lines.push_back("      " + th.text_muted.Render(textwidth::WrapIndent(
                                      termui::SanitizeLine(r.guidance), wrap, 6)));
    }
    // The hint about Enter shows on the selected row alone, and only if HandleErrorAction has a
    // jump for its action. A row therefore grows by one line when it is selected.
    if (sel && (r.action == 1 || r.action == 2)) {
      lines.push_back("      " + th.text_muted.Render(i18n::T(r.action == 1
                                                                  ? "plugin.errors_action_plugin"
                                                                  : "plugin.errors_action_marketplace")));
    }
  }
  // The total closes the list, so the end of the last row can be read like that of the others.
  starts.push_back(static_cast<int>(lines.size()));
  // With -1 for both, no row is kept in view. Otherwise the range covers the whole selected row,
  // including its guidance and hint.
  int first = -1;
  int end = -1;
  if (choice >= 0 && choice < static_cast<int>(rows.size())) {
    first = starts[static_cast<size_t>(choice)];
    end = starts[static_cast<size_t>(choice) + 1];
  }
  return ScrollWindowEnsureVisible(lines, scroll_offset, ctx.height, first, end, th.text_muted);
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::ErrorsBlocks() {
  std::vector<panel::PanelBlock> out;
  out.push_back(panel::NewHeaderBlock({"  " + i18n::T("plugin.errors_header"), ""}));
  // The rows are built here just to tell whether there are any; ErrorsListLines builds them again
  // when it draws.
  if (BuildPluginErrorRows(errors).empty()) {
    out.push_back(panel::NewBodyBlock({"  " + i18n::T("plugin.errors_empty")}, true));
  } else {
    panel::PanelBlock list;
    list.kind = "options";
    list.min_height = 4;
    list.flex = 1;
    list.essential = true;
    list.render = [this](const panel::BlockRenderContext& ctx) { return ErrorsListLines(ctx); };
    out.push_back(std::move(list));
  }
  panel::PanelBlock footer;
  footer.kind = "footer";
  footer.essential = true;
  // Two lines for the blank and the help text, two more for a status with its own blank line. The
  // height is chosen at build time, so a changed status needs the blocks built again.
  footer.desired_height = add_status.empty() ? 2 : 4;
  footer.render = [this](const panel::BlockRenderContext& ctx) {
    std::vector<std::string> lines;
    if (!add_status.empty()) {
      lines.emplace_back();
      lines.push_back("  " + StatusStyle(*ctx.theme).Render(termui::SanitizeLine(add_status)));
    }
    lines.emplace_back();
    lines.push_back("  " + ctx.theme->help_text.Render(i18n::T("plugin.go_back")));
    return lines;
  };
  out.push_back(std::move(footer));
  return out;
}

}  // namespace zedod::cli::tui::core
