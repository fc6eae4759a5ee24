// PluginManagerPanelImpl: the panel /plugin opens. Four tabs (Discover,
// Installed, Marketplaces, Errors), a detail view per row, three dialogs
// (add a marketplace, confirm a marketplace's removal, confirm an
// uninstall) and the commands that install, update and uninstall plugins
// and add, update and remove marketplaces on toolkit workers; their results
// come back through the UI model (PluginManagerPanel's Handle...Done).
//
// The state is a set of flags; the first that holds picks the mode that
// gets a key and the view that is drawn: add dialog, remove confirmation,
// uninstall confirmation, search (keys only; drawn by the list), components
// view, detail view, list. While a command runs (`add_loading`) every mode
// but search ignores keys, so one command runs at a time; each command is
// bounded by the store's time limit.
//
// Opened by the UI model's /plugin handler (cmd_plugins.cpp) through the
// factory the session installs. THREAD-SAFETY: UI thread only; commands
// copy what they need and touch the panel only through their messages.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/tui/core/plugin_host.h"
#include "cli/tui/core/service_host.h"
#include "cli/tui/panel/panel.h"
#include "cli/tui/pluginmgr/plugin_args.h"
#include "cli/tui/pluginmgr/plugin_mgr_store.h"
#include "platform/termui/keys.h"
#include "platform/termui/program.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

// What the plugin manager is built from.
struct PluginPanelRequest {
  PluginPanelData data;
  // The user left without doing anything: closes and records the notice.
  std::function<void()> close;
  // Shows the outcome of the manager's own work; the command commits it.
  std::function<platform::termui::Cmd(std::string)> show_info;
  // Refreshes the summaries from disk and returns them.
  std::function<PluginPanelData()> refresh;
  std::vector<PluginPanelOption> options;
};

// One action of a detail view: its label, its key, drawn as dangerous.
struct PluginDetailAction {
  std::string label;
  std::string action;
  bool danger = false;
  friend bool operator==(const PluginDetailAction&, const PluginDetailAction&) = default;
};

// One row of the Errors tab: what failed, why, what to do, and where Enter
// leads (0 nowhere, 1 the plugin, 2 the marketplace).
struct PluginErrorRow {
  std::string label;
  std::string message;
  std::string guidance;
  std::string scope;
  int action = 0;
  friend bool operator==(const PluginErrorRow&, const PluginErrorRow&) = default;
};

// The rows of the load errors: transient, marketplace, plugin and general
// errors in that order, one row per plugin or marketplace (its first error),
// every general error a row of its own.
std::vector<PluginErrorRow> BuildPluginErrorRows(const std::vector<PluginErrorInfo>& errors);

