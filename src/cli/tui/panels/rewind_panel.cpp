/*
 * Shows a scrolling list of checkpoints and turns the keys into a choice of checkpoint and action.
 * Index `snapshots_.size()` stands for the "current" entry, which has no snapshot behind it, so
 * code that indexes `snapshots_` has to rule it out first. Update changes the choice, the action
 * and the scroll offset; Spec then builds the blocks from that state, using BodyLines for the
 * entries and ActionLines for the line below them. The body block calls back into the panel when
 * it is rendered, so the panel must outlive the spec.
 */
#include "cli/tui/panels/rewind_panel.h"

#include <algorithm>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/core/info_host.h"
#include "cli/tui/core/scroll.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panels/resume_panel.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

namespace rewind_panel_detail {

// kBoth leaves the switch to share the final return, which also gives a value outside the three a
// label.
std::string ActionLabel(RewindAction a) {
  switch (a) {
    case RewindAction::kCodeOnly:
      return i18n::T("rewind.action_code");
    case RewindAction::kConversationOnly:
      return i18n::T("rewind.action_conv");
    case RewindAction::kBoth:
      break;
  }
  return i18n::T("rewind.action_both");
}

}  // namespace rewind_panel_detail

RewindPanel::RewindPanel(RewindPanelSpec spec, const base::Clock* clock)
    : snapshots_(std::move(spec.snapshots)),
      changes_(std::move(spec.changes)),
      choice_(spec.choice),
      action_(spec.action),
      scroll_off_(spec.scroll_off),
      max_visible_(std::max(1, spec.max_visible)),
      on_rewind_(std::move(spec.on_rewind)),
      on_current_(std::move(spec.on_current)),
      dismiss_(std::move(spec.dismiss)),
      clock_(clock != nullptr ? clock : &base::SystemClock()) {
  // The upper bound is n, not n - 1, because "current" is a valid choice. Clamping alone does not
  // bring the choice into the window: with choice 10, offset 0 and four rows, KeepVisible moves
  // the offset to 7.
  const int n = static_cast<int>(snapshots_.size());
  choice_ = std::clamp(choice_, 0, n);
  scroll_off_ = std::clamp(scroll_off_, 0, n);
  KeepVisible();
}

// Moves the window as little as possible, so the highlight ends on its first or last row when it
// had left it: choice 5 with offset 0 and three rows gives offset 3.
void RewindPanel::KeepVisible() {
  if (choice_ < scroll_off_) {
    scroll_off_ = choice_;
  } else if (choice_ >= scroll_off_ + max_visible_) {
    scroll_off_ = choice_ - max_visible_ + 1;
  }
}

termui::Cmd RewindPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  // A pasted Enter or Tab must not act as a key press.
  if (key == nullptr || key->paste) return nullptr;
  const std::string name = key->String();
  const int n = static_cast<int>(snapshots_.size());
  if (name == "down" || name == "tab") {
    if (choice_ < n) ++choice_;
    KeepVisible();
  } else if (name == "up" || name == "shift+tab") {
    if (choice_ > 0) --choice_;
    KeepVisible();
  } else if (name == "left") {
    // Left and right step through the enum's numeric values, so this depends on kBoth being the
    // lowest, kConversationOnly the highest and kCodeOnly between them. The ends do not wrap.
    if (action_ != RewindAction::kBoth) action_ = RewindAction(static_cast<int>(action_) - 1);
  } else if (name == "right") {
    if (action_ != RewindAction::kConversationOnly) {
      action_ = RewindAction(static_cast<int>(action_) + 1);
    }
  } else if (name == "enter") {
    // The callbacks may end the panel: keep what they need first.
    auto on_rewind = on_rewind_;
    auto on_current = on_current_;
    const bool current = OnCurrent();
    // Copied, not referenced, since dismissing may destroy the panel and `snapshots_` with it.
    // "Current" takes an empty snapshot because its index is one past the end.
    const checkpoint::Snapshot chosen = current ? checkpoint::Snapshot{} : snapshots_[choice_];
    const RewindAction action = action_;
    if (dismiss_) dismiss_();
    if (current) {
      // The command this callback returns is dropped; Enter on "current" yields none.
      if (on_current) (void)on_current();
      return nullptr;
    }
    return on_rewind ? on_rewind(chosen, action) : nullptr;
  } else if (name == "esc") {
    if (dismiss_) dismiss_();
  }
  return nullptr;
}

