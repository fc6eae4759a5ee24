/*
 * Moves each spec into a new shared panel, handing the resume and rewind panels the clock pointer
 * as well; the btw panel takes none.
 */
#include "cli/tui/panels/session_panels.h"

#include "cli/tui/panels/btw_panel.h"
#include "cli/tui/panels/resume_panel.h"
#include "cli/tui/panels/rewind_panel.h"

namespace zedod::cli::tui::core {

std::shared_ptr<panel::Panel> StandardSessionPanels::NewResumePanel(ResumePanelSpec spec) {
  return std::make_shared<ResumePanel>(std::move(spec), clock_);
}

std::shared_ptr<panel::Panel> StandardSessionPanels::NewRewindPanel(RewindPanelSpec spec) {
  return std::make_shared<RewindPanel>(std::move(spec), clock_);
}

std::shared_ptr<panel::Panel> StandardSessionPanels::NewBtwPanel(BtwPanelSpec spec) {
  return std::make_shared<BtwPanel>(std::move(spec));
}

StandardSessionPanels& StandardSessionPanels::System() {
  // Built on the first call and shared by later ones; it keeps the clock's address, not a copy.
  static StandardSessionPanels panels(base::SystemClock());
  return panels;
}

}  // namespace zedod::cli::tui::core