class PluginManagerPanelImpl final : public panel::Panel,
                                     public panel::BusyPanel,
                                     public PluginManagerPanel {
 public:
  // Loads both registries (on the calling thread) and applies the options.
  PluginManagerPanelImpl(PluginPanelRequest req, std::shared_ptr<const PluginManagerStore> store);

  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  termui::Cmd Update(const termui::Msg& msg) override;
  bool IsBusy() const override { return add_loading; }

  termui::Cmd HandleAddMarketplaceDone(const AddMarketplaceDoneMsg& m) override;
  termui::Cmd HandleUpdateMarketplaceDone(const UpdateMarketplaceDoneMsg& m) override;
  termui::Cmd HandleRemoveMarketplaceDone(const RemoveMarketplaceDoneMsg& m) override;
  termui::Cmd HandleBatchInstallDone(const BatchInstallDoneMsg& m) override;
  termui::Cmd HandlePluginActionDone(const PluginActionDoneMsg& m) override;
  void SetAddSpinnerFrame(int frame) override { add_spinner_frame = frame; }

  // The actions of the open detail view; none without a valid row.
  std::vector<PluginDetailAction> DetailActions() const;
  // Rows of the active tab, and of its filtered list.
  int ItemCount() const;
  int FilteredItemCount() const;
  // Positions in `plugins` / `discover` of the filtered lists: the search
  // text, any case, in the name, the description, and the id (Installed) or
  // the marketplace (Discover).
  std::vector<int> FilteredPlugins() const;
  std::vector<int> FilteredDiscover() const;
  std::string SpinnerGlyph() const;

  // ---- state (read by the tests and the views) ----
  std::vector<PluginInfo> plugins;
  std::vector<PluginCommandSummary> commands;
  std::vector<PluginErrorInfo> errors;
  std::vector<MarketplaceRow> marketplaces;
  std::vector<DiscoverEntry> discover;
  PluginTab tab = PluginTab::kDiscover;
  int choice = 0;
  int scroll_offset = 0;
  bool detail = false;
  int detail_choice = 0;
  bool components_view = false;
  int components_scroll = 0;
  int free_scroll_lines = 0;
  bool add_mode = false;
  std::string add_input;
  std::string add_status;
  bool add_status_err = false;
  bool add_loading = false;
  int add_spinner_frame = 0;
  bool confirm_remove = false;
  std::string confirm_remove_mkt;
  bool confirm_uninstall = false;
  int confirm_uninstall_idx = -1;
  bool search_mode = false;
  std::string search_query;
  std::map<int, bool> selected_for_install;
  bool interacted = false;

 private:
  void ApplyInitial(const PluginPanelInitial& init);
  void RefreshAll();
  void ClosePanel();
  void TabReset();
  // After an install, update, uninstall or removal: the session's reload,
  // `text` reported, and with `close` the panel closed (nothing of the panel
  // is used after).
  termui::Cmd Finished(const std::string& text, bool close = true);
  // Rows for the failed plugins of a batch install, kept over refreshes,
  // and the Errors tab shown.
  void ShowInstallFailures(const std::vector<BatchInstallFailure>& failures);
  // `errors`: the failed installs' rows, then the load errors.
  void MergeErrors();
  // Back to the list with `text` as its status; the session's reload.
  termui::Cmd Notify(const std::string& text);
  // Index in `plugins` of the highlighted Installed row; -1 when none.
  int SelectedPlugin() const;
  const DiscoverEntry* SelectedDiscover() const;
  const MarketplaceRow* SelectedMarketplace() const;

  termui::Cmd UpdateAddMode(const termui::KeyMsg& k);
  termui::Cmd UpdateConfirmRemove(const termui::KeyMsg& k);
  termui::Cmd UpdateConfirmUninstall(const termui::KeyMsg& k);
  termui::Cmd UpdateSearchMode(const termui::KeyMsg& k);
  termui::Cmd UpdateComponentsView(const termui::KeyMsg& k);
  termui::Cmd UpdateDetail(const termui::KeyMsg& k);
  termui::Cmd UpdateList(const termui::KeyMsg& k);
  termui::Cmd HandleEnter();
  void HandleSpace();
  termui::Cmd HandleErrorAction();
  termui::Cmd ExecuteDetailAction(const PluginDetailAction& a);
  termui::Cmd BatchInstall();
  void SetSearch(std::string text);

  // Commands (run on toolkit workers).
  termui::Cmd InstallCmd(std::string id, std::string scope);
  termui::Cmd UpdateCmd(std::string id);
  termui::Cmd UninstallCmd(std::string id);
  termui::Cmd AddMarketplaceCmd(std::string source);
  termui::Cmd UpdateMarketplaceCmd(std::string name);
  termui::Cmd RemoveMarketplaceCmd(std::string name);

  // Views (plugin_mgr_view.cpp, plugin_mgr_dialogs.cpp).
  panel::PanelBlock TabHeaderBlock() const;
  panel::PanelBlock DetailActionsBlock();
  std::vector<panel::PanelBlock> MarketplacesBlocks();
  std::vector<std::string> MarketplacesListLines(const panel::BlockRenderContext& ctx);
  std::string MarketplacesAddPointer(const panel::BlockRenderContext& ctx) const;
  std::vector<panel::PanelBlock> MarketplaceDetailBlocks();
  // The Discover and Installed tabs' shared layout: the header (counts,
  // or the total when nothing matches) and the search box, then either the
  // list with its footer, or, when the search matches nothing, the
  // no-match line. Empty (past the header and box) when `total` is 0: the
  // caller adds its own empty view.
  std::vector<panel::PanelBlock> SearchListBlocks(
      const std::string& header_empty_key, const std::string& header_key, int total, int matches,
      std::function<std::vector<std::string>(const panel::BlockRenderContext&)> list,
      std::function<std::vector<std::string>(const panel::BlockRenderContext&)> footer);
  std::vector<panel::PanelBlock> DiscoverBlocks();
  std::vector<std::string> DiscoverListLines(const panel::BlockRenderContext& ctx);
  std::vector<std::string> DiscoverFooterLines(const panel::BlockRenderContext& ctx) const;
  // An empty line and the status (the spinner while busy); none without one.
  std::vector<std::string> DiscoverStatusLines(const panel::PanelTheme& th) const;
  std::vector<panel::PanelBlock> DiscoverDetailBlocks();
  std::vector<panel::PanelBlock> InstalledBlocks();
  std::vector<std::string> InstalledListLines(const panel::BlockRenderContext& ctx);
  // The Flagged section (its lines after an empty one); none when nothing
  // is flagged. Stamps what it shows as seen.
  std::vector<std::string> FlaggedLines(const panel::PanelTheme& th) const;
  std::vector<panel::PanelBlock> InstalledDetailBlocks();
  std::vector<panel::PanelBlock> ComponentsViewBlocks();
  std::vector<panel::PanelBlock> ErrorsBlocks();
  std::vector<std::string> ErrorsListLines(const panel::BlockRenderContext& ctx);
  std::vector<panel::PanelBlock> ConfirmRemoveBlocks() const;
  std::vector<panel::PanelBlock> ConfirmUninstallBlocks() const;
  std::vector<panel::PanelBlock> AddMarketplaceBlocks() const;
  panel::PanelBlock ConfirmFooterBlock() const;
  std::string SpinnerLine(const panel::PanelTheme& theme) const;
  // Danger with an error status, else accent.
  const termui::Style& StatusStyle(const panel::PanelTheme& theme) const;

  // The width of the last Spec: the input boxes show the end of a text
  // too long for them.
  int offered_width_ = 80;
  std::shared_ptr<const PluginManagerStore> store_;
  std::function<void()> dismiss_;
  std::function<void()> dismiss_only_;
  std::function<termui::Cmd(std::string)> on_show_info_;
  std::function<PluginPanelData()> refresh_data_;
  std::function<termui::Cmd()> reload_now_;
  std::vector<PluginErrorInfo> load_errors_;
  std::vector<PluginErrorInfo> install_errors_;
};

