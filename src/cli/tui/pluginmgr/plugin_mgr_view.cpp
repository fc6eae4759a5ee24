// The plugin manager's frame, tab header, scrolling window, detail actions
// and the Marketplaces tab (see plugin_mgr_panel.h). Names, sources, error
// texts and typed input come from outside: every one is sanitised here, as
// it is drawn.
#include <algorithm>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// For text that has to stay on one row. Statuses that may span several lines are split first and
// go through termui::Sanitize line by line instead.
std::string PmSafe(std::string_view s) { return termui::SanitizeLine(s); }

}  // namespace

// Picks the slice of `count` lines to draw in `height` rows, the "more" markers included, and
// moves `offset` just far enough to show the selection [sel_first, sel_end). A negative sel_first
// means no selection to follow. With no height or no lines, `offset` is left as it was, so the
// position survives a moment without room.
PluginScrollRange PluginScrollWindow(int count, int& offset, int height, int sel_first,
                                     int sel_end) {
  PluginScrollRange r;
  if (height <= 0 || count == 0) return r;
  if (count <= height) {
    offset = 0;
    r.to = count;
    return r;
  }
  int o = std::max(offset, 0);
  if (sel_first >= 0 && sel_end > sel_first) {
    const int rows = std::max(height - 2, 1);
    if (sel_end > o + rows) o = sel_end - rows;
    // Tested after the lower edge so that the top wins: a selection taller than the window shows
    // its first line, not its last.
    if (sel_first < o) o = sel_first;
  }
  o = std::clamp(o, 0, count - 1);
  bool above = o > 0;
  int h = above ? height - 1 : height;
  bool below = o + h < count;
  if (below) --h;
  // The markers come out of the height, but at least one list line is kept.
  h = std::max(h, 1);
  if (o > count - h) {
    o = std::max(count - h, 0);
    above = o > 0;
    below = o + h < count;
  }
  // Written back so that the next draw starts from here and the list stays still until the
  // selection leaves the window.
  offset = o;
  r.from = o;
  r.to = std::min(count, o + h);
  r.above = above;
  r.below = below;
  return r;
}

// `window` must already be the slice that `r` describes; its lines are moved out, not cut again.
std::vector<std::string> PluginScrollMarked(const PluginScrollRange& r,
                                            std::vector<std::string> window,
                                            const termui::Style& marker) {
  std::vector<std::string> out;
  out.reserve(window.size() + 2);
  if (r.above) out.push_back(marker.Render("  " + i18n::T("plugin.scroll_more_above")));
  for (std::string& l : window) out.push_back(std::move(l));
  if (r.below) out.push_back(marker.Render("  " + i18n::T("plugin.scroll_more_below")));
  return out;
}

std::vector<std::string> ScrollWindowEnsureVisible(const std::vector<std::string>& lines,
                                                   int& offset, int height, int sel_first,
                                                   int sel_end, const termui::Style& marker) {
  const PluginScrollRange r =
      PluginScrollWindow(static_cast<int>(lines.size()), offset, height, sel_first, sel_end);
  return PluginScrollMarked(
      r, std::vector<std::string>(lines.begin() + r.from, lines.begin() + r.to), marker);
}

panel::PanelSpec PluginManagerPanelImpl::Spec(const panel::PanelContext& ctx) {
  offered_width_ = ctx.width;
  std::vector<panel::PanelBlock> blocks{TabHeaderBlock()};
  std::vector<panel::PanelBlock> view;
  // The order of these tests decides what is drawn when several flags are set: adding a
  // marketplace comes before the confirmations, those before the components view, and that before
  // a detail view. A confirmation opened from a detail view therefore covers it while `detail` can
  // stay set.
  if (add_mode) {
    view = AddMarketplaceBlocks();
  } else if (confirm_remove) {
    view = ConfirmRemoveBlocks();
  } else if (confirm_uninstall) {
    view = ConfirmUninstallBlocks();
  } else if (components_view) {
    view = ComponentsViewBlocks();
  } else if (detail) {
    switch (tab) {
      case PluginTab::kDiscover:
        view = DiscoverDetailBlocks();
        break;
      case PluginTab::kInstalled:
        view = InstalledDetailBlocks();
        break;
      case PluginTab::kMarketplaces:
        view = MarketplaceDetailBlocks();
        break;
      // Errors have no detail view, so with `detail` set here the tab header stands alone.
      case PluginTab::kErrors:
        break;
    }
  } else if (tab == PluginTab::kDiscover) {
    view = DiscoverBlocks();
  } else if (tab == PluginTab::kInstalled) {
    view = InstalledBlocks();
  } else if (tab == PluginTab::kMarketplaces) {
    view = MarketplacesBlocks();
  } else if (tab == PluginTab::kErrors) {
    view = ErrorsBlocks();
  }
  for (panel::PanelBlock& b : view) blocks.push_back(std::move(b));
  return panel::NewPanelSpec("selector", std::move(blocks));
}

