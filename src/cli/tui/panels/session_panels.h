// StandardSessionPanels: the session commands' panels as the interactive
// session draws them (ResumePanel, RewindPanel, BtwPanel), dated by a
// clock. NewModel hands the model the process-wide instance on the system
// clock; tests build their own on a fake one.
//
// THREAD-SAFETY: UI thread only (as SessionPanels).
#pragma once

#include <memory>

#include "base/clock.h"
#include "cli/tui/core/session_host.h"

namespace zedod::cli::tui::core {

class StandardSessionPanels final : public SessionPanels {
 public:
  explicit StandardSessionPanels(const base::Clock& clock) : clock_(&clock) {}

  std::shared_ptr<panel::Panel> NewResumePanel(ResumePanelSpec spec) override;
  std::shared_ptr<panel::Panel> NewRewindPanel(RewindPanelSpec spec) override;
  std::shared_ptr<panel::Panel> NewBtwPanel(BtwPanelSpec spec) override;

  // The instance on the system clock; it lives for the process.
  static StandardSessionPanels& System();

 private:
  const base::Clock* clock_;
};

}  // namespace zedod::cli::tui::core
