// The App's side of the input modes: the permission engine's mode state,
// setting it, and the agent's plan mode switched from the UI thread.
#include "cli/analytics/tracker.h"
#include "cli/tui/app/app.h"
#include "cli/tui/app/event_bridge.h"
#include "permission/types.h"

namespace zedod::cli::tui::app {

core::PermissionModeState App::PermissionContext() const {
  core::PermissionModeState s;
  if (!perm_engine_) return s;
  const permission::ToolPermissionContext ctx = perm_engine_->PermissionContext();
  const std::string mode = perm_engine_->GetMode();
  s.mode = mode.empty() ? std::string(permission::kModeDefault) : mode;
  s.bypass_available = ctx.is_bypass_available;
  s.pre_plan_mode = ctx.pre_plan_mode;
  return s;
}

void App::SetPermissionMode(std::string_view mode) {
  std::string_view keep = permission::kModeDefault;
  if (mode == permission::kModeAuto || mode == permission::kModeDefault ||
      mode == permission::kModeAcceptEdits || mode == permission::kModeBypass) {
    keep = mode;
  }
  if (perm_engine_) perm_engine_->SetMode(keep);
}

void App::SetPlanMode(bool on) {
  // The switch's event would come back through the UI queue from the UI
  // thread itself; the UI model applies it in the update step that made it.
  if (bridge_) bridge_->DropPlanEventsOnUIThread(true);
  agent_->SetPlanMode(on);
  if (bridge_) bridge_->DropPlanEventsOnUIThread(false);
}

std::string App::CurrentModeProp() const {
  if (!perm_engine_) return "default";
  if (perm_engine_->IsInPlanMode()) return "plan";
  const std::string mode = perm_engine_->GetMode();
  if (mode == permission::kModeAuto) return "auto";
  if (mode == permission::kModeAcceptEdits) return "acceptEdits";
  if (mode == permission::kModeBypass) return "bypass";
  return "default";
}

void App::SetModeProp(std::string_view prop) {
  if (!tracker_) return;
  analytics::Props props = analytics::Props::object();
  props["mode"] = std::string(prop);
  tracker_->SetSuperProps(props);
}

}  // namespace zedod::cli::tui::app