panel::PanelBlock PluginManagerPanelImpl::TabHeaderBlock() const {
  // The active tab is passed on as the number of `tab`, so these labels must stay in the order of
  // PluginTab's values; a tab added in one place has to be added at the same position in the
  // other.
  std::vector<panel::TabItem> tabs{{i18n::T("plugin.tab_discover")},
                                   {i18n::T("plugin.tab_installed")},
                                   {i18n::T("plugin.tab_marketplaces")},
                                   {errors.empty() ? i18n::T("plugin.tab_errors")
                                                   : i18n::T("plugin.tab_errors_count",
                                                             static_cast<int>(errors.size()))}};
  panel::PanelBlock inner =
      panel::NewTabHeaderBlock(i18n::T("plugin.title"), std::move(tabs), static_cast<int>(tab));
  panel::PanelBlock b;
  b.kind = "header";
  b.desired_height = 2;
  b.essential = true;
  // Keeps the inner block's first line and puts one blank line under it, to match the desired
  // height of 2. resize also supplies an empty line if the inner block drew nothing. `inner` is
  // moved into the lambda because drawing happens after this function has returned.
  b.render = [inner = std::move(inner)](const panel::BlockRenderContext& ctx) {
    std::vector<std::string> lines = inner.render ? inner.render(ctx) : std::vector<std::string>{};
    lines.resize(1);
    lines.emplace_back();
    return lines;
  };
  return b;
}

std::string PluginManagerPanelImpl::SpinnerLine(const panel::PanelTheme& theme) const {
  return "  " + theme.panel_accent.Render(SpinnerGlyph()) + " " +
         theme.text_muted.Render(PmSafe(add_status));
}

// Returns a reference into `theme`, so it is valid no longer than the theme is.
const termui::Style& PluginManagerPanelImpl::StatusStyle(const panel::PanelTheme& theme) const {
  return add_status_err ? theme.status_danger : theme.panel_accent;
}

panel::PanelBlock PluginManagerPanelImpl::DetailActionsBlock() {
  panel::PanelBlock b;
  b.kind = "options";
  b.desired_height = 1;
  b.min_height = 0;
  b.flex = 1;
  b.essential = true;
  // Captures the panel itself, so the panel must outlive the block. In return each draw sees the
  // current choice, loading state and actions without a new spec.
  b.render = [this](const panel::BlockRenderContext& ctx) {
    const panel::PanelTheme& th = *ctx.theme;
    const std::vector<PluginDetailAction> actions = DetailActions();
    std::vector<std::string> lines;
    if (!actions.empty() &&
        (actions.front().action == "install-user" || actions.front().action == "view-components")) {
      lines.emplace_back();
    }
    for (size_t j = 0; j < actions.size(); ++j) {
      const bool sel = static_cast<int>(j) == detail_choice;
      std::string line = "  ";
      line += sel ? th.options.marker + " " : "  ";
      // While an action runs, its status replaces the label of the selected row; the other rows
      // keep theirs.
      if (add_loading && sel) {
        line += th.text_muted.Render(PmSafe(add_status));
      } else if (!sel) {
        line += th.options.normal.Render(actions[j].label);
      } else {
        line += (actions[j].danger ? th.options.selected_danger : th.options.selected)
                    .Render(actions[j].label);
      }
      lines.push_back(std::move(line));
    }
    return lines;
  };
  return b;
}

