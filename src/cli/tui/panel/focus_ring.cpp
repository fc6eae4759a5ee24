/*
 * Tracks the keyboard focus as one index into the registered components, which lookup, cycling and
 * message routing read and SetFocus alone changes.
 */
#include "cli/tui/panel/focus_ring.h"

namespace zedod::cli::tui::panel {

void PanelBase::RegisterFocusable(std::shared_ptr<FocusableComponent> component) {
  if (!component) return;
  component->Blur();
  focusables_.push_back(std::move(component));
}

FocusableComponent* PanelBase::FocusedComponent() const {
  if (focus_idx_ < 0 || focus_idx_ >= static_cast<int>(focusables_.size())) return nullptr;
  return focusables_[static_cast<size_t>(focus_idx_)].get();
}

bool PanelBase::FocusOn(std::string_view id) {
  for (size_t i = 0; i < focusables_.size(); ++i) {
    if (focusables_[i]->ID() == id) {
      SetFocus(static_cast<int>(i));
      return true;
    }
  }
  return false;
}

bool PanelBase::CycleFocus(bool forward, bool include_self) {
  const int n = static_cast<int>(focusables_.size());
  if (n == 0) return false;
  const int c = focus_idx_;
  int next = 0;
  // Adding one to the index makes the panel slot 0 of n + 1. With three components, forward from 2
  // gives (4 % 4) - 1 = -1, the panel, and backward from there gives (3 % 4) - 1 = 2.
  if (include_self) {
    // The ring: the panel (-1), 0, ..., n-1, and back to the panel.
    next = forward ? ((c + 2) % (n + 1)) - 1 : ((c + n + 1) % (n + 1)) - 1;
  } else if (c < 0) {
    next = forward ? 0 : n - 1;
  } else {
    next = forward ? (c + 1) % n : (c + n - 1) % n;
  }
  // A lone component steps onto itself here, which counts as no move.
  if (next == c) return false;
  SetFocus(next);
  return true;
}

std::pair<platform::termui::Cmd, bool> PanelBase::RouteIfComponentFocused(
    const platform::termui::Msg& msg) {
  FocusableComponent* c = FocusedComponent();
  if (c == nullptr) return {nullptr, false};
  return {c->Update(msg), true};
}

void PanelBase::SetFocus(int i) {
  // The old holder is looked up before the index changes; for -1 the second lookup finds null.
  if (FocusableComponent* old = FocusedComponent()) old->Blur();
  focus_idx_ = i;
  if (FocusableComponent* now = FocusedComponent()) now->Focus();
}

}  // namespace zedod::cli::tui::panel
