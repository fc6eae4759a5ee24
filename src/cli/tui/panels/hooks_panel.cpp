/*
 * Lists hooks under scope headings and lets the user switch the chosen one on or off. The rows are
 * read from the host once, at construction, while the disabled set is asked for again at each draw
 * and toggle. RenderList records the height it was given, and EnsureChoiceVisible uses it on the
 * next key press to move scroll_offset_. EntryLine and BuildRowRange both work out which line an
 * entry falls on, so a change to the layout of headings or gaps has to be made in both.
 */
#include "cli/tui/panels/hooks_panel.h"

#include <algorithm>
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/text.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

namespace termui = platform::termui;

// Limits the command text alone; the finished row is cut to the panel's width in RenderList.
constexpr int kHookTargetColumns = 40;

bool IsPluginHook(const HookRow& e) { return e.source == "plugin"; }

// Whether `a` and `b` go under one heading: the same scope, and the same
// plugin or none (a plugin's handlers are marked in their heading).
bool HookSameHeading(const HookRow& a, const HookRow& b) {
  return a.scope == b.scope && IsPluginHook(a) == IsPluginHook(b) &&
         (!IsPluginHook(a) || a.plugin_id == b.plugin_id);
}

}  // namespace

// Sanitizes after joining, so the scope and the plugin id are both covered.
std::string HookScopeLabel(const HookRow& entry) {
  std::string out = entry.scope;
  if (IsPluginHook(entry)) {
    out += entry.plugin_id.empty() ? i18n::T("hooks.scope_plugin")
                                   : i18n::T("hooks.scope_plugin_with_id", entry.plugin_id);
  }
  return termui::SanitizeLine(out);
}

// Without a host, or when the inventory cannot be had, entries_ stays empty and Spec shows the
// empty message. Headings compare neighbouring rows, so rows of one scope share a heading only if
// the host returns them side by side.
HooksPanel::HooksPanel(HooksPanelRequest req) : host_(req.host), dismiss_(std::move(req.dismiss)) {
  if (host_ != nullptr) {
    if (auto rows = host_->HookInventory()) entries_ = std::move(*rows);
  }
}

std::set<std::string> HooksPanel::Disabled() const {
  if (host_ == nullptr) return {};
  const std::vector<std::string> ids = host_->DisabledHookIDs();
  return {ids.begin(), ids.end()};
}

int HooksPanel::EntryLine(int i) const {
  int line = 0;
  for (int k = 0; k <= i && k < static_cast<int>(entries_.size()); ++k) {
    if (k == 0 ||
        !HookSameHeading(entries_[static_cast<size_t>(k)], entries_[static_cast<size_t>(k - 1)])) {
      line += k == 0 ? 1 : 2;  // the heading, and the empty line before it
    }
    if (k < i) ++line;
  }
  return line;
}

void HooksPanel::EnsureChoiceVisible() {
  // Without a drawn height there is no window to fit the choice into.
  if (viewport_h_ <= 0) return;
  const int line = EntryLine(choice_);
  if (line < scroll_offset_) {
    scroll_offset_ = line;
  } else if (line >= scroll_offset_ + viewport_h_) {
    scroll_offset_ = line - viewport_h_ + 1;
  }
}

// Asks the host for the current state and sends the opposite. Nothing is stored here, so the new
// state appears when the next draw reads the disabled set.
void HooksPanel::ToggleSelected() {
  if (choice_ < 0 || choice_ >= static_cast<int>(entries_.size()) || host_ == nullptr) return;
  const std::string& id = entries_[static_cast<size_t>(choice_)].id;
  host_->SetHookDisabled(id, !Disabled().contains(id));
}

termui::Cmd HooksPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste) return nullptr;
  // choice_ is passed for the helper to change; when it reports the key as handled, the window
  // follows the new choice.
  if (panel::MoveOptionSelection(*key, choice_, static_cast<int>(entries_.size()))) {
    EnsureChoiceVisible();
    return nullptr;
  }
  if (key->type == termui::KeyType::kSpace) {
    ToggleSelected();
  } else if (key->type == termui::KeyType::kEsc && dismiss_) {
    auto dismiss = dismiss_;  // closing drops this panel
    dismiss();
  }
  return nullptr;
}

