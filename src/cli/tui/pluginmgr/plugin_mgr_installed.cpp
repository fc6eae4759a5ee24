// The plugin manager's Installed tab: the loaded and failed plugins grouped
// by marketplace, the Flagged section, the detail view and the components
// view in columns (see plugin_mgr_panel.h).
#include <algorithm>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "cli/tui/textwidth/textwidth.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Draws the installed plugins as a grouped list, one plugin's details, and its components in
// columns. InstalledBlocks reuses SearchListBlocks and hands it InstalledListLines, which groups
// the filtered plugins and tracks which lines belong to the selected one. The detail and
// components views copy the selected PluginInfo into their render functions, while scroll
// positions and status are read from the panel at draw time. PluginCapsLine, LayoutItemsInColumns
// and PluginComponentsLines work on their arguments alone and keep no state.
std::string PmInstSafe(std::string_view s) { return termui::SanitizeLine(s); }

}  // namespace

// Joins the counts above zero with a dot. With 2 commands, 0 skills and 1 hook there are two parts
// and one separator. The result is empty when there is nothing to count, and callers then leave
// out the line.
std::string PluginCapsLine(const PluginInfo& p) {
  std::string out;
  auto add = [&out](int n, const char* key) {
    if (n <= 0) return;
    if (!out.empty()) out += " · ";
    out += i18n::T(key, n);
  };
  add(p.commands, "plugin.installed_caps_commands");
  add(p.skills, "plugin.installed_caps_skills");
  add(p.agents, "plugin.installed_caps_agents");
  add(p.hooks, "plugin.installed_caps_hooks");
  add(p.mcp_servers, "plugin.installed_caps_mcp");
  return out;
}

