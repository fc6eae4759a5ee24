// The session's background tasks as the /ps and /stop commands reach them:
// the task store and the launcher NewApp built.
#include "cli/tui/app/app.h"
#include "cli/tui/app/services.h"

namespace zedod::cli::tui::app {

std::shared_ptr<env::TaskStore> App::BackgroundTaskStore() const {
  return svc_ ? svc_->task_store : nullptr;
}

std::shared_ptr<env::BackgroundLauncher> App::BackgroundTaskLauncher() const {
  return svc_ ? svc_->launcher : nullptr;
}

}  // namespace zedod::cli::tui::app
