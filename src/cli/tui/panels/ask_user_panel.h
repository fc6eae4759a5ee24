// AskUserPanel: the model's questions (the AskUserQuestion tool), answered
// one after another. Each question shows its options and a free-text
// "Other" row with a text input of its own (pasted text folded, clipboard
// images attached with Ctrl+V); a multiple-choice question adds a
// "Next"/"Submit" row. ←/→ move between questions, Esc skips them all.
//
// Rows of a question with k options: 0..k-1 the options, k the Other row,
// k+1 (multiple choice only) the action row. Moving onto the Other row opens
// its input for typing ("Other mode"); Tab, Shift+Tab, Esc or ↑ on its first
// line leave it.
//
// Opened by the UI model on AskUserMsg (prompts.cpp); `on_response` hands
// the answer to the waiting tool call. The panel calls `dismiss` and then
// `on_response`, exactly once.
//
// THREAD-SAFETY: UI thread only; the callbacks run there too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/tui/panel/focus_ring.h"
#include "cli/tui/panel/panel.h"
#include "cli/tui/panels/panel_input.h"
#include "platform/termui/keys.h"
#include "platform/termui/msg.h"
#include "tool/coretool/ask_user_question_tool.h"

namespace zedod::cli::tui::core {

class AskUserPanel final : public panel::Panel,
                           public panel::PanelBase,
                           public panel::HeldAnswersPanel {
 public:
  using ResponseFunc = std::function<void(tool::coretool::AskUserResponse)>;

  AskUserPanel(std::vector<tool::coretool::AskUserQuestion> questions, ResponseFunc on_response,
               std::function<void()> dismiss);

  termui::Cmd Update(const termui::Msg& msg) override;
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  // Held answers take no key and show no highlight.
  void SetAnswersHeld(bool held) override { answers_held_ = held; }
  bool AnswersHeld() const override { return answers_held_; }

  // For tests and the benches.
  int Index() const { return idx_; }
  int Choice() const;
  bool OtherMode() const { return other_mode_; }
  PanelInput* CurrentInput() const;
  std::vector<std::string> HeaderLines() const;
  std::vector<std::string> BodyLines(int width);
  std::vector<std::string> FooterLines() const;

 private:
  struct QuestionState {
    int choice = 0;
    std::map<int, bool> selected;
    std::string answer;
    std::string notes;
    std::shared_ptr<PanelInput> other;
  };

  const std::vector<tool::coretool::AskUserOption>* CurrentOptions() const;
  bool IsLastQuestion() const;
  bool Multi() const;
  bool OtherChecked() const;
  bool InImageSelect() const;
  int MultiSelectedCount() const;
  std::string MultiActionLabel(int count) const;

  void EnterOtherMode();
  void LeaveOtherMode();
  // Step 4 of the keys: (command, consumed).
  std::pair<termui::Cmd, bool> OtherModeKey(const termui::KeyMsg& key);
  termui::Cmd OptionKey(const termui::KeyMsg& key);
  void SelectSingle();
  void CommitOtherInput();
  void ToggleOrSubmitMulti(int c);
  void ConfirmMulti();
  void Advance();
  void Submit();
  void Skip();
  void Finish(tool::coretool::AskUserResponse response);

  std::vector<tool::coretool::AskUserQuestion> questions_;
  std::vector<QuestionState> states_;
  int idx_ = 0;
  bool other_mode_ = false;
  bool done_ = false;
  bool answers_held_ = false;
  int body_top_ = 0;      // the first body line shown when the body is taller than its rows
  int cursor_first_ = 0;  // the lines of the row under the cursor in the last BodyLines
  int cursor_last_ = 0;
  ResponseFunc on_response_;
  std::function<void()> dismiss_;
};

}  // namespace zedod::cli::tui::core
