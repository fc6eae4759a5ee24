// The sandbox panel's views: the Spec of every section (sandbox_panel.h).
#include <algorithm>
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/text.h"
#include "cli/tui/panels/sandbox_panel.h"
#include "platform/os/platform_name.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

// Outside text (patterns, paths, domains, error texts) on one line.
std::string SbShown(std::string_view s) { return termui::SanitizeLine(s); }

// Items keep their order, and each is sanitized on its own, so a line break inside a pattern
// cannot split the row: {"a", "b"} gives "a, b". An unset list and an empty one both give "", so
// callers ask SbHas first when they want a placeholder instead.
std::string SbJoined(const config::OptionalList& items) {
  std::string out;
  if (!items) return out;
  for (size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ", ";
    out += SbShown((*items)[i]);
  }
  return out;
}

// Unset and set-but-empty count as the same thing in these views.
bool SbHas(const config::OptionalList& items) { return items && !items->empty(); }

// An unset list counts as 0, as an empty one does.
int SbCount(const config::OptionalList& items) {
  return items ? static_cast<int>(items->size()) : 0;
}

// The frame every view shares.
panel::PanelSpec SbPanelSpec() {
  // Starts with no blocks; Spec fills them in once it knows which section is open.
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  spec.policy.height_mode = panel::PanelSizeMode::kGoldenMinor;
  spec.policy.min_height = 8;
  spec.policy.fill_height = true;
  return spec;
}

// A block of option rows the panel draws itself.
panel::PanelBlock SbOptionsBlock(std::vector<std::string> lines, int height) {
  // The caller works out the height, which has to count the leading blank row and the status rows
  // too.
  panel::PanelBlock b;
  b.kind = "options";
  b.desired_height = height;
  b.essential = true;
  // The block owns its finished rows and ignores the render context, so it can be drawn after the
  // theme reference used to style them is gone. Each draw returns a fresh copy.
  b.render = [lines = std::move(lines)](const panel::BlockRenderContext&) { return lines; };
  return b;
}

// Styles the marker and the text separately and leaves the spaces between them plain. The text
// goes in as given, so outside text has to pass through SbShown before it gets here.
std::string SbOptionRow(const std::string& text, bool selected, const panel::PanelTheme& theme) {
  const termui::Style& style = selected ? theme.options.selected : theme.options.normal;
  return "  " + style.Render(selected ? theme.options.marker : " ") + " " + style.Render(text);
}

// Pads the label to the given column in screen columns, not bytes, so translated labels with wide
// characters still line up. With column 12, a label 9 wide gets 3 spaces of padding and then the
// fixed gap of 2.
std::string SbTwoColumnRow(const std::string& marker, const std::string& label,
                           const std::string& summary, int column, const termui::Style& first,
                           const termui::Style& second, const termui::Style& third) {
  // A label wider than the column gets no padding; a negative count would turn into a huge size in
  // the std::string constructor.
  const int pad = std::max(0, column - termui::StringWidth(label));
  return "  " + first.Render(marker) + " " + second.Render(label) + std::string(pad, ' ') + "  " +
         third.Render(summary);
}

std::string SbModeText(int index) {
  // The order is the numbering that SandboxModeIndex results and the cursor rows of SpecMode are
  // read by, so the three have to change together.
  static constexpr const char* kKeys[] = {"sandbox.mode.auto_allow", "sandbox.mode.regular",
                                          "sandbox.mode.disabled"};
  // The clamp keeps the lookup inside the table: -1 reads as entry 0 and 7 as entry 2.
  return i18n::T(kKeys[std::clamp(index, 0, 2)]);
}

// Only 1 means strict; every other index reads as allow_fallback.
std::string SbOverrideText(int index) {
  return i18n::T(index == 1 ? "sandbox.overrides.strict" : "sandbox.overrides.allow_fallback");
}

