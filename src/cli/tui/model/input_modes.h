// The prompt's input modes and the permission engine's modes, both ways.
// The engine's mode is the truth; the UI model's input mode is a copy of it,
// pushed back to the engine by Shift+Tab and by /plan entering plan mode.
//
// ModeHost is what the UI model asks of the session for this: the
// interactive session (cli/tui/app) implements it over its agent and
// permission engine; tests use small fakes.
//
// THREAD-SAFETY: UI thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli::tui::core {

enum class InputMode;

// A copy of the engine's mode state.
struct PermissionModeState {
  std::string mode = "default";   // the stored mode, "plan" in plan mode
  bool bypass_available = false;  // bypass may be chosen in this session
  std::string pre_plan_mode;      // the mode plan mode returns to
};

class ModeHost {
 public:
  virtual ~ModeHost() = default;
  virtual PermissionModeState PermissionContext() const = 0;
  // Keeps "auto", "default", "acceptEdits" and "bypassPermissions"; any
  // other value, "plan" included, becomes "default".
  virtual void SetPermissionMode(std::string_view mode) = 0;
  // Switches the agent's plan mode (nothing when already so). Called on the
  // UI thread: the switch's event is not posted back to the UI; the caller
  // applies it in the same update step.
  virtual void SetPlanMode(bool on) = 0;
  // The mode as product analytics reports it: "plan", "auto",
  // "acceptEdits", "bypass" or "default".
  virtual std::string CurrentModeProp() const = 0;
  // Sets the analytics super property "mode" (nothing with analytics off).
  virtual void SetModeProp(std::string_view prop) = 0;
};

// "auto" and "acceptEdits" → auto, "plan" → plan, "bypassPermissions" →
// bypass, anything else → default.
InputMode InputModeForPermissionMode(std::string_view mode);
// The composer's placeholder for the mode; default for any other value.
std::string PlaceholderForInputMode(InputMode mode);
// Shift+Tab's cycle: bypass (when available), auto, plan, default.
std::vector<InputMode> InputModeCycle(bool bypass_available);
// The entry after `current` in the cycle, wrapping; a mode not in it moves
// to the first entry.
InputMode NextInputMode(InputMode current, bool bypass_available);

}  // namespace zedod::cli::tui::core
