// The plugin manager's three dialogs: removing a marketplace, uninstalling
// a plugin, adding a marketplace (see plugin_mgr_panel.h).
#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/pluginmgr/plugin_mgr_panel.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Builds the block lists for three dialogs of the plugin manager; each builder returns its blocks
// in screen order, with the title first and the footer last. Names, sources and typed text pass
// through SanitizeLine on their way to the screen, while comparisons use the raw strings. Dialog
// texts are copied into the render functions when the blocks are built, but the footers and the
// add dialog's status capture the panel itself and read add_loading and add_status at draw time.
// The panel must therefore outlive the blocks it hands out.
std::string PmDialogSafe(std::string_view s) { return termui::SanitizeLine(s); }

// The size test comes first because the subtraction is unsigned and would wrap for a short s.
// "fmt@acme" with "@acme" has 8 >= 5, so the part from position 3 is compared and matches.
bool PmDialogEndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "  <title><name><suffix>": title and suffix bold accent, the name italic.
panel::PanelBlock PmDialogTitle(std::string title, std::string name, std::string suffix) {
  panel::PanelBlock b;
  b.kind = "header";
  b.desired_height = 1;
  b.essential = true;
  // The three strings are captured by value because the parameters are gone by the time the block
  // is drawn. The name is rendered as given, so callers sanitize it first.
  b.render = [title, name, suffix](const panel::BlockRenderContext& ctx) {
    const termui::Style& accent = ctx.theme->panel_accent;
    return std::vector<std::string>{"  " + accent.Bold().Render(title) +
                                    accent.Italic().Render(name) + accent.Bold().Render(suffix)};
  };
  return b;
}

}  // namespace

// Shared by the remove and uninstall dialogs. Both branches return a blank line and one text line,
// which keeps the height at 2 when the prompt gives way to the spinner.
panel::PanelBlock PluginManagerPanelImpl::ConfirmFooterBlock() const {
  panel::PanelBlock b;
  b.kind = "footer";
  b.desired_height = 2;
  b.render = [this](const panel::BlockRenderContext& ctx) {
    const panel::PanelTheme& th = *ctx.theme;
    // Read at draw time, so blocks built before the work started still switch to the spinner.
    if (add_loading) return std::vector<std::string>{"", SpinnerLine(th)};
    // The keys are styled before they go into the translated text, so each translation decides
    // where y and n stand.
    return std::vector<std::string>{
        "", "  " + i18n::T("plugin.confirm_yn", th.panel_accent.Render("y"),
                           th.panel_accent.Render("n"))};
  };
  return b;
}