// The Config section's rows: 0 empty, 1 a label, 2 a value.
std::vector<std::pair<int, std::string>> SbConfigRows(
    const std::optional<config::SandboxSettings>& s) {
  // Shown wherever a section has nothing to list, so each section has at least one value row.
  const std::string none = i18n::T("sandbox.config.none");
  // Missing settings, or settings without this part, fall back to a default-constructed value, so
  // the rows below can read the fields without testing each level again.
  const config::SandboxFilesystemSettings fs =
      s && s->filesystem ? *s->filesystem : config::SandboxFilesystemSettings{};
  const config::SandboxNetworkSettings net =
      s && s->network ? *s->network : config::SandboxNetworkSettings{};
  const config::OptionalList excluded = s ? s->excluded_commands : std::nullopt;
  std::vector<std::pair<int, std::string>> rows;
  // Every section opens with a blank row and its label, so the result as a whole starts with a
  // blank row.
  auto section = [&](const char* label) {
    rows.emplace_back(0, "");
    rows.emplace_back(1, i18n::T(label));
  };
  // Adds one value row for each side that has items. Comparing the row count before and after
  // tells whether both were empty, and only then is the placeholder added.
  auto allowed_denied = [&](const config::OptionalList& allowed, const config::OptionalList& denied) {
    const size_t before = rows.size();
    if (SbHas(allowed)) rows.emplace_back(2, i18n::T("sandbox.config.label_allowed", SbJoined(allowed)));
    if (SbHas(denied)) rows.emplace_back(2, i18n::T("sandbox.config.label_denied", SbJoined(denied)));
    if (rows.size() == before) rows.emplace_back(2, none);
  };
  // The same five sections appear in the same order whatever is configured. With nothing set that
  // makes 15 rows: a blank, a label and a placeholder for each.
  section("sandbox.config.excluded_commands");
  rows.emplace_back(2, SbHas(excluded) ? SbJoined(excluded) : none);
  section("sandbox.config.fs_read");
  // Only the denied side exists for reads here, so there is a single row instead of the allowed
  // and denied pair.
  rows.emplace_back(2, SbHas(fs.deny_read)
                           ? i18n::T("sandbox.config.label_denied", SbJoined(fs.deny_read))
                           : none);
  section("sandbox.config.fs_write");
  allowed_denied(fs.allow_write, fs.deny_write);
  section("sandbox.config.network_restrictions");
  allowed_denied(net.allowed_domains, net.denied_domains);
  section("sandbox.config.unix_sockets");
  rows.emplace_back(2, SbHas(net.allow_unix_sockets) ? SbJoined(net.allow_unix_sockets) : none);
  return rows;
}

}  // namespace

// The unstyled twin of the Config section: both are built from SbConfigRows, so their order and
// wording stay the same. Labels and values get the same indent of four, and blank rows stay truly
// empty.
std::vector<std::string> SandboxConfigText(const std::optional<config::SandboxSettings>& s) {
  std::vector<std::string> out;
  for (auto& [kind, text] : SbConfigRows(s)) out.push_back(kind == 0 ? "" : "    " + text);
  return out;
}

// Adds either nothing or exactly two rows, a blank one and the message. The heights in SpecList,
// SpecMode and SpecOverrides rely on that two.
void SandboxPanel::AddStatusLines(std::vector<std::string>& lines,
                                  const panel::PanelTheme& theme) const {
  if (status_msg_.empty()) return;
  lines.emplace_back();
  lines.push_back("  " + theme.text_secondary.Render(SbShown(status_msg_)));
}

