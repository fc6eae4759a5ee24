/*
 * Shows a scrolling list of sessions and reports the one picked. Update moves choice_ and
 * KeepVisible shifts scroll_off_ after it, so the highlighted row stays inside the window of
 * max_visible_ entries that BodyLines draws. Row text passes through SessionEntryText and
 * SessionEntryLabel, which reduce a raw message to one line with its age. Spec puts the blocks
 * together and cuts their lines to the width as the last step.
 */
#include "cli/tui/panels/resume_panel.h"

#include <algorithm>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/channel.h"
#include "cli/tui/core/history.h"
#include "cli/tui/core/info_host.h"
#include "cli/tui/core/scroll.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/text.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

std::string SessionEntryText(std::string_view raw) {
  std::string text;
  if (raw.starts_with("<command>")) {
    text = ExtractTagContent(raw, "command");
  } else if (raw.starts_with("<channel ")) {
    text = FormatChannelDisplay(raw);
  } else {
    text = std::string(raw);
  }
  // Line breaks become spaces before Sanitize runs, so "a\nb" reads "a b" and the entry stays on
  // one row.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return termui::Sanitize(text);
}

std::string SessionEntryLabel(std::string_view text, std::string_view age, int width) {
  const std::string suffix = "  (" + std::string(age) + ")";
  // Leaves 4 columns for the row's left margin. With the age "5m" the suffix takes 6 columns:
  // width 40 leaves 30 for the text, width 80 gives 70 and is capped at 60. Width 12 gives 2 and
  // is raised to 10, so the label can exceed a narrow panel and relies on CutSpecLinesToWidth.
  const int room = std::clamp(width - termui::StringWidth(suffix) - 4, 10, 60);
  return termui::Truncate(text, room, "...") + suffix;
}

void CutSpecLinesToWidth(panel::PanelSpec& spec) {
  for (panel::PanelBlock& b : spec.blocks) {
    if (!b.render) continue;
    // The old renderer is moved into the new one before the assignment, so the wrapper owns it.
    // The width is read at each draw, not when the spec is built.
    b.render = [render = std::move(b.render)](const panel::BlockRenderContext& ctx) {
      std::vector<std::string> lines = render(ctx);
      const int w = std::max(1, ctx.width);
      for (std::string& l : lines) l = panel::CutToWidth(l, w);
      return lines;
    };
  }
}

ResumePanel::ResumePanel(ResumePanelSpec spec, const base::Clock* clock)
    : sessions_(std::move(spec.sessions)),
      choice_(spec.choice),
      scroll_off_(spec.scroll_off),
      max_visible_(std::max(1, spec.max_visible)),
      on_resume_(std::move(spec.on_resume)),
      dismiss_(std::move(spec.dismiss)),
      on_cancel_(std::move(spec.on_cancel)),
      clock_(clock != nullptr ? clock : &base::SystemClock()) {
  const int n = static_cast<int>(sessions_.size());
  // The inner max keeps the upper bound at 0 for an empty list, as std::clamp requires bounds in
  // order. With 5 sessions a choice of 9 becomes 4.
  choice_ = std::clamp(choice_, 0, std::max(0, n - 1));
  scroll_off_ = std::clamp(scroll_off_, 0, std::max(0, n - 1));
  KeepVisible();
}

// Scrolls by the least amount that shows the choice: with 5 visible entries, offset 0 and choice
// 7, the offset becomes 7 - 5 + 1 = 3, showing entries 3 to 7.
void ResumePanel::KeepVisible() {
  if (choice_ < scroll_off_) {
    scroll_off_ = choice_;
  } else if (choice_ >= scroll_off_ + max_visible_) {
    scroll_off_ = choice_ - max_visible_ + 1;
  }
}

termui::Cmd ResumePanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste || sessions_.empty()) return nullptr;
  const std::string name = key->String();
  const int n = static_cast<int>(sessions_.size());
  if (name == "down" || name == "tab") {
    if (choice_ < n - 1) ++choice_;
    KeepVisible();
  } else if (name == "up" || name == "shift+tab") {
    if (choice_ > 0) --choice_;
    KeepVisible();
  } else if (name == "enter") {
    // The callbacks may end the panel: keep what they need first.
    const localenv::SessionSummary chosen = sessions_[static_cast<size_t>(choice_)];
    auto on_resume = on_resume_;
    // The panel is dismissed before the session is resumed, so whatever on_resume opens comes
    // after this panel has been told to close.
    if (dismiss_) dismiss_();
    return on_resume ? on_resume(chosen) : nullptr;
  } else if (name == "esc") {
    // When set, on_cancel_ replaces dismiss_ here, so closing the panel is then up to that
    // callback.
    if (on_cancel_) return on_cancel_();
    if (dismiss_) dismiss_();
  }
  return nullptr;
}

std::string ResumePanel::Label(int i, int width) const {
  const localenv::SessionSummary& s = sessions_[static_cast<size_t>(i)];
  std::string text = SessionEntryText(s.title.empty() ? s.last_user : s.title);
  // Tested after the conversion, because a non-empty raw message can still end up as empty text.
  if (text.empty()) text = "(untitled)";
  return SessionEntryLabel(text, RelativeAge(s.mod_time, clock_->Now()), width);
}

// Returns 2 * max_visible_ + 3 lines: a blank, the upper hint, two per entry and the lower hint.
// With 5 visible entries that is 13, and a shorter list is padded to it so the footer does not
// move while scrolling.
std::vector<std::string> ResumePanel::BodyLines(int width, const panel::PanelTheme& theme) const {
  const int n = static_cast<int>(sessions_.size());
  const auto [above, below] = ScrollHints(scroll_off_, max_visible_, n);
  std::vector<std::string> out{"", above};
  const int last = std::min(n, scroll_off_ + max_visible_);
  for (int i = scroll_off_; i < last; ++i) {
    const std::string label = Label(i, width);
    if (i == choice_) {
      out.push_back("  " + theme.options.selected.Render(theme.options.marker) + " " +
                    theme.options.selected.Render(label));
    } else {
      out.push_back("    " + label);
    }
    out.emplace_back();
  }
  if (!below.empty()) out.push_back(below);
  while (static_cast<int>(out.size()) < 2 * max_visible_ + 3) out.emplace_back();
  return out;
}

panel::PanelSpec ResumePanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  spec.blocks.push_back(panel::NewHeaderBlock({i18n::T("resume.header") + ":"}));
  // The height must match the padding in BodyLines. The renderer captures this, so the spec must
  // not be drawn after the panel is gone.
  panel::PanelBlock body = panel::NewDynamicBodyBlock(
      2 * max_visible_ + 3,
      [this](const panel::BlockRenderContext& ctx) { return BodyLines(ctx.width, *ctx.theme); });
  body.essential = true;
  spec.blocks.push_back(std::move(body));
  spec.blocks.push_back(panel::NewFooterBlock(panel::PanelTextLines(i18n::T("resume.footer"))));
  // Wraps only the blocks already in the spec, so it has to come after the last push_back.
  CutSpecLinesToWidth(spec);
  return spec;
}

}  // namespace zedod::cli::tui::core
