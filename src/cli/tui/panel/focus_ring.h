// PanelBase: the focus ring of a panel that holds text inputs besides its
// own list of choices. It keeps the focusable components in registration
// order and knows which one, if any, has the keyboard; when none has it the
// panel itself does, and its own keys (↑, ↓, Enter) act on its choices.
//
// A panel with inputs derives from PanelBase (publicly, so its owner reaches
// the ring's operations through the panel) and routes keys with
// RouteIfComponentFocused. Only SetFocus moves the focus, and it always blurs
// the old holder before focusing the new one: at most one component is
// focused at any time.
//
// THREAD-SAFETY: UI thread only, like the panel that holds it.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/tui/panel/focusable.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::panel {

class PanelBase {
 public:
  // The panel itself has the focus.
  static constexpr int kPanelSelf = -1;

  // Blurs `component` and appends it; the focus does not move. Null is
  // ignored.
  void RegisterFocusable(std::shared_ptr<FocusableComponent> component);
  // The focused component; null while the panel itself has the focus.
  FocusableComponent* FocusedComponent() const;
  bool HasFocusableInput() const { return !focusables_.empty(); }
  // Focuses the first component with that id; false (focus unchanged) when
  // there is none.
  bool FocusOn(std::string_view id);
  void FocusPanelSelf() { SetFocus(kPanelSelf); }
  // Moves the focus one step around the ring: with `include_self` the panel
  // itself is a stop between the last component and the first. True when
  // the focus moved.
  bool CycleFocus(bool forward, bool include_self);
  // Hands `msg` to the focused component: (its command, true); (null,
  // false) while the panel itself has the focus.
  std::pair<platform::termui::Cmd, bool> RouteIfComponentFocused(const platform::termui::Msg& msg);
  // kPanelSelf or the focused component's index.
  int FocusIndex() const { return focus_idx_; }

 protected:
  ~PanelBase() = default;

 private:
  void SetFocus(int i);

  std::vector<std::shared_ptr<FocusableComponent>> focusables_;
  int focus_idx_ = kPanelSelf;
};

}  // namespace zedod::cli::tui::panel