panel::PanelSpec SandboxPanel::Spec(const panel::PanelContext& ctx) {
  panel::PanelSpec spec = SbPanelSpec();
  // Refers into the spec being built, so it is good for this call only. The section views either
  // style their rows right away with it or, when they draw later, take the theme from the render
  // context.
  const panel::PanelTheme& theme = spec.theme;
  switch (detail_) {
    case SandboxDetailKind::kMode:
      spec.blocks = SpecMode(theme);
      break;
    case SandboxDetailKind::kOverrides:
      spec.blocks = SpecOverrides(theme);
      break;
    case SandboxDetailKind::kConfig:
      spec.blocks = SpecConfig();
      break;
    case SandboxDetailKind::kDependencies:
      spec.blocks = SpecDependencies();
      break;
    case SandboxDetailKind::kExclude:
      spec.blocks = SpecExclude(theme, ctx.width);
      break;
    // Shares the default branch, so a section without a view of its own shows the menu.
    case SandboxDetailKind::kList:
    default:
      spec.blocks = SpecList(theme);
      break;
  }
  return spec;
}

std::vector<panel::PanelBlock> SandboxPanel::SpecList(const panel::PanelTheme& theme) const {
  const std::optional<config::SandboxSettings> s = Effective();
  // Runs parallel to the summaries below and is indexed by cursor_. A new entry has to be added to
  // both arrays, to the loop bound and to the height.
  const std::string labels[] = {i18n::T("sandbox.menu.mode"), i18n::T("sandbox.menu.overrides"),
                                i18n::T("sandbox.menu.config"),
                                i18n::T("sandbox.menu.dependencies")};
  // Only the allowed lists are counted in the Config summary, not the denied ones; a missing level
  // counts as 0.
  const int domains = s && s->network ? SbCount(s->network->allowed_domains) : 0;
  const int writes = s && s->filesystem ? SbCount(s->filesystem->allow_write) : 0;
  const std::string summaries[] = {
      SbModeText(SandboxModeIndex(s)),
      SbOverrideText(SandboxOverrideIndex(s)),
      i18n::T("sandbox.menu.summary.config", domains, writes),
      deps_.Issues() > 0 ? i18n::T("sandbox.menu.summary.deps_fail", deps_.Issues())
                         : i18n::T("sandbox.menu.summary.deps_ok"),
  };
  // The widest label sets where all the summaries start.
  int column = 0;
  for (const std::string& l : labels) column = std::max(column, termui::StringWidth(l));
  std::vector<std::string> rows{""};
  for (int i = 0; i < 4; ++i) {
    const bool sel = i == cursor_;
    const termui::Style& st = sel ? theme.options.selected : theme.options.normal;
    rows.push_back(SbTwoColumnRow(sel ? theme.options.marker : " ", labels[i], summaries[i],
                                  column, st, st, theme.text_muted));
  }
  AddStatusLines(rows, theme);
  // One blank row and four entries make 5; a status message adds its two rows for 7.
  const int height = status_msg_.empty() ? 5 : 7;
  return {panel::NewSectionHeaderBlock(i18n::T("sandbox.list_header")),
          SbOptionsBlock(std::move(rows), height),
          panel::NewSectionFooterBlock(i18n::T("sandbox.list_footer"))};
}

std::vector<panel::PanelBlock> SandboxPanel::SpecMode(const panel::PanelTheme& theme) const {
  std::vector<panel::PanelBlock> blocks{
      panel::NewSectionHeaderBlock(i18n::T("sandbox.mode.header"))};
  // A reason from ModeBlocked takes the place of the choices altogether, and no status message is
  // drawn with it.
  if (const std::string blocked = ModeBlocked(); !blocked.empty()) {
    blocks.push_back(panel::NewSectionBodyBlock(blocked, true));
  } else {
    // The mode in effect, which may differ from the highlighted row: the cursor moves the marker,
    // while the "current" tag stays on this index.
    const int current = SandboxModeIndex(Effective());
    std::vector<std::string> rows{""};
    for (int i = 0; i < 3; ++i) {
      std::string row = SbOptionRow(SbModeText(i), i == cursor_, theme);
      if (i == current) row += "  " + theme.text_muted.Render(i18n::T("sandbox.mode.current"));
      rows.push_back(std::move(row));
    }
    AddStatusLines(rows, theme);
    // One blank row and three modes make 4, or 6 with the status rows.
    blocks.push_back(SbOptionsBlock(std::move(rows), status_msg_.empty() ? 4 : 6));
  }
  blocks.push_back(panel::NewSectionFooterBlock(i18n::T("sandbox.detail_footer")));
  return blocks;
}