// A detail view's error line; the status of a running action is drawn by
// the actions themselves.
static panel::PanelBlock PmDetailStatusBlock(const PluginManagerPanelImpl& p) {
  panel::PanelBlock b;
  b.kind = "body";
  const bool show = !p.add_loading && !p.add_status.empty();
  b.desired_height = show ? 2 : 0;
  b.essential = show;
  // With nothing to show the block has no height and no render function, so whatever draws blocks
  // must accept one without it.
  if (!show) return b;
  // Status and error flag are copied, so this block keeps the text it was built with even if the
  // panel's status changes before it is drawn.
  const std::string status = p.add_status;
  const bool err = p.add_status_err;
  b.render = [status, err](const panel::BlockRenderContext& ctx) {
    const termui::Style& st = err ? ctx.theme->status_danger : ctx.theme->panel_accent;
    std::vector<std::string> lines{""};
    for (const std::string& l : termui::SplitLines(status)) {
      lines.push_back("  " + st.Render(termui::Sanitize(l)));
    }
    return lines;
  };
  return b;
}

// ---- Marketplaces ----

std::string PluginManagerPanelImpl::MarketplacesAddPointer(
    const panel::BlockRenderContext& ctx) const {
  const panel::PanelTheme& th = *ctx.theme;
  const std::string label = i18n::T("plugin.marketplaces_add_label");
  // Choice 0 is the add row, which puts marketplace i at choice i + 1. The list below and its
  // scrolling count the same way.
  if (choice == 0) {
    return th.options.selected.Render(th.options.marker) + " " + th.panel_accent.Render(label);
  }
  return th.options.normal.Render(" ") + " " + label;
}

