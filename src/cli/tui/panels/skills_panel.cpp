/*
 * Draws a list of skills or the body of one, and turns keys into changes of a state it shares with
 * its creator. Update and Spec both look at the state's detail flag, one to choose the key handler
 * and the other the view. Drawing feeds back into the keys: RenderBody stores the offset, viewport
 * and total it ended up with, and UpdateDetail moves down by those numbers, so a body has to be
 * drawn before it can scroll down.
 */
#include "cli/tui/panels/skills_panel.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/core/scroll.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/text.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

namespace termui = platform::termui;

// UpdateList, RenderList and Spec all count on this same window size.
constexpr int kSkillListRows = 10;
constexpr int kSkillBodyMinColumns = 20;
constexpr int kSkillDetailPageLines = 10;

// One line of a skill's body made safe to draw: tabs as spaces (a tab
// would move the cursor past what the frame measured), every other
// control visible.
std::string SkillBodyLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    // Always four spaces, whatever the column, so tab stops are not kept. This has to happen
    // before the sanitizing below, which makes the remaining controls visible.
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return termui::SanitizeLine(out);
}

}  // namespace

void SkillsPanelState::UpdateDetail(const termui::KeyMsg& key) {
  DetailScroll& s = detail_scroll;
  auto down = [&s] {
    // A viewport of 0 means nothing has been drawn yet, so there is no move. With 30 lines and 11
    // in view the last offset is 19, because 19 + 11 reaches the total.
    if (s.viewport > 0 && s.offset + s.viewport < s.total) ++s.offset;
  };
  auto up = [&s] {
    if (s.offset > 0) --s.offset;
  };
  switch (key.type) {
    case termui::KeyType::kEsc:
      detail = false;
      // The next skill opened starts at its top and waits for a draw to learn its size.
      s = DetailScroll{};
      return;
    case termui::KeyType::kDown:
      down();
      return;
    case termui::KeyType::kUp:
      up();
      return;
    case termui::KeyType::kPgDown:
      // Ten single steps, each with its own bound check, so a page near the end stops exactly on
      // the last full view.
      for (int i = 0; i < kSkillDetailPageLines; ++i) down();
      return;
    case termui::KeyType::kPgUp:
      for (int i = 0; i < kSkillDetailPageLines; ++i) up();
      return;
    default:
      return;
  }
}

int SkillDescriptionTokens(std::string_view description) {
  if (description.empty()) return 0;
  long long points = 0;
  for (unsigned char c : description) {
    if ((c & 0xC0) != 0x80) ++points;  // a lead byte, or an invalid one counted alone
  }
  // The cap comes before the cast, so the result fits an int. Three code points give 0, raised to
  // 1; nine give 2.
  return static_cast<int>(std::max(1LL, std::min<long long>(points / 4, 1 << 30)));
}

SkillsPanel::SkillsPanel(std::shared_ptr<SkillsPanelState> state) : state_(std::move(state)) {
  // Lets the other methods dereference state_ without a test.
  if (!state_) state_ = std::make_shared<SkillsPanelState>();
}

void SkillsPanel::UpdateList(const termui::KeyMsg& key) {
  SkillsPanelState& s = *state_;
  const int n = static_cast<int>(s.skills.size());
  switch (key.type) {
    case termui::KeyType::kDown:
    case termui::KeyType::kTab:
      if (s.selected < n - 1) {
        ++s.selected;
        // Moves the window just far enough to put the selection on its last row: selection 10 with
        // offset 0 gives 10 - 9 = 1.
        if (s.selected >= scroll_offset_ + kSkillListRows) {
          scroll_offset_ = s.selected - (kSkillListRows - 1);
        }
      }
      return;
    case termui::KeyType::kUp:
    case termui::KeyType::kShiftTab:
      if (s.selected > 0) {
        --s.selected;
        if (s.selected < scroll_offset_) scroll_offset_ = s.selected;
      }
      return;
    case termui::KeyType::kEnter:
      if (n == 0) return;
      s.detail = true;
      s.detail_scroll = DetailScroll{};
      return;
    case termui::KeyType::kEsc:
      if (s.dismiss) {
        // Called through a local copy, so the function object survives even if the call frees the
        // state that holds it.
        auto dismiss = s.dismiss;  // closing drops this panel
        dismiss();
      }
      return;
    default:
      return;
  }
}

termui::Cmd SkillsPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  // Pasted text is dropped, so it cannot move or close anything.
  if (key == nullptr || key->paste) return nullptr;
  if (state_->detail) {
    state_->UpdateDetail(*key);
  } else {
    UpdateList(*key);
  }
  return nullptr;
}

const std::vector<std::string>& SkillsPanel::BodyLines() {
  // The split is kept per selected index. The index has to be within the skills here; Spec tests
  // that before it calls.
  if (body_of_ != state_->selected) {
    body_of_ = state_->selected;
    body_lines_.clear();
    const std::string_view content =
        base::TrimSpace(state_->skills[static_cast<size_t>(body_of_)].content);
    size_t start = 0;
    // The "<=" lets empty content give one empty line. For "one\ntwo" start goes 0, 4, 8, and 8 is
    // past the size of 7, which ends the loop.
    while (start <= content.size()) {
      const size_t end = std::min(content.find('\n', start), content.size());
      body_lines_.push_back(SkillBodyLine(content.substr(start, end - start)));
      start = end + 1;
    }
  }
  return body_lines_;
}

