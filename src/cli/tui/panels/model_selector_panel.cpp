/*
 * Keeps an effort per model name in two maps: overrides_ for those stepped to with the arrows,
 * resolved_ for starting values already asked for. Effort() reads them in that order and clamps
 * the result, and both the drawn line and Enter go through it, so they work from the same value.
 * Drawing can therefore fill resolved_. The panel does not close itself: Enter and Esc hand over
 * to the opener's callbacks and return their command.
 */
#include "cli/tui/panels/model_selector_panel.h"

#include <string_view>
#include <utility>
#include <vector>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/preferences.h"
#include "cli/tui/panel/blocks.h"
#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {

namespace {

namespace termui = platform::termui;

// A catalogue text without its leading line breaks.
std::string ModelPickerLine(std::string text) {
  const size_t start = text.find_first_not_of('\n');
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace

ModelSelectorPanel::ModelSelectorPanel(ModelPickerSpec spec) : spec_(std::move(spec)) {
  const int n = static_cast<int>(spec_.models.size());
  // An initial row outside the list, such as -1 or 5 of 5 models, falls back to the first. With no
  // models choice_ is 0 but no valid index, so code that reads models at choice_ checks for an
  // empty list first.
  choice_ = spec_.initial >= 0 && spec_.initial < n ? spec_.initial : 0;
}

provider::ThinkingEffort ModelSelectorPanel::Effort() {
  if (spec_.models.empty()) return {};
  const std::string& name = spec_.models[static_cast<size_t>(choice_)].name;
  provider::ThinkingEffort value;
  if (auto it = overrides_.find(name); it != overrides_.end()) {
    value = it->second;
  } else if (auto r = resolved_.find(name); r != resolved_.end()) {
    value = r->second;
  } else {
    value = spec_.starting_effort ? spec_.starting_effort(name) : provider::ThinkingEffort();
    // Stored unclamped, so that later frames and keys do not ask the callback again.
    resolved_[name] = value;
  }
  // Clamping on each read lets the maps hold an effort the model lacks: a start of "max" on
  // openai/gpt-5.5 comes back as "xhigh".
  return provider::ClampThinkingEffort(name, value);
}

std::string ModelSelectorPanel::EffortText() {
  if (spec_.models.empty()) return {};
  const provider::ModelConfig& m = spec_.models[static_cast<size_t>(choice_)];
  if (m.always_on_thinking) return i18n::T("model.effort_always_on");
  return EffortLabelForModel(m.name, Effort());
}

termui::Cmd ModelSelectorPanel::Update(const termui::Msg& msg) {
  const auto* key = msg.As<termui::KeyMsg>();
  if (key == nullptr || key->paste) return nullptr;
  const int n = static_cast<int>(spec_.models.size());
  if (panel::MoveOptionSelection(*key, choice_, n)) return nullptr;
  switch (key->type) {
    case termui::KeyType::kLeft:
    case termui::KeyType::kRight: {
      if (n == 0) return nullptr;
      const provider::ModelConfig& m = spec_.models[static_cast<size_t>(choice_)];
      if (m.always_on_thinking) return nullptr;
      const int step = key->type == termui::KeyType::kLeft ? -1 : 1;
      // Steps from the clamped effort, so a "max" shown as "xhigh" goes right to "low". The right
      // side of the assignment is evaluated first; otherwise Effort() would find the empty entry
      // that overrides_[...] inserts.
      overrides_[m.name] = CycleEffort(m.name, Effort(), step);
      return nullptr;
    }
    case termui::KeyType::kEnter: {
      if (n == 0 || !spec_.on_select) return nullptr;
      // A copy, since a reference into spec_ would dangle if the callback destroys the panel.
      const provider::ModelConfig chosen = spec_.models[static_cast<size_t>(choice_)];
      const provider::ThinkingEffort effort = Effort();
      auto on_select = spec_.on_select;  // the callback may close this panel
      return on_select(chosen, effort);
    }
    case termui::KeyType::kEsc: {
      if (!spec_.on_dismiss) return nullptr;
      auto on_dismiss = spec_.on_dismiss;
      return on_dismiss();
    }
    default:
      return nullptr;
  }
}

panel::PanelSpec ModelSelectorPanel::Spec(const panel::PanelContext&) {
  panel::PanelSpec spec = panel::NewPanelSpec("selector", {});
  std::vector<panel::PanelOption> options;
  options.reserve(spec_.models.size());
  for (const provider::ModelConfig& m : spec_.models) {
    const std::string what = m.IsPseudo() ? i18n::T("model.auto_description") : m.name;
    options.push_back(panel::PanelOption{.label = i18n::T("model.entry", {m.display, what})});
  }
  spec.blocks.push_back(panel::NewSelectorBlock(i18n::T("model.select_header"), std::move(options),
                                                choice_, spec.theme.options));
  // Without models there is no highlighted row to index, so the thinking line is left out.
  if (!spec_.models.empty()) {
    const bool fixed = spec_.models[static_cast<size_t>(choice_)].always_on_thinking;
    const std::string value = EffortText();
    const std::string line = ModelPickerLine(
        i18n::T(fixed ? "model.thinking_line_fixed" : "model.thinking_line", value));
    spec.blocks.push_back(
        panel::NewRawBodyBlock({"", panel::HighlightDynamicValue(line, value, spec.theme)}, false));
  }
  spec.blocks.push_back(panel::NewFooterBlock({"", ModelPickerLine(i18n::T("model.footer"))}));
  return spec;
}

std::shared_ptr<panel::Panel> NewModelSelectorPanel(ModelPickerSpec spec) {
  return std::make_shared<ModelSelectorPanel>(std::move(spec));
}

}  // namespace zedod::cli::tui::core