std::vector<std::string> PluginManagerPanelImpl::MarketplacesListLines(
    const panel::BlockRenderContext& ctx) {
  if (ctx.height < 1) return {};
  const panel::PanelTheme& th = *ctx.theme;
  std::vector<std::string> lines{"  " + MarketplacesAddPointer(ctx), ""};
  std::vector<int> starts{0};
  for (size_t i = 0; i < marketplaces.size(); ++i) {
    const MarketplaceRow& m = marketplaces[i];
    starts.push_back(static_cast<int>(lines.size()));
    const bool sel = choice == static_cast<int>(i) + 1;
    const std::string name_part = "● " + PmSafe(m.name);
    lines.push_back("  " +
                    (sel ? th.options.selected.Render(th.options.marker)
                         : th.options.normal.Render(" ")) +
                    " " + (sel ? th.panel_accent.Render(name_part) : name_part));
    lines.push_back("      " + th.text_muted.Render(PmSafe(m.source_display)));
    std::string meta = i18n::T("plugin.marketplaces_meta_available", m.available);
    if (m.installed > 0) {
      meta += " · " + i18n::T("plugin.marketplaces_meta_installed", m.installed);
    }
    if (!m.last_updated.empty()) {
      meta += " · " + i18n::T("plugin.marketplaces_meta_updated", PmSafe(m.last_updated));
    }
    lines.push_back("      " + th.text_muted.Render(meta));
  }
  starts.push_back(static_cast<int>(lines.size()));
  int first = -1;
  int end = -1;
  // A choice outside the list leaves both at -1, so the window keeps its offset instead of
  // indexing past `starts`.
  if (choice >= 0 && choice <= static_cast<int>(marketplaces.size())) {
    first = starts[static_cast<size_t>(choice)];
    end = starts[static_cast<size_t>(choice) + 1];
  }
  return ScrollWindowEnsureVisible(lines, scroll_offset, ctx.height, first, end, th.text_muted);
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::MarketplacesBlocks() {
  std::vector<panel::PanelBlock> out;
  out.push_back(panel::NewHeaderBlock({"  " + i18n::T("plugin.marketplaces_header"), ""}));
  if (marketplaces.empty()) {
    panel::PanelBlock body;
    body.kind = "body";
    // Matches the eleven lines returned below; change both together.
    body.desired_height = 11;
    body.essential = true;
    body.render = [this](const panel::BlockRenderContext& ctx) {
      const termui::Style& muted = ctx.theme->text_muted;
      return std::vector<std::string>{
          "",
          "  " + MarketplacesAddPointer(ctx),
          "",
          "  " + muted.Render(i18n::T("plugin.marketplaces_empty")),
          "",
          "  " + muted.Render(i18n::T("plugin.marketplaces_use_hint")),
          "",
          "  " + muted.Render(i18n::T("plugin.marketplaces_examples")),
          "    " + muted.Render(i18n::T("plugin.marketplaces_example_repo")),
          "    " + muted.Render(i18n::T("plugin.marketplaces_example_https")),
          "    " + muted.Render(i18n::T("plugin.marketplaces_example_local"))};
    };
    out.push_back(std::move(body));
    out.push_back(
        panel::NewFooterBlock({"", "  " + i18n::T("plugin.marketplaces_select_footer")}));
    return out;
  }
  panel::PanelBlock list;
  list.kind = "options";
  // Asks for no height of its own and takes what is left through flex; MarketplacesListLines then
  // scrolls within the height it is given.
  list.desired_height = 0;
  list.min_height = 5;
  list.flex = 1;
  list.essential = true;
  list.render = [this](const panel::BlockRenderContext& ctx) { return MarketplacesListLines(ctx); };
  out.push_back(std::move(list));
  panel::PanelBlock footer;
  footer.kind = "footer";
  // Room for a blank, a one-line status, a second blank and the hints. Without a status two lines
  // are drawn.
  footer.desired_height = 4;
  footer.render = [this](const panel::BlockRenderContext& ctx) {
    const panel::PanelTheme& th = *ctx.theme;
    std::vector<std::string> lines;
    if (!add_status.empty()) {
      const termui::Style& st = add_loading ? th.text_muted : StatusStyle(th);
      lines.emplace_back();
      // An error may quote git's output over several lines.
      for (const std::string& l : termui::SplitLines(add_status)) {
        lines.push_back("  " + st.Render(termui::Sanitize(l)));
      }
    }
    lines.emplace_back();
    lines.push_back("  " + th.text_muted.Render(i18n::T("plugin.marketplaces_footer_hints")));
    return lines;
  };
  out.push_back(std::move(footer));
  return out;
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::MarketplaceDetailBlocks() {
  const MarketplaceRow* sel = SelectedMarketplace();
  // With no marketplace selected the view is empty and Spec draws the tab header alone.
  if (sel == nullptr) return {};
  // A copy, because the header is drawn after this returns, when the pointer may no longer be good
  // if the rows were loaded again.
  const MarketplaceRow m = *sel;
  std::vector<panel::PanelBlock> out;
  panel::PanelBlock header;
  header.kind = "header";
  header.desired_height = 2;
  header.essential = true;
  header.render = [m](const panel::BlockRenderContext& ctx) {
    return std::vector<std::string>{"  " + ctx.theme->panel_accent.Render(PmSafe(m.name)),
                                    "  " + ctx.theme->text_muted.Render(PmSafe(m.source_display))};
  };
  out.push_back(std::move(header));
  std::vector<std::string> meta{"", "  " + i18n::T("plugin.marketplaces_detail_available",
                                                    m.available)};
  if (m.installed > 0) {
    meta.push_back("  " + i18n::T("plugin.marketplaces_detail_installed", m.installed));
  }
  if (!m.last_updated.empty()) {
    meta.push_back("  " + i18n::T("plugin.marketplaces_detail_updated", PmSafe(m.last_updated)));
  }
  meta.emplace_back();
  meta.push_back("  " + i18n::T("plugin.marketplaces_detail_auto_update",
                                i18n::T(m.auto_update ? "plugin.marketplaces_detail_state_on"
                                                      : "plugin.marketplaces_detail_state_off")));
  panel::PanelBlock metadata;
  metadata.kind = "metadata";
  // The most `meta` can hold: a blank, the available, installed and updated lines, a blank and the
  // auto-update line. A marketplace with nothing installed and no date fills four.
  metadata.desired_height = 6;
  metadata.essential = true;
  metadata.render = [meta](const panel::BlockRenderContext&) { return meta; };
  out.push_back(std::move(metadata));
  out.push_back(DetailActionsBlock());
  // Only a failed auto-update switch leaves a status in this view.
  if (add_status_err && !add_loading) out.push_back(PmDetailStatusBlock(*this));
  out.push_back(panel::NewFooterBlock({"", "  " + i18n::T("plugin.marketplaces_select_footer")}));
  return out;
}

}  // namespace zedod::cli::tui::core
