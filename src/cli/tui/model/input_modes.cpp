// Input modes: Shift+Tab and /plan.
#include "cli/tui/model/input_modes.h"

#include <algorithm>

#include "cli/i18n/i18n.h"
#include "cli/tui/model/model.h"

namespace zedod::cli::tui::core {

// Translates the permission engine's modes into the prompt's input modes and moves the model
// between them. Shift+Tab steps through the cycle and ApplyInputMode hands the choice to the host;
// the host's mode is then read back, so input_mode and the placeholder show what the engine
// accepted. Without a host the model simply keeps its own choice.
InputMode InputModeForPermissionMode(std::string_view mode) {
  if (mode == "auto" || mode == "acceptEdits") return InputMode::kAuto;
  if (mode == "plan") return InputMode::kPlan;
  if (mode == "bypassPermissions") return InputMode::kBypass;
  return InputMode::kDefault;
}

std::string PlaceholderForInputMode(InputMode mode) {
  switch (mode) {
    case InputMode::kPlan:
      return i18n::T("input.plan");
    case InputMode::kAuto:
      return i18n::T("input.auto");
    case InputMode::kBypass:
      return i18n::T("input.bypass");
    default:
      return i18n::T("input.default");
  }
}

std::vector<InputMode> InputModeCycle(bool bypass_available) {
  std::vector<InputMode> cycle;
  if (bypass_available) cycle.push_back(InputMode::kBypass);
  cycle.insert(cycle.end(), {InputMode::kAuto, InputMode::kPlan, InputMode::kDefault});
  return cycle;
}

InputMode NextInputMode(InputMode current, bool bypass_available) {
  const std::vector<InputMode> cycle = InputModeCycle(bypass_available);
  const auto it = std::find(cycle.begin(), cycle.end(), current);
  // Without bypass the cycle is auto, plan, default: default wraps to auto, and a bypass left over
  // from before is not found and goes to auto as well. The cycle always has at least three
  // entries, so front() is valid.
  if (it == cycle.end() || it + 1 == cycle.end()) return cycle.front();
  return *(it + 1);
}

void Model::SyncInputModeFromPermissionState() {
  input_mode = InputModeForPermissionMode(modes != nullptr ? modes->PermissionContext().mode
                                                           : std::string("default"));
  composer.SetPlaceholder(PlaceholderForInputMode(input_mode));
}

termui::Cmd Model::CycleInputMode() {
  if (running || active_panel) return nullptr;
  const bool bypass = modes != nullptr && modes->PermissionContext().bypass_available;
  input_mode = NextInputMode(input_mode, bypass);
  return ApplyInputMode();
}

termui::Cmd Model::ApplyInputMode() {
  if (modes != nullptr) {
    // Entering plan mode keeps the engine's mode as the one to return to;
    // leaving it restores that mode before the new one is set.
    switch (input_mode) {
      case InputMode::kPlan:
        modes->SetPlanMode(true);
        break;
      case InputMode::kAuto:
        modes->SetPlanMode(false);
        modes->SetPermissionMode("auto");
        break;
      case InputMode::kBypass:
        modes->SetPlanMode(false);
        modes->SetPermissionMode("bypassPermissions");
        break;
      default:
        modes->SetPlanMode(false);
        modes->SetPermissionMode("default");
        break;
    }
    // Read after the switch above, so the property carries the engine's resulting mode and not the
    // requested one.
    modes->SetModeProp(modes->CurrentModeProp());
    // The plan switch's event is applied here, in this update step: the
    // engine holds the final mode now (bypass may have been refused).
    SyncInputModeFromPermissionState();
    return nullptr;
  }
  composer.SetPlaceholder(PlaceholderForInputMode(input_mode));
  return nullptr;
}

termui::Cmd Model::TogglePlanMode() {
  if (input_mode == InputMode::kPlan) {
    // No mode is set after leaving plan mode, so the one the engine restores stands: auto, plan,
    // auto. Shift+Tab from plan moves on to default instead.
    if (modes != nullptr) modes->SetPlanMode(false);
    SyncInputModeFromPermissionState();
    return nullptr;
  }
  input_mode = InputMode::kPlan;
  return ApplyInputMode();
}

}  // namespace zedod::cli::tui::core