std::vector<panel::PanelBlock> SandboxPanel::SpecOverrides(const panel::PanelTheme& theme) const {
  std::vector<panel::PanelBlock> blocks{
      panel::NewSectionHeaderBlock(i18n::T("sandbox.overrides.header"))};
  const std::optional<config::SandboxSettings> s = Effective();
  // Missing settings and an unset flag both count as disabled. Past this test s holds a value,
  // which the else branch relies on when it dereferences it.
  if (!s || !s->enabled.value_or(false)) {
    blocks.push_back(panel::NewSectionBodyBlock(i18n::T("sandbox.overrides.disabled"), true));
  } else {
    const int current = SandboxOverrideIndex(s);
    std::vector<std::string> rows{""};
    for (int i = 0; i < 2; ++i) {
      std::string row = SbOptionRow(SbOverrideText(i), i == overrides_cursor_, theme);
      if (i == current) row += "  " + theme.text_muted.Render(i18n::T("sandbox.mode.current"));
      rows.push_back(std::move(row));
    }
    const int excluded = s->excluded_commands ? static_cast<int>(s->excluded_commands->size()) : 0;
    // Cursor position 2 comes right after the two override choices. This row shows the number of
    // excluded commands and never gets the "current" tag.
    rows.push_back(SbOptionRow(i18n::T("sandbox.exclude.menu_label", excluded),
                               overrides_cursor_ == 2, theme));
    AddStatusLines(rows, theme);
    // One blank row, two choices and the exclude row make 4, or 6 with the status rows.
    blocks.push_back(SbOptionsBlock(std::move(rows), status_msg_.empty() ? 4 : 6));
  }
  blocks.push_back(panel::NewSectionFooterBlock(i18n::T("sandbox.detail_footer")));
  return blocks;
}

std::vector<panel::PanelBlock> SandboxPanel::SpecConfig() {
  panel::PanelBlock body;
  body.kind = "body";
  // Asks for no rows of its own; the size comes from the minimum of 4 and the flex share, and rows
  // that do not fit are scrolled.
  body.desired_height = 0;
  body.min_height = 4;
  body.flex = 1;
  body.essential = true;
  body.overflow = "scroll";
  // The rows are a snapshot taken when the spec is built, but the scroll position is read from the
  // panel at each draw. The captured pointer means the panel has to outlive the block.
  body.render = [this, rows = SbConfigRows(Effective())](const panel::BlockRenderContext& ctx) {
    const panel::PanelTheme& theme = *ctx.theme;
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (const auto& [kind, text] : rows) {
      if (kind == 0) {
        lines.emplace_back();
      } else {
        lines.push_back("    " +
                        (kind == 1 ? theme.panel_accent : theme.text_muted).Render(text));
      }
    }
    // Has to run before the hints, which read the offset, viewport and total as they stand for
    // this height.
    ScrollState::Window w = config_scroll_.Slice(lines, ctx.height);
    if (w.lines.empty()) return std::vector<std::string>{};
    if (w.hint_rows > 0) {
      auto [above, below] =
          ScrollHints(config_scroll_.offset, config_scroll_.viewport, config_scroll_.total);
      // There is one hint line at most. With rows hidden on both sides the one for below wins; the
      // one for above shows only when nothing is left below.
      if (!below.empty()) {
        w.lines.push_back("    " + below);
      } else if (!above.empty()) {
        w.lines.push_back("    " + above);
      }
    }
    return w.lines;
  };
  return {panel::NewSectionHeaderBlock(i18n::T("sandbox.config.header")), std::move(body),
          panel::NewSectionFooterBlock(i18n::T("sandbox.config.footer"))};
}

