// ModelSelectorPanel: the /models picker. One row per offered model and,
// under them, the thinking effort the highlighted model would get; ←→ step
// that effort (not for a model that always thinks), each model keeping its
// own choice while the panel is open. Enter applies the highlighted model
// with its effort through the opener's callback, Esc dismisses; nothing is
// applied before Enter.
//
// Built by the UI model's `model_picker` factory from a ModelPickerSpec
// (cmd_models.h). THREAD-SAFETY: UI thread only; the callbacks run there.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cli/tui/panel/panel.h"
#include "cli/tui/panels/picker_requests.h"

namespace zedod::cli::tui::core {

class ModelSelectorPanel final : public panel::Panel {
 public:
  explicit ModelSelectorPanel(ModelPickerSpec spec);

  panel::PanelSpec Spec(const panel::PanelContext& ctx) override;
  platform::termui::Cmd Update(const platform::termui::Msg& msg) override;

  int Choice() const { return choice_; }
  // The highlighted model's effort: the one stepped to here, else its
  // starting effort (asked once per model), clamped to what it supports.
  provider::ThinkingEffort Effort();
  // The text after "Thinking:" for the highlighted model.
  std::string EffortText();

 private:
  ModelPickerSpec spec_;
  int choice_ = 0;
  std::map<std::string, provider::ThinkingEffort> overrides_;
  std::map<std::string, provider::ThinkingEffort> resolved_;
};

// The factory the session hands the UI model.
std::shared_ptr<panel::Panel> NewModelSelectorPanel(ModelPickerSpec spec);

}  // namespace zedod::cli::tui::core