std::vector<std::string> SkillsPanel::RenderList(const panel::BlockRenderContext& ctx) const {
  const SkillsPanelState& s = *state_;
  const panel::PanelTheme& theme = *ctx.theme;
  const termui::Style muted = panel::DefaultPanelTheme("selector").text_muted;
  std::vector<std::string> out;
  const int end = std::min(static_cast<int>(s.skills.size()), scroll_offset_ + kSkillListRows);
  for (int i = std::max(0, scroll_offset_); i < end; ++i) {
    const SkillDetail& sk = s.skills[static_cast<size_t>(i)];
    const bool selected = i == s.selected;
    const termui::Style& style = selected ? theme.options.selected : theme.options.normal;
    const std::string cursor = selected ? theme.options.marker : " ";
    const std::string row =
        "  " + style.Render(cursor) + " " + style.Bold(true).Render(termui::SanitizeLine(sk.name)) +
        muted.Render(i18n::T("skills.token_meta", SkillDescriptionTokens(sk.description)));
    // One screen row each: the window counts rows; a cut row says so.
    out.push_back(panel::CutToWidth(row, ctx.width));
  }
  return out;
}

std::vector<std::string> SkillsPanel::RenderBody(const panel::BlockRenderContext& ctx) {
  const std::vector<std::string>& lines = BodyLines();
  // The saved numbers are loaded into a ScrollState for slicing and written back afterwards, which
  // is how UpdateDetail learns the viewport.
  ScrollState scroll{.offset = state_->detail_scroll.offset,
                     .viewport = state_->detail_scroll.viewport,
                     .total = state_->detail_scroll.total};
  ScrollState::Window window = scroll.Slice(lines, ctx.height);
  state_->detail_scroll = DetailScroll{scroll.offset, scroll.viewport, scroll.total};
  std::vector<std::string> out;
  // Never below 20, so in a narrow panel these lines can be wider than the panel: width 30 cuts at
  // 26, width 10 still at 20.
  const int cut = std::max(kSkillBodyMinColumns, ctx.width - 4);
  for (const std::string& l : window.lines) out.push_back("  " + termui::Truncate(l, cut));
  if (window.hint_rows > 0 && !out.empty()) {
    std::string hint;
    if (scroll.offset == 0) {
      hint = i18n::T("skills.detail_scroll_down", scroll.total - scroll.viewport);
    } else if (scroll.offset + scroll.viewport >= scroll.total) {
      hint = i18n::T("skills.detail_scroll_up");
    } else {
      hint = i18n::T("skills.detail_scroll_both", scroll.offset + 1,
                     scroll.offset + scroll.viewport, scroll.total);
    }
    out.push_back(ctx.theme->text_muted.Render("  " + hint));
  }
  return out;
}

panel::PanelSpec SkillsPanel::Spec(const panel::PanelContext&) {
  const SkillsPanelState& s = *state_;
  const int n = static_cast<int>(s.skills.size());
  if (n == 0) {
    return panel::NewPanelSpec(
        "selector", {panel::NewBodyBlock(panel::PanelTextLines(i18n::T("skills.empty")), true)});
  }
  // A selection out of range falls through to the list even with the detail flag set.
  if (s.detail && s.selected >= 0 && s.selected < n) {
    const SkillDetail& sk = s.skills[static_cast<size_t>(s.selected)];
    std::string header = termui::SanitizeLine(sk.name);
    if (!sk.description.empty()) header += " — " + termui::SanitizeLine(sk.description);
    panel::PanelBlock body;
    body.kind = "body";
    body.desired_height = static_cast<int>(BodyLines().size());
    body.flex = 1;
    body.overflow = "scroll";
    // Holds a bare pointer to the panel, so the panel has to be alive whenever the block is drawn.
    body.render = [this](const panel::BlockRenderContext& ctx) { return RenderBody(ctx); };
    panel::PanelSpec spec = panel::NewPanelSpec(
        "selector",
        {panel::NewHeaderBlock({std::move(header)}), std::move(body),
         panel::NewFooterBlock(panel::PanelTextLines(i18n::T("skills.detail_footer")))});
    spec.policy.height_mode = panel::PanelSizeMode::kGolden;
    spec.policy.min_height = 8;
    return spec;
  }
  panel::PanelBlock list;
  list.kind = "options";
  // The rows left from the offset on, ten at most: 3 skills ask for 3 rows, and 25 skills at
  // offset 15 for 10.
  list.desired_height = std::min(kSkillListRows, std::max(0, n - scroll_offset_));
  list.essential = true;
  list.render = [this](const panel::BlockRenderContext& ctx) { return RenderList(ctx); };
  return panel::NewPanelSpec(
      "selector", {panel::NewHeaderBlock(panel::PanelTextLines(i18n::T("skills.list_header", n))),
                   std::move(list),
                   panel::NewFooterBlock(panel::PanelTextLines(i18n::T("skills.list_footer")))});
}

std::shared_ptr<panel::Panel> NewSkillsPanel(std::shared_ptr<SkillsPanelState> state) {
  return std::make_shared<SkillsPanel>(std::move(state));
}

}  // namespace zedod::cli::tui::core