// Lays the items out in equal cells, left to right and then down, and returns one string per row.
// Widths are measured in screen columns, not bytes, so wide characters stay aligned.
std::vector<std::string> LayoutItemsInColumns(const std::vector<std::string>& items, int width,
                                              int indent, const termui::Style& style) {
  if (items.empty()) return {};
  int widest = 0;
  for (const std::string& it : items) widest = std::max(widest, termui::StringWidth(it));
  // Two columns for the bullet and the space after it.
  const int cell = widest + 2;
  // n cells and n - 1 gaps of 2 must fit the space, so n is (space + 2) / (cell + 2). With width
  // 80, indent 6 and a widest item of 8, the cell is 10 and the space 74, giving 76 / 12 = 6
  // columns that use 70. When the space is too small for the test, a single column is used, even
  // if the items are wider than the screen.
  int columns = width - indent > cell + 2 ? (width - indent + 2) / (cell + 2) : 1;
  columns = std::max(columns, 1);
  std::vector<std::string> lines;
  for (size_t r = 0; r * static_cast<size_t>(columns) < items.size(); ++r) {
    // A negative indent counts as none; cast to size_t it would ask for a huge string.
    std::string line(static_cast<size_t>(std::max(indent, 0)), ' ');
    const size_t from = r * static_cast<size_t>(columns);
    const size_t to = std::min(items.size(), from + static_cast<size_t>(columns));
    for (size_t i = from; i < to; ++i) {
      if (i > from) line += "  ";
      std::string text = "• " + items[i];
      const int w = termui::StringWidth(text);
      // Padding is added before the style is applied, so style codes are not measured as text. The
      // last cell of a row is padded as well.
      if (w < cell) text.append(static_cast<size_t>(cell - w), ' ');
      line += style.Render(text);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Lists a plugin's components under one header per kind, in the order commands, agents, skills,
// hooks. Kinds without names are left out, and a plugin with none of them gives an empty result
// without the main header.
std::vector<std::string> PluginComponentsLines(int width, const PluginInfo& p,
                                               const termui::Style& style) {
  struct Group {
    std::string header;
    std::vector<std::string> items;
  };
  auto safe_all = [](const std::vector<std::string>& in) {
    std::vector<std::string> out;
    out.reserve(in.size());
    for (const std::string& s : in) out.push_back(PmInstSafe(s));
    return out;
  };
  std::vector<Group> groups;
  auto count = [](const std::vector<std::string>& v) { return static_cast<int>(v.size()); };
  if (!p.command_names.empty()) {
    groups.push_back({i18n::T("plugin.components_commands", count(p.command_names)),
                      safe_all(p.command_names)});
  }
  if (!p.agent_names.empty()) {
    groups.push_back(
        {i18n::T("plugin.components_agents", count(p.agent_names)), safe_all(p.agent_names)});
  }
  if (!p.skill_names.empty()) {
    groups.push_back(
        {i18n::T("plugin.components_skills", count(p.skill_names)), safe_all(p.skill_names)});
  }
  if (!p.hook_summary.empty()) {
    // The hook header takes its number from p.hooks, while the other headers count their name
    // lists: the summary has one entry per event with its own count, so its length is not the
    // number of hooks.
    Group g{i18n::T("plugin.components_hooks", p.hooks), {}};
    for (const HookEntry& h : p.hook_summary) {
      g.items.push_back(i18n::T("plugin.components_hook_event_count", PmInstSafe(h.event), h.count));
    }
    groups.push_back(std::move(g));
  }
  if (groups.empty()) return {};
  std::vector<std::string> lines{"", "  " + i18n::T("plugin.installed_components_header")};
  for (const Group& g : groups) {
    lines.push_back("    " + style.Render(g.header));
    // The items are indented by 6, two more than their group header. The strings can be moved out
    // because the returned vector belongs to this loop.
    for (std::string& l : LayoutItemsInColumns(g.items, width, 6, style)) lines.push_back(std::move(l));
  }
  return lines;
}

// Returns nothing without a store or without flagged plugins. Otherwise a blank line comes first,
// so the section can be appended straight after other lines.
std::vector<std::string> PluginManagerPanelImpl::FlaggedLines(const panel::PanelTheme& th) const {
  if (!store_) return {};
  const auto flagged = store_->ShowFlagged();
  // Checked before the heading is made, so the heading never stands alone.
  if (flagged.empty()) return {};
  std::vector<std::string> lines{"", "  " + th.panel_accent.Render(i18n::T("plugin.installed_flagged"))};
  for (const auto& [id, at] : flagged) {
    lines.push_back("    " + th.status_danger.Render("✖") + " " + th.text_muted.Render(PmInstSafe(id)) +
                    " " +
                    th.text_muted.Render(i18n::T("plugin.installed_flagged_removed", PmInstSafe(at))));
  }
  return lines;
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::InstalledBlocks() {
  const std::vector<int> filtered = FilteredPlugins();
  std::vector<panel::PanelBlock> out = SearchListBlocks(
      "plugin.installed_header_empty", "plugin.installed_header",
      static_cast<int>(plugins.size()), static_cast<int>(filtered.size()),
      [this](const panel::BlockRenderContext& ctx) { return InstalledListLines(ctx); },
      [this](const panel::BlockRenderContext& ctx) {
        // The status lines come first and may be none; the blank line after them separates the
        // hints in both cases.
        std::vector<std::string> lines = DiscoverStatusLines(*ctx.theme);
        lines.emplace_back();
        lines.push_back("  " +
                        ctx.theme->text_muted.Render(i18n::T("plugin.installed_footer_hints")));
        return lines;
      });
  // With plugins present, SearchListBlocks has already supplied a list or a no-match text, and
  // InstalledListLines appends the flagged section itself.
  if (!plugins.empty()) return out;
  // Nothing installed: a plugin removed because its marketplace dropped it
  // is still told about here.
  panel::PanelBlock body;
  body.kind = "body";
  // Matches the four fixed lines of the render function; the flagged section comes on top of them.
  body.desired_height = 4;
  body.min_height = 4;
  body.flex = 1;
  body.essential = true;
  body.render = [this](const panel::BlockRenderContext& ctx) {
    const termui::Style& muted = ctx.theme->text_muted;
    std::vector<std::string> lines{"  " + i18n::T("plugin.installed_empty"), "",
                                   "  " + muted.Render(i18n::T("plugin.installed_browse_hint")),
                                   "  " + muted.Render(i18n::T("plugin.installed_install_cmd"))};
    // Read at draw time through the panel, so the section follows the store's current content.
    for (std::string& l : FlaggedLines(*ctx.theme)) lines.push_back(std::move(l));
    return lines;
  };
  out.push_back(std::move(body));
  out.push_back(panel::NewFooterBlock({"", "  " + i18n::T("plugin.go_back")}));
  return out;
}

std::vector<std::string> PluginManagerPanelImpl::InstalledListLines(
    const panel::BlockRenderContext& ctx) {
  if (ctx.height < 1) return {};
  const panel::PanelTheme& th = *ctx.theme;
  const std::vector<int> filtered = FilteredPlugins();
  // Groups by marketplace, in order of first appearance.
  std::vector<std::pair<std::string, std::vector<int>>> groups;
  // i is the position in filtered, and that is what the groups store, because choice counts in
  // filtered too. Plugins from marketplaces a, b, a give a with 0 and 2, and b with 1.
  for (size_t i = 0; i < filtered.size(); ++i) {
    const PluginInfo& p = plugins[static_cast<size_t>(filtered[i])];
    // Plugins without a marketplace share one group, together with those of a marketplace that is
    // really called "other".
    const std::string name = p.marketplace.empty() ? "other" : p.marketplace;
    // A linear search over a vector keeps the groups in order of first appearance, which a sorted
    // map would lose.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&name](const auto& g) { return g.first == name; });
    if (it == groups.end()) {
      groups.push_back({name, {}});
      // Adding a group may move the vector's storage, so the iterator is taken anew before it is
      // used below.
      it = groups.end() - 1;
    }
    it->second.push_back(static_cast<int>(i));
  }
  std::vector<std::string> lines;
  int sel_first = -1;
  int sel_end = -1;
  for (const auto& [name, members] : groups) {
    // With a single group the heading would tell nothing, so it is shown from two groups on.
    if (groups.size() >= 2) lines.push_back("  " + th.text_muted.Render("── " + PmInstSafe(name) + " ──"));
    for (int i : members) {
      const PluginInfo& p = plugins[static_cast<size_t>(filtered[static_cast<size_t>(i)])];
      // Taken after the group heading, so the range kept in view covers the plugin's own lines and
      // not the heading.
      const int first = static_cast<int>(lines.size());
      // A failed load outranks the enabled flag: a plugin that is enabled but failed shows as an
      // error.
      const std::string status = i18n::T(p.failed    ? "plugin.installed_status_error"
                                         : p.enabled ? "plugin.installed_status_enabled"
                                                     : "plugin.installed_status_disabled");
      const std::string version = p.version.empty() ? "" : " v" + PmInstSafe(p.version);
      const std::string name_text = PmInstSafe(p.name);
      if (i == choice && !search_mode) {
        // The selected row is drawn in one accent style throughout, so its state is told by the
        // status word and not by colour.
        lines.push_back("  " + th.panel_accent.Render("> ● " + name_text + version + " [" + status + "]"));
      } else {
        // state may refer to this object, so it has to be declared outside the expression and live
        // as long as the reference.
        const termui::Style plain;
        const termui::Style& state = p.failed ? th.status_danger : p.enabled ? plain : th.text_muted;
        lines.push_back("    " + state.Render("●") + " " + name_text + version + " " +
                        state.Render("[" + status + "]"));
      }
      const std::string caps = PluginCapsLine(p);
      if (!caps.empty()) lines.push_back("      " + th.text_muted.Render(caps));
      // Set after the optional capabilities line, so that line is scrolled into view along with
      // the name. During a search no row is selected and both values stay -1.
      if (i == choice && !search_mode) {
        sel_first = first;
        sel_end = static_cast<int>(lines.size());
      }
    }
  }
  // The flagged entries come after the plugins and cannot be chosen, so the cursor alone would not
  // bring them into view; the free scrolling below does.
  for (std::string& l : FlaggedLines(th)) lines.push_back(std::move(l));
  const int count = static_cast<int>(lines.size());
  if (free_scroll_lines != 0) {
    // Down past the last row scrolls until the list's last line shows.
    const int m = count <= ctx.height ? 0 : count - ctx.height + 1;
    // The excess is cut from the stored value, not just from this draw, so extra presses at the
    // end do not have to be undone one by one. With 20 lines and a height of 10, m is 11; an
    // offset of 8 with 5 free lines would be 13, so the free part becomes 3.
    if (scroll_offset + free_scroll_lines > m) free_scroll_lines = std::max(m - scroll_offset, 0);
    // A separate variable, so that drawing with the free lines added leaves scroll_offset itself
    // alone.
    int offset = scroll_offset + free_scroll_lines;
    // No selected range is passed, since keeping the chosen row in view would pull the window back
    // up.
    return ScrollWindowEnsureVisible(lines, offset, ctx.height, -1, -1, th.text_muted);
  }
  return ScrollWindowEnsureVisible(lines, scroll_offset, ctx.height, sel_first, sel_end,
                                   th.text_muted);
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::InstalledDetailBlocks() {
  const int idx = SelectedPlugin();
  // A negative index means that no plugin is selected, and the view is then empty.
  if (idx < 0) return {};
  // The copy goes into the render functions, which run later and so do not depend on plugins
  // keeping its order or size. The state shown is that of the moment the blocks were built.
  const PluginInfo p = plugins[static_cast<size_t>(idx)];
  std::vector<panel::PanelBlock> out;
  out.push_back(panel::NewHeaderBlock({"  " + PmInstSafe(p.name)}));
  panel::PanelBlock meta;
  meta.kind = "metadata";
  meta.desired_height = 5;
  meta.essential = true;
  meta.render = [p](const panel::BlockRenderContext& ctx) {
    std::vector<std::string> lines;
    if (!p.version.empty()) lines.push_back("  " + i18n::T("plugin.field_version", PmInstSafe(p.version)));
    lines.push_back("  " + i18n::T("plugin.field_source", PmInstSafe(p.source)));
    // As in the list, a failed load is reported ahead of enabled or disabled.
    const std::string state =
        p.failed ? ctx.theme->status_danger.Render(i18n::T("plugin.installed_status_failed"))
                 : i18n::T(p.enabled ? "plugin.installed_status_enabled_label"
                                     : "plugin.installed_status_disabled_label");
    lines.push_back("  " + i18n::T("plugin.field_status", state));
    return lines;
  };
  out.push_back(std::move(meta));
  panel::PanelBlock body;
  body.kind = "body";
  body.min_height = 3;
  body.flex = 1;
  body.essential = true;
  body.render = [p](const panel::BlockRenderContext& ctx) {
    std::vector<std::string> lines;
    // Nothing fits in a height below 1. Returning here also keeps the height positive for the cast
    // to size_t further down.
    if (ctx.height < 1) return lines;
    const panel::PanelTheme& th = *ctx.theme;
    // A failed plugin shows its error and a line of guidance in place of its description and
    // capabilities. The guidance appears even when there is no error message.
    if (p.failed) {
      if (!p.failed_message.empty()) {
        lines.emplace_back();
        lines.push_back("  " + th.status_danger.Render(textwidth::WrapIndent(
                                   PmInstSafe(p.failed_message), ctx.width - 4, 2)));
      }
      lines.push_back("  " + th.text_muted.Render(i18n::T("plugin.installed_failed_guidance")));
    } else {
      if (!p.description.empty()) {
        lines.emplace_back();
        lines.push_back("  " + PmInstSafe(p.description));
      }
      const std::string caps = PluginCapsLine(p);
      if (!caps.empty()) {
        lines.emplace_back();
        lines.push_back("  " + th.text_muted.Render(caps));
      }
    }
    // This body does not scroll, so lines beyond the height are dropped from the end.
    if (static_cast<int>(lines.size()) > ctx.height) lines.resize(static_cast<size_t>(ctx.height));
    return lines;
  };
  out.push_back(std::move(body));
  out.push_back(DetailActionsBlock());
  panel::PanelBlock footer;
  footer.kind = "footer";
  footer.desired_height = 4;
  footer.render = [this](const panel::BlockRenderContext& ctx) {
    // The same footer as in the Discover detail view: status or spinner first, and the action
    // hints only while no work is running.
    std::vector<std::string> lines = DiscoverStatusLines(*ctx.theme);
    if (!add_loading) {
      lines.emplace_back();
      lines.push_back("  " +
                      ctx.theme->text_muted.Render(i18n::T("plugin.discover_detail_actions")));
    }
    return lines;
  };
  out.push_back(std::move(footer));
  return out;
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::ComponentsViewBlocks() {
  const int idx = SelectedPlugin();
  if (idx < 0) return {};
  // Copied for the same reason as in the detail view: the render functions outlive this call.
  const PluginInfo p = plugins[static_cast<size_t>(idx)];
  std::vector<panel::PanelBlock> out;
  panel::PanelBlock header;
  header.kind = "header";
  header.desired_height = 1;
  header.essential = true;
  header.render = [p](const panel::BlockRenderContext& ctx) {
    return std::vector<std::string>{
        "  " + ctx.theme->panel_accent.Render(i18n::T("plugin.components_view_header", PmInstSafe(p.name)))};
  };
  out.push_back(std::move(header));
  panel::PanelBlock body;
  body.kind = "body";
  body.min_height = 3;
  body.flex = 1;
  body.essential = true;
  // The panel is captured for components_scroll, which is read at draw time, so scrolling works on
  // blocks already built. The plugin itself comes from the copy.
  body.render = [this, p](const panel::BlockRenderContext& ctx) {
    // Laid out again on each draw because the number of columns depends on the current width.
    const std::vector<std::string> lines = PluginComponentsLines(ctx.width, p, ctx.theme->text_muted);
    // A plugin without listed components leaves the body blank, with nothing to scroll.
    if (lines.empty()) return lines;
    // Nothing can be selected here, so no range is given to keep in view and the position follows
    // components_scroll.
    return ScrollWindowEnsureVisible(lines, components_scroll, ctx.height, -1, -1, ctx.theme->text_muted);
  };
  out.push_back(std::move(body));
  panel::PanelBlock footer;
  footer.kind = "footer";
  footer.desired_height = 2;
  footer.render = [](const panel::BlockRenderContext& ctx) {
    return std::vector<std::string>{
        "", "  " + ctx.theme->text_muted.Render(i18n::T("plugin.components_view_footer"))};
  };
  out.push_back(std::move(footer));
  return out;
}

}  // namespace zedod::cli::tui::core
