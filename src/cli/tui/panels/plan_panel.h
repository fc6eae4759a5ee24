// PlanApprovalPanel: what to do with the plan the agent finished in plan
// mode ("Execute", "Clear context & execute", "Continue editing" with
// optional notes and pasted images), or, without a plan file, whether to
// leave plan mode ("Yes", "No"). "e" opens the plan file in the user's
// editor and leaves the panel open.
//
// The notes input takes the focus while "Continue editing" is highlighted;
// Esc gives the focus back to the answers, Enter in it sends the notes.
// Answers: 0 execute, 1 clear the context and execute, 2 continue editing
// ("No" too, without notes), 3 dismissed with Esc.
//
// Opened by the UI model on PlanApprovalMsg (prompts.cpp): `on_approval`
// answers the waiting plan tool, `on_edit` returns the command that runs the
// editor. The panel calls `dismiss` and then `on_approval`, once.
//
// THREAD-SAFETY: UI thread only; the callbacks run there too.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/tui/panel/focus_ring.h"
#include "cli/tui/panel/panel.h"
#include "cli/tui/panels/panel_input.h"
#include "platform/termui/msg.h"
#include "tool/coretool/plan_mode_tools.h"

namespace zedod::cli::tui::core {

// The editor opened on the plan file has ended (its error is ignored).
struct PlanEditorDoneMsg {};

class PlanApprovalPanel final : public panel::Panel,
                                public panel::PanelBase,
                                public panel::HeldAnswersPanel {
 public:
  using ApprovalFunc = std::function<void(tool::coretool::PlanApprovalResult)>;
  struct PlanOption {
    std::string label_key;
    int choice = 0;
  };

  PlanApprovalPanel(std::string plan_file, ApprovalFunc on_approval,
                    std::function<termui::Cmd()> on_edit, std::function<void()> dismiss);

  termui::Cmd Update(const termui::Msg& msg) override;
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  int Choice() const { return choice_; }
  const std::vector<PlanOption>& Options() const { return options_; }
  PanelInput& Notes() { return *notes_; }
  bool NotesFocused() const { return FocusedComponent() != nullptr; }
  // Held answers take no key and show no highlight.
  void SetAnswersHeld(bool held) override { answers_held_ = held; }
  bool AnswersHeld() const override { return answers_held_; }

 private:
  bool ContinueHighlighted() const;
  void SyncFocusToChoice();
  termui::Cmd NotesKey(const termui::KeyMsg& key);
  termui::Cmd PanelKey(const termui::KeyMsg& key);
  void SubmitContinueEditing();
  void Answer(tool::coretool::PlanApprovalResult result);

  std::string plan_file_;
  std::vector<PlanOption> options_;
  int choice_ = 0;
  bool done_ = false;
  bool answers_held_ = false;
  std::shared_ptr<PanelInput> notes_;
  ApprovalFunc on_approval_;
  std::function<termui::Cmd()> on_edit_;
  std::function<void()> dismiss_;
};

}  // namespace zedod::cli::tui::core