std::vector<std::string> RewindPanel::Label(int i, int width) const {
  if (i == static_cast<int>(snapshots_.size())) return {i18n::T("rewind.current")};
  const checkpoint::Snapshot& s = snapshots_[static_cast<size_t>(i)];
  std::string text = SessionEntryText(s.user_prompt);
  // A prompt that leaves no text is named by the first eight characters of its message id, or by
  // the whole id if it is shorter.
  if (text.empty()) text = SessionEntryText(std::string_view(s.message_id).substr(0, 8));
  std::vector<std::string> out{
      SessionEntryLabel(text, RelativeAge(s.timestamp, clock_->Now()), width)};
  // `changes_` runs parallel to `snapshots_` by index but may be shorter; entries beyond its end
  // get no second line.
  if (static_cast<size_t>(i) < changes_.size()) {
    out.push_back("    " + FormatTurnChanges(changes_[static_cast<size_t>(i)]));
  }
  return out;
}

std::vector<std::string> RewindPanel::BodyLines(int width, const panel::PanelTheme& theme) const {
  const int total = static_cast<int>(snapshots_.size()) + 1;
  const auto [above, below] = ScrollHints(scroll_off_, max_visible_, total);
  // The upper hint's line is added even when empty, so the first entry stays at index 2, which the
  // focus line in Spec counts on.
  std::vector<std::string> out{"", above};
  const int last = std::min(total, scroll_off_ + max_visible_);
  for (int i = scroll_off_; i < last; ++i) {
    std::vector<std::string> label = Label(i, width);
    if (i == choice_) {
      out.push_back("  " + theme.options.selected.Render(theme.options.marker) + " " +
                    theme.options.selected.Render(label[0]));
    } else {
      out.push_back("    " + label[0]);
    }
    for (size_t k = 1; k < label.size(); ++k) out.push_back(std::move(label[k]));
    out.emplace_back();
  }
  // The padding below keeps the body's height steady while scrolling: up to three lines an entry
  // (label, summary, blank), plus two above and one hint. A window of two gives 9 lines.
  if (!below.empty()) out.push_back(below);
  while (static_cast<int>(out.size()) < 3 * max_visible_ + 3) out.emplace_back();
  return out;
}

std::vector<std::string> RewindPanel::ActionLines(const panel::PanelTheme& theme) const {
  const bool current = OnCurrent();
  const std::string label = current ? "" : rewind_panel_detail::ActionLabel(action_);
  std::vector<std::string> lines = panel::PanelTextLines(
      current ? i18n::T("rewind.action_return") : i18n::T("rewind.action_line", label));
  for (std::string& l : lines) {
    // Blank lines are passed over, so the highlighting is applied to lines with text alone.
    if (!base::TrimSpace(l).empty()) l = panel::HighlightDynamicValue(l, label, theme);
  }
  return lines;
}

panel::PanelSpec RewindPanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  spec.blocks.push_back(panel::NewHeaderBlock({i18n::T("rewind.header") + ":"}));
  // This height has to match the padding in BodyLines.
  panel::PanelBlock body = panel::NewDynamicBodyBlock(
      3 * max_visible_ + 3,
      [this](const panel::BlockRenderContext& ctx) { return BodyLines(ctx.width, *ctx.theme); });
  body.essential = true;
  // Short of rows, the highlighted entry stays in view: after the blank line
  // and the hint above, each entry before it takes its lines and a blank.
  body.focus_line = 2;
  // With the window at entry 4, the highlight on 6 and summaries on both entries before it, the
  // focus line is 2 + 3 + 3 = 8.
  for (int i = scroll_off_; i < choice_; ++i) {
    body.focus_line += 2 + (static_cast<size_t>(i) < changes_.size() ? 1 : 0);
  }
  spec.blocks.push_back(std::move(body));
  std::vector<std::string> actions = ActionLines(spec.theme);
  spec.blocks.push_back(panel::NewRawBodyBlock(std::move(actions), true));
  spec.blocks.push_back(panel::NewFooterBlock(panel::PanelTextLines(
      OnCurrent() ? i18n::T("rewind.footer_current") : i18n::T("rewind.footer_full"))));
  // Runs after the last block is added so that it covers them all, including the change summaries,
  // which Label does not cut.
  CutSpecLinesToWidth(spec);
  return spec;
}

}  // namespace zedod::cli::tui::core
