/*
 * Turns key presses into a single approval result and draws the question around them. Update hands
 * a key to NotesKey or PanelKey depending on where the focus is; both move choice_ and then call
 * SyncFocusToChoice, which keeps the notes input focused only on the row it belongs to. Each way
 * of answering ends in Answer, which sets done_ and runs the callbacks. Spec rebuilds its blocks
 * from choice_, the focus and answers_held_ on each call, so a change of state needs no separate
 * redraw step here.
 */
#include "cli/tui/panels/plan_panel.h"

#include <algorithm>
#include <utility>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/images.h"
#include "cli/tui/panel/blocks.h"
#include "cli/tui/panel/text.h"
#include "cli/tui/requests/permission_display.h"
#include "platform/termui/color.h"
#include "platform/termui/keys.h"
#include "platform/termui/text.h"

namespace zedod::cli::tui::core {

namespace {

using tool::coretool::PlanApprovalResult;
using K = termui::KeyType;

// Cuts with an empty tail, so no ellipsis is added, and counts a width below 1 as 1.
std::vector<std::string> PlanFitLines(std::vector<std::string> lines, int width) {
  for (std::string& l : lines) l = termui::Truncate(l, std::max(1, width), "");
  return lines;
}

}  // namespace

PlanApprovalPanel::PlanApprovalPanel(std::string plan_file, ApprovalFunc on_approval,
                                     std::function<termui::Cmd()> on_edit,
                                     std::function<void()> dismiss)
    : plan_file_(std::move(plan_file)),
      on_approval_(std::move(on_approval)),
      on_edit_(std::move(on_edit)),
      dismiss_(std::move(dismiss)) {
  if (plan_file_.empty()) {
    // "No" carries the same value as "Continue editing", so code that wants the notes must test
    // plan_file_ as well, as ContinueHighlighted and PanelKey do.
    options_ = {{"plan.yes", tool::coretool::kPlanApproveExecute},
                {"plan.no", tool::coretool::kPlanKeepEditing}};
  } else {
    options_ = {{"plan.execute", tool::coretool::kPlanApproveExecute},
                {"plan.clear_execute", tool::coretool::kPlanApproveClear},
                {"plan.continue_editing", tool::coretool::kPlanKeepEditing}};
  }
  // The "plan" palette's accent and muted colours.
  notes_ = std::make_shared<PanelInput>(PanelInputOptions{
      .id = "plan.notes",
      .placeholder = i18n::T("plan.notes_placeholder"),
      .focused_color = termui::Color::Adaptive("#2563EB", "#60A5FA"),
      .blurred_color = termui::Color::Adaptive("#64748B", "#94A3B8"),
  });
  // Without a plan file the input still exists, because Update and Spec use notes_ without a null
  // check, but it is not registered for the focus.
  if (!plan_file_.empty()) RegisterFocusable(notes_);
}

bool PlanApprovalPanel::ContinueHighlighted() const {
  return !plan_file_.empty() &&
         options_[static_cast<size_t>(choice_)].choice == tool::coretool::kPlanKeepEditing;
}

// Must follow every change of choice_. It also matters when the choice stays put: after Esc in the
// notes choice_ is still 2, Tab gives min(2, 3) = 2, and this call puts the focus back in the
// input.
void PlanApprovalPanel::SyncFocusToChoice() {
  if (ContinueHighlighted()) {
    if (!notes_->Focused()) FocusOn(notes_->ID());
  } else if (FocusedComponent() != nullptr) {
    FocusPanelSelf();
  }
}

termui::Cmd PlanApprovalPanel::Update(const termui::Msg& msg) {
  if (done_ || answers_held_) return nullptr;
  // Tested before the focus, so an image reaches the notes even while another answer is
  // highlighted.
  if (msg.Is<ClipboardImageMsg>()) return notes_->Update(msg);
  const auto* key = msg.As<termui::KeyMsg>();
  if (NotesFocused()) {
    if (key == nullptr) return notes_->Update(msg);
    return NotesKey(*key);
  }
  if (key == nullptr) return nullptr;
  return PanelKey(*key);
}

termui::Cmd PlanApprovalPanel::NotesKey(const termui::KeyMsg& key) {
  // A paste is text whatever its key type, so it must not reach the switch, where it could submit
  // or move the choice.
  if (key.paste) return notes_->Update(termui::Msg(key));
  switch (key.type) {
    case K::kTab:
    case K::kShiftTab:
      return nullptr;
    case K::kEnter: {
      // Read before Update, since this Enter may itself end the image selection; read afterwards,
      // the same key would also submit.
      const bool selecting = notes_->IsInImageSelect();
      termui::Cmd cmd = notes_->Update(termui::Msg(key));
      if (selecting) return cmd;
      SubmitContinueEditing();
      return nullptr;
    }
    case K::kEsc:
      if (notes_->IsInImageSelect()) return notes_->Update(termui::Msg(key));
      FocusPanelSelf();
      return nullptr;
    case K::kUp:
      // Up leaves the notes only from the top row with no images pending. With images the key
      // belongs to the input, which uses it to reach the image selection.
      if (!notes_->IsInImageSelect() && !notes_->HasPendingImages() && notes_->CursorAtTopRow()) {
        choice_ = std::max(0, choice_ - 1);
        SyncFocusToChoice();
        return nullptr;
      }
      return notes_->Update(termui::Msg(key));
    default:
      return notes_->Update(termui::Msg(key));
  }
}

termui::Cmd PlanApprovalPanel::PanelKey(const termui::KeyMsg& key) {
  const int n = static_cast<int>(options_.size());
  switch (key.type) {
    case K::kDown:
    case K::kTab:
      choice_ = std::min(n - 1, choice_ + 1);
      SyncFocusToChoice();
      return nullptr;
    case K::kUp:
    case K::kShiftTab:
      choice_ = std::max(0, choice_ - 1);
      SyncFocusToChoice();
      return nullptr;
    case K::kEnter: {
      const int value = options_[static_cast<size_t>(choice_)].choice;
      // Only the plan file variant collects notes; "No" has the same value but goes out with the
      // choice alone.
      if (value == tool::coretool::kPlanKeepEditing && !plan_file_.empty()) {
        SubmitContinueEditing();
      } else {
        Answer(PlanApprovalResult{.choice = value});
      }
      return nullptr;
    }
    case K::kEsc:
    case K::kCtrlC:
      Answer(PlanApprovalResult{.choice = tool::coretool::kPlanReject});
      return nullptr;
    case K::kRunes:
      if (!key.paste && !key.alt && key.Text() == "e" && !plan_file_.empty() && on_edit_) {
        return on_edit_();
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// Reached from Enter in the notes and from Enter on the highlighted answer after Esc, so notes
// typed earlier are sent either way. Placeholders of long pastes are replaced by their full text.
void PlanApprovalPanel::SubmitContinueEditing() {
  PlanApprovalResult result;
  result.choice = tool::coretool::kPlanKeepEditing;
  result.user_notes = notes_->ValueWithExpandedPastes();
  result.user_images = PendingImagesToBlocks(notes_->DrainImages());
  Answer(std::move(result));
}

void PlanApprovalPanel::Answer(PlanApprovalResult result) {
  if (done_) return;
  // Set before any callback runs, so a callback that comes back into the panel cannot answer
  // twice.
  done_ = true;
  FocusPanelSelf();
  // The callbacks may drop the last reference to the panel.
  ApprovalFunc approve = on_approval_;
  std::function<void()> dismiss = dismiss_;
  // From here on only locals and the by-value result are used, as the panel may be gone once
  // dismiss returns.
  if (dismiss) dismiss();
  if (approve) approve(std::move(result));
}

panel::PanelSpec PlanApprovalPanel::Spec(const panel::PanelContext& ctx) {
  const int w = std::max(1, ctx.width);
  std::vector<std::string> header;
  if (plan_file_.empty()) {
    header = panel::PanelTextLines(i18n::T("plan.header_exit"));
  } else {
    header = panel::PanelTextLines(i18n::T("plan.header_file", DisplayLine(plan_file_)));
    for (std::string& l : panel::PanelTextLines(i18n::T("plan.subheader"))) {
      header.push_back(std::move(l));
    }
  }
  std::vector<panel::PanelBlock> blocks;
  blocks.push_back(panel::NewHeaderBlock(PlanFitLines(std::move(header), w)));
  std::vector<panel::PanelOption> labels;
  // The list draws "  › " before each label.
  for (const PlanOption& o : options_) {
    // The 4 columns are that prefix: width 80 leaves 76 for the label, and width 3 gives max(1,
    // -1) = 1.
    labels.push_back({.label = termui::Truncate(i18n::T(o.label_key), std::max(1, w - 4), "")});
  }
  const panel::PanelTheme theme = panel::DefaultPanelTheme("plan");
  blocks.push_back(
      panel::NewOptionListBlock(std::move(labels), answers_held_ ? -1 : choice_, theme.options));
  // Depends on the highlight and not on the focus, so the notes stay visible after Esc has moved
  // the focus back to the answers.
  if (ContinueHighlighted()) {
    blocks.push_back(panel::NewBodyBlock(
        PlanFitLines(panel::PanelTextLines(i18n::T("plan.notes_label")), w), false));
    blocks.push_back(panel::NewInputBlock(notes_, w));
  }
  // The image selection is tested first because the notes normally have the focus then too, and
  // the editing footer would hide its keys.
  const char* footer = notes_->IsInImageSelect() ? "plan.footer_imgselect"
                       : NotesFocused()          ? "plan.footer_editing"
                       : !plan_file_.empty()     ? "plan.footer_file"
                                                 : "plan.footer";
  blocks.push_back(panel::NewFooterBlock(PlanFitLines(panel::PanelTextLines(i18n::T(footer)), w)));
  return panel::NewPanelSpec("plan", std::move(blocks));
}

}  // namespace zedod::cli::tui::core
