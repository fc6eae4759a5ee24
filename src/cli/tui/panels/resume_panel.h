// ResumePanel: the stored-session picker of /resume and of the start-up
// request to pick a session. It lists the sessions it is given (newest
// first) with their title, or last prompt, and age, in a scrolling window
// of a fixed number of entries; Enter closes it and hands the highlighted
// session to the opener's resume callback, Esc closes it (or, with a cancel
// callback, returns that callback's command and stays open: the start-up
// picker ends the program). It only picks; the resume is the opener's.
//
// Built by the session panels (session_panels.h) from the opener's
// ResumePanelSpec. THREAD-SAFETY: UI thread only; the callbacks run there.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/tui/core/session_host.h"
#include "cli/tui/panel/panel.h"

namespace zedod::cli::tui::core {

class ResumePanel final : public panel::Panel {
 public:
  // `spec.sessions` must not be empty; `clock` (the system's when null)
  // dates the entries.
  explicit ResumePanel(ResumePanelSpec spec, const base::Clock* clock = nullptr);

  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;
  // The header, the window of entries with its scroll hints, the key hints.
  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;

  // Entry `i`'s one-line label for a body `width` columns wide: the title
  // (or last prompt) cut to fit, then its age.
  std::string Label(int i, int width) const;
  // The body's lines for `width` columns, styled.
  std::vector<std::string> BodyLines(int width, const panel::PanelTheme& theme) const;
  int Choice() const { return choice_; }
  int ScrollOff() const { return scroll_off_; }
  int MaxVisible() const { return max_visible_; }

 private:
  void KeepVisible();

  std::vector<localenv::SessionSummary> sessions_;
  int choice_ = 0;
  int scroll_off_ = 0;
  int max_visible_ = 1;
  std::function<platform::termui::Cmd(const localenv::SessionSummary&)> on_resume_;
  std::function<void()> dismiss_;
  std::function<platform::termui::Cmd()> on_cancel_;
  const base::Clock* clock_;
};

// The label text of a stored prompt or title: a slash command's name from
// its "<command>" tag (empty without a closing tag), a channel prompt in
// its display form, line breaks as spaces, control characters in caret
// form. Shared with the rewind panel.
std::string SessionEntryText(std::string_view text);

// The blocks of `spec` with every line they draw cut to the block's width:
// a line the frame would wrap would make the panel taller than its rows. A
// cut line ends in "…".
void CutSpecLinesToWidth(panel::PanelSpec& spec);

// "<text>  (<age>)" with the text cut to leave the age room in `width`
// columns (the text gets 10 to 60 of them), "..." marking a cut.
std::string SessionEntryLabel(std::string_view text, std::string_view age, int width);

}  // namespace zedod::cli::tui::core
