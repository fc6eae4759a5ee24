// RewindPanel: the checkpoint picker of /rewind. It lists the checkpoints
// of the conversation, oldest first, each with its prompt, its age and what
// the turn did to the files, then a last "current" entry for the present
// state (highlighted at first). ←→ choose what a rewind restores: code and
// conversation, code only or conversation only. Enter closes the panel and
// hands the checkpoint and the action to the opener's rewind callback (on
// "current" nothing is rewound); Esc closes it.
//
// Built by the session panels (session_panels.h) from the opener's
// RewindPanelSpec, whose change summaries were computed once
// (turn_changes.h). THREAD-SAFETY: UI thread only; the callbacks run there.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/tui/core/session_host.h"
#include "cli/tui/panel/panel.h"

namespace zedod::cli::tui::core {

class RewindPanel final : public panel::Panel {
 public:
  // `spec.snapshots` must not be empty; `clock` (the system's when null)
  // dates the entries.
  explicit RewindPanel(RewindPanelSpec spec, const base::Clock* clock = nullptr);

  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;
  // The header, the window of entries, the chosen action, the key hints.
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  // Entry `i`'s label for a body `width` columns wide: one line, and for a
  // checkpoint with a change record a second line with the summary.
  std::vector<std::string> Label(int i, int width) const;
  std::vector<std::string> BodyLines(int width, const panel::PanelTheme& theme) const;
  std::vector<std::string> ActionLines(const panel::PanelTheme& theme) const;
  int Choice() const { return choice_; }
  RewindAction Action() const { return action_; }
  int ScrollOff() const { return scroll_off_; }
  bool OnCurrent() const { return choice_ == static_cast<int>(snapshots_.size()); }

 private:
  void KeepVisible();

  std::vector<checkpoint::Snapshot> snapshots_;
  std::vector<TurnChangeInfo> changes_;
  int choice_ = 0;
  RewindAction action_ = RewindAction::kBoth;
  int scroll_off_ = 0;
  int max_visible_ = 1;
  std::function<platform::termui::Cmd(const checkpoint::Snapshot&, RewindAction)> on_rewind_;
  std::function<platform::termui::Cmd()> on_current_;
  std::function<void()> dismiss_;
  const base::Clock* clock_;
};

}  // namespace zedod::cli::tui::core