// Lists the plugins that came from the marketplace about to be removed, found by the end of their
// source string. With none found the dialog is just the title and the footer.
std::vector<panel::PanelBlock> PluginManagerPanelImpl::ConfirmRemoveBlocks() const {
  std::vector<panel::PanelBlock> out;
  out.push_back(PmDialogTitle(i18n::T("plugin.confirm_remove_title"),
                              PmDialogSafe(confirm_remove_mkt),
                              i18n::T("plugin.confirm_remove_suffix")));
  std::vector<std::string> affected;
  // The "@" is part of the suffix so that removing "acme" does not also count a plugin from
  // "bigacme". The raw marketplace name is used here, since a sanitized one might no longer equal
  // the end of the source.
  const std::string suffix = "@" + confirm_remove_mkt;
  for (const PluginInfo& p : plugins) {
    if (PmDialogEndsWith(p.source, suffix)) affected.push_back(PmDialogSafe(p.name));
  }
  if (!affected.empty()) {
    panel::PanelBlock body;
    body.kind = "body";
    // One line per plugin plus the blank line and the warning: 3 affected plugins ask for 5 lines.
    body.desired_height = static_cast<int>(affected.size()) + 2;
    body.essential = true;
    // The list is copied, so the count in the warning and the names below it stay in step even if
    // plugins changes before the draw.
    body.render = [affected](const panel::BlockRenderContext& ctx) {
      std::vector<std::string> lines{
          "", "  " + ctx.theme->panel_accent.Render(i18n::T(
                         "plugin.confirm_remove_warn", static_cast<int>(affected.size())))};
      for (const std::string& n : affected) {
        lines.push_back("    • " + ctx.theme->text_muted.Render(n));
      }
      return lines;
    };
    out.push_back(std::move(body));
  }
  out.push_back(ConfirmFooterBlock());
  return out;
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::ConfirmUninstallBlocks() const {
  // The index is held apart from the list and may not fit it; an index outside plugins gives no
  // blocks at all instead of reading past the end.
  if (confirm_uninstall_idx < 0 || confirm_uninstall_idx >= static_cast<int>(plugins.size())) {
    return {};
  }
  // This reference serves the building step alone. What the render function needs is copied into
  // strings below, so it does not point into plugins.
  const PluginInfo& p = plugins[static_cast<size_t>(confirm_uninstall_idx)];
  std::vector<panel::PanelBlock> out;
  out.push_back(PmDialogTitle(i18n::T("plugin.confirm_uninstall_title"), PmDialogSafe(p.name),
                              i18n::T("plugin.confirm_uninstall_suffix")));
  // Kinds with a count of zero are left out: 2 commands, 0 skills and 3 agents give "2 commands, 3
  // agents".
  std::vector<std::string> parts;
  if (p.commands > 0) parts.push_back(std::to_string(p.commands) + " commands");
  if (p.skills > 0) parts.push_back(std::to_string(p.skills) + " skills");
  if (p.agents > 0) parts.push_back(std::to_string(p.agents) + " agents");
  if (p.mcp_servers > 0) parts.push_back(std::to_string(p.mcp_servers) + " MCP servers");
  std::string list;
  for (const std::string& s : parts) list += (list.empty() ? "" : ", ") + s;
  const std::string source = PmDialogSafe(p.source);
  const std::string version = PmDialogSafe(p.version);
  panel::PanelBlock meta;
  meta.kind = "metadata";
  // The fullest case: blank line, source, version, blank line and the component list. Without a
  // version or components fewer lines are returned.
  meta.desired_height = 5;
  meta.essential = true;
  meta.render = [source, version, list](const panel::BlockRenderContext& ctx) {
    const termui::Style& muted = ctx.theme->text_muted;
    std::vector<std::string> lines{muted.Render(""), muted.Render("  Source: " + source)};
    if (!version.empty()) lines.push_back(muted.Render("  Version: " + version));
    // The blank line belongs to the list, so it is added only together with it and no empty gap is
    // left at the end.
    if (!list.empty()) {
      lines.emplace_back();
      lines.push_back(muted.Render(i18n::T("plugin.confirm_uninstall_remove", list)));
    }
    return lines;
  };
  out.push_back(std::move(meta));
  out.push_back(ConfirmFooterBlock());
  return out;
}

std::vector<panel::PanelBlock> PluginManagerPanelImpl::AddMarketplaceBlocks() const {
  std::vector<panel::PanelBlock> out;
  out.push_back(panel::NewHeaderBlock({"  " + i18n::T("plugin.add_title")}));
  panel::PanelBlock help;
  help.kind = "metadata";
  // A blank line, the prompt and the five translated lines from the loop below; a further key
  // there needs a higher number here.
  help.desired_height = 7;
  help.essential = true;
  help.render = [](const panel::BlockRenderContext& ctx) {
    const termui::Style& muted = ctx.theme->text_muted;
    std::vector<std::string> lines{"", "  " + i18n::T("plugin.add_prompt")};
    for (const char* key : {"plugin.add_examples", "plugin.add_example_github",
                            "plugin.add_example_ssh", "plugin.add_example_url",
                            "plugin.add_example_path"}) {
      lines.push_back("  " + muted.Render(i18n::T(key)));
    }
    return lines;
  };
  out.push_back(std::move(help));
  // The field shows the end of a long input, where typing goes on, and add_input itself is not
  // shortened. The value is fixed when the blocks are built, so a new keystroke shows after the
  // next build. In a narrow panel the width can drop below 1, which InputTail raises to 1.
  out.push_back(panel::NewBorderedInputBlock(panel::BorderedInputSpec{
      .value = InputTail(PmDialogSafe(add_input), offered_width_ - 10), .focused = !add_loading, .indent_spaces = 2}));
  panel::PanelBlock status;
  status.kind = "body";
  const bool has_status = !add_status.empty();
  // Without a status the block asks for no lines and is not essential, so it takes no space from
  // the input and the help.
  status.desired_height = has_status ? 2 : 0;
  status.essential = has_status;
  status.render = [this](const panel::BlockRenderContext& ctx) {
    std::vector<std::string> lines;
    // Tested again because the status is read at draw time and may have been cleared since the
    // height was chosen.
    if (add_status.empty()) return lines;
    lines.emplace_back();
    // While loading, the spinner stands in for the status text, whose content is then not shown.
    if (add_loading) {
      lines.push_back(SpinnerLine(*ctx.theme));
      return lines;
    }
    // The text is split before it is sanitized, so its line breaks become separate lines, each
    // with its own indent and style.
    for (const std::string& l : termui::SplitLines(add_status)) {
      lines.push_back("  " + StatusStyle(*ctx.theme).Render(termui::Sanitize(l)));
    }
    return lines;
  };
  out.push_back(std::move(status));
  panel::PanelBlock footer;
  footer.kind = "footer";
  footer.desired_height = 2;
  footer.render = [this](const panel::BlockRenderContext& ctx) {
    // The key hints disappear while the marketplace is being added.
    if (add_loading) return std::vector<std::string>{};
    return std::vector<std::string>{"",
                                    "  " + ctx.theme->text_muted.Render(i18n::T("plugin.add_footer"))};
  };
  out.push_back(std::move(footer));
  return out;
}

}  // namespace zedod::cli::tui::core