// The end of `s` that fits in `max_cols` columns (at least one).
std::string InputTail(std::string_view s, int max_cols);

// "3 commands · 1 MCP servers": the plugin's counts above 0.
std::string PluginCapsLine(const PluginInfo& p);
// The command, agent, skill and hook groups of a plugin, in columns.
std::vector<std::string> PluginComponentsLines(int width, const PluginInfo& p,
                                               const termui::Style& style);
// `items` as "• item" cells in as many columns as fit `width` after `indent`.
std::vector<std::string> LayoutItemsInColumns(const std::vector<std::string>& items, int width,
                                              int indent, const termui::Style& style);

// `s` in double quotes with backslash escapes for quotes, backslashes,
// control characters and bytes that are not UTF-8 (Go's %q).
std::string QuoteForDisplay(std::string_view s);

// The part of a list the scrolling window shows: lines [from, to), and
// whether marker lines go above and below them.
struct PluginScrollRange {
  int from = 0;
  int to = 0;
  bool above = false;
  bool below = false;
};
// The window over `count` lines (ScrollWindowEnsureVisible's rule), for lists
// that draw only the lines it shows.
PluginScrollRange PluginScrollWindow(int count, int& offset, int height, int sel_first,
                                     int sel_end);
// The window's lines with their marker lines.
std::vector<std::string> PluginScrollMarked(const PluginScrollRange& r,
                                            std::vector<std::string> window,
                                            const termui::Style& marker);

// The scrolling window every list of the manager draws through: at most
// `height` lines of `lines`, keeping [sel_first, sel_end) in view (both -1
// for no selection), with a marker line in `marker` where lines are hidden.
// `offset` is read and written.
std::vector<std::string> ScrollWindowEnsureVisible(const std::vector<std::string>& lines,
                                                   int& offset, int height, int sel_first,
                                                   int sel_end, const termui::Style& marker);

}  // namespace zedod::cli::tui::core
