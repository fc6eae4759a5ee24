// BtwPanel: the side-question panel opened by /btw. It lists the side
// questions of the session (newest last, six lines at most, scrollable once
// there are more), shows a spinner while the answer is on its way, then the
// answer drawn as Markdown (scrolled with ↑↓) or the failure. Esc closes it
// (cancelling a pending question through the opener's dismiss callback);
// once answered, Enter and Space close it too, "f" closes it and returns the
// opener's fork command, "x" clears the session's side-question history down
// to the current question. Tab moves the arrows between the answer and a
// history too long to show whole.
//
// Built by the session panels (session_panels.h) from the opener's
// BtwPanelSpec; the UI model feeds it the result and the spinner's frames
// (SideQuestionPanel). THREAD-SAFETY: UI thread only; the callbacks run
// there.
#pragma once

#include <string>
#include <vector>

#include "cli/tui/core/service_host.h"
#include "cli/tui/core/session_host.h"
#include "cli/tui/panel/panel.h"

namespace zedod::cli::tui::core {

class BtwPanel final : public panel::Panel, public SideQuestionPanel {
 public:
  explicit BtwPanel(BtwPanelSpec spec);

  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  // SideQuestionPanel.
  const std::vector<std::string>& History() const override { return history_; }
  // The trimmed answer; an empty one shows "No response received." and
  // cannot be forked.
  void SetResponse(std::string answer) override;
  void SetError(std::string text) override;
  void SetFrame(int frame) override { frame_ = frame; }
  void SetMarkdownRenderer(platform::termui::MarkdownRenderer* r) override;

  bool IsLoading() const { return state_ == BtwPanelState::kLoading; }
  BtwPanelState State() const { return state_; }
  // The question being answered: the newest of the history.
  std::string Question() const { return history_.empty() ? "" : history_.back(); }
  const std::string& Answer() const { return answer_; }
  int AnswerScrollOffset() const { return answer_scroll_; }
  int HistoryScrollOffset() const { return history_scroll_; }
  bool HistoryFocused() const { return history_focus_; }

  // The blocks' lines for a block of `width` × `height` (clamping the
  // scroll offsets, as drawing does).
  std::vector<std::string> HistoryLines(int width, int height, const panel::PanelTheme& theme);
  std::vector<std::string> AnswerBlockLines(int width, int height, const panel::PanelTheme& theme);
  std::string FooterText() const;

 private:
  // The answer's or the failure's lines at wrapping width `w`, kept until
  // the width or the state changes.
  const std::vector<std::string>& ContentLines(int w, const panel::PanelTheme& theme);

  std::vector<std::string> history_;
  BtwPanelState state_ = BtwPanelState::kLoading;
  std::string answer_;
  std::string raw_answer_;
  std::string err_msg_;
  int answer_scroll_ = 0;
  int history_scroll_ = 0;
  bool answer_overflow_ = false;
  bool history_focus_ = false;
  int frame_ = 0;
  std::function<void()> dismiss_;
  std::function<void()> clear_;
  std::function<platform::termui::Cmd(std::string, std::string)> fork_;
  platform::termui::MarkdownRenderer* md_renderer_ = nullptr;

  int cached_width_ = -1;
  std::vector<std::string> cached_lines_;
};

}  // namespace zedod::cli::tui::core