std::vector<std::string> HooksPanel::BuildRowRange(const std::set<std::string>& disabled,
                                                   const panel::PanelTheme& theme, int first,
                                                   int end) const {
  std::vector<std::string> rows;
  const std::string marker = theme.options.selected.Render(theme.options.marker);
  const std::string blank = theme.options.normal.Render(" ");
  // Line by line, drawing only the lines from `first` up to `end`.
  int line = 0;
  auto want = [&] { return line >= first && line < end; };
  // `line` advances over skipped lines as well, so positions stay those of the whole list. In the
  // layout described at EntryLine, a range of 2 to 5 yields the second entry, the gap and the
  // second heading.
  for (size_t i = 0; i < entries_.size() && line < end; ++i) {
    const HookRow& e = entries_[i];
    if (i == 0 || !HookSameHeading(e, entries_[i - 1])) {
      if (i > 0) {
        if (want()) rows.emplace_back();
        ++line;
      }
      if (want()) rows.push_back("  " + theme.panel_accent.Render(HookScopeLabel(e)));
      ++line;
    }
    // Entries above the window are counted but not built, which saves their lookup, sanitizing and
    // styling.
    if (!want()) {
      ++line;
      continue;
    }
    ++line;
    const bool selected = static_cast<int>(i) == choice_;
    const std::string state = disabled.contains(e.id)
                                  ? theme.text_muted.Render(i18n::T("hooks.state_off"))
                                  : theme.status_success.Render(i18n::T("hooks.state_on"));
    // An empty matcher is shown as "*" and an empty type as "command", so no column is left blank.
    std::string desc = termui::SanitizeLine(e.event) + " " +
                       (e.matcher.empty() ? std::string("*") : termui::SanitizeLine(e.matcher)) +
                       " " + termui::SanitizeLine(e.type.empty() ? "command" : e.type) + " — " +
                       termui::Truncate(termui::SanitizeLine(e.command), kHookTargetColumns);
    rows.push_back("  " + (selected ? marker : blank) + " [" + state + "] " +
                   (selected ? theme.options.selected : theme.options.normal).Render(desc));
  }
  return rows;
}

std::vector<std::string> HooksPanel::RenderList(const panel::BlockRenderContext& ctx) {
  // Stored before the early returns, so key handling knows the latest height even when nothing is
  // drawn.
  viewport_h_ = std::max(0, ctx.height);
  if (entries_.empty()) {
    scroll_offset_ = 0;
    return {};
  }
  if (ctx.height <= 0) return {};
  const int total = EntryLine(static_cast<int>(entries_.size()) - 1) + 1;
  // A taller window can leave the old offset past the end: with 6 lines and 4 rows the largest
  // offset is 2.
  scroll_offset_ = std::clamp(scroll_offset_, 0, std::max(0, total - ctx.height));
  std::vector<std::string> out =
      BuildRowRange(Disabled(), *ctx.theme, scroll_offset_, scroll_offset_ + ctx.height);
  // One screen row each, or the window would count wrongly; a cut row says so.
  for (std::string& row : out) row = panel::CutToWidth(row, ctx.width);
  return out;
}

panel::PanelSpec HooksPanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  const int n = static_cast<int>(entries_.size());
  spec.blocks.push_back(panel::NewHeaderBlock({i18n::T("hooks.list_header", n)}));
  // The empty list gets a plain message and its own footer, without the scrolling block.
  if (n == 0) {
    spec.blocks.push_back(panel::NewBodyBlock(panel::PanelTextLines(i18n::T("hooks.empty")), true));
    spec.blocks.push_back(
        panel::NewFooterBlock(panel::PanelTextLines(i18n::T("hooks.empty_footer"))));
    return spec;
  }
  panel::PanelBlock list;
  list.kind = "options";
  list.min_height = 3;
  list.flex = 1;
  list.essential = true;
  // Captures `this`, so the panel must outlive the spec's use. Rows are built at render time, when
  // the height is known.
  list.render = [this](const panel::BlockRenderContext& ctx) { return RenderList(ctx); };
  spec.blocks.push_back(std::move(list));
  spec.blocks.push_back(panel::NewFooterBlock(panel::PanelTextLines(i18n::T("hooks.list_footer"))));
  return spec;
}

std::shared_ptr<panel::Panel> NewHooksPanel(HooksPanelRequest req) {
  return std::make_shared<HooksPanel>(std::move(req));
}

}  // namespace zedod::cli::tui::core