std::vector<panel::PanelBlock> SandboxPanel::SpecDependencies() const {
  // The copy goes into the render function, so drawing does not reach back into the panel.
  const SandboxDeps deps = deps_;
  // Room for the fullest case: a blank row, platform, status, another blank and the tools header
  // make 5, each warning takes one row, and each error takes two because a hint may follow it. One
  // warning and two errors give 1 + 4 + 5 = 10.
  const int height = static_cast<int>(deps.warnings.size() + 2 * deps.errors.size()) + 5;
  auto lines = [deps](const panel::BlockRenderContext& ctx) {
    const panel::PanelTheme& theme = *ctx.theme;
    std::vector<std::string> out;
    out.push_back(i18n::T("sandbox.deps.platform", kSandboxPanelPlatform, platform::os::kArchName));
    out.push_back(deps.Issues() > 0 ? i18n::T("sandbox.deps.status_warn", deps.Issues())
                                    : i18n::T("sandbox.deps.status_ok"));
    if (deps.Issues() > 0) {
      out.emplace_back();
      out.push_back(i18n::T("sandbox.deps.tools_header"));
      for (const std::string& e : deps.errors) {
        out.push_back(i18n::T("sandbox.deps.tool_warn", SbShown(e)));
        // The hint is looked up by the raw error text; only the text that is drawn is sanitized.
        if (const std::string hint = SandboxDependencyFixHint(e); !hint.empty()) {
          out.push_back("      " + theme.text_muted.Render(hint));
        }
      }
      for (const std::string& w : deps.warnings) {
        out.push_back(i18n::T("sandbox.deps.tool_warn", SbShown(w)));
      }
    }
    // The leading blank row is added after the indenting, so it stays an empty string.
    std::vector<std::string> body{""};
    for (std::string& l : panel::IndentBodyLines(std::move(out))) body.push_back(std::move(l));
    return body;
  };
  return {panel::NewSectionHeaderBlock(i18n::T("sandbox.deps.header")),
          panel::NewDynamicBodyBlock(height, std::move(lines)),
          panel::NewSectionFooterBlock(i18n::T("sandbox.detail_footer"))};
}

std::vector<panel::PanelBlock> SandboxPanel::SpecExclude(const panel::PanelTheme& theme,
                                                         int width) const {
  const std::vector<std::string> list = ExcludedCommands();
  // No focused component means that the list has the focus. Otherwise no row carries the marker,
  // although exclude_cursor_ keeps its place.
  const bool list_focused = FocusedComponent() == nullptr;
  std::vector<std::string> rows{""};
  if (list.empty()) {
    rows.push_back("  " + theme.text_muted.Render(i18n::T("sandbox.exclude.empty")));
  } else {
    for (size_t i = 0; i < list.size(); ++i) {
      rows.push_back(SbOptionRow(SbShown(list[i]),
                                 list_focused && static_cast<int>(i) == exclude_cursor_, theme));
    }
  }
  // A blank row and the notice make 2; otherwise it is the blank row and one per command, so three
  // commands give 4.
  const int height = list.empty() ? 2 : static_cast<int>(list.size()) + 1;
  std::vector<panel::PanelBlock> blocks{
      panel::NewSectionHeaderBlock(i18n::T("sandbox.exclude.header")),
      SbOptionsBlock(std::move(rows), height),
      panel::NewInputBlock(exclude_input_, width)};
  // The message gets its own block below the input instead of going through AddStatusLines, so the
  // list height above does not count it.
  if (!status_msg_.empty()) {
    blocks.push_back(panel::NewMetadataBlock({"", "  " + SbShown(status_msg_)}, true));
  }
  blocks.push_back(panel::NewSectionFooterBlock(i18n::T("sandbox.exclude.detail_footer")));
  return blocks;
}

}  // namespace zedod::cli::tui::core
