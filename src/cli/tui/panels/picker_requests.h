// What the /models and /language commands hand their picker panels: the
// choices, the first one shown, and the select and dismiss callbacks. The
// pickers themselves are panels of their own (the model picker steps each
// model's effort with CycleEffort and clamps it on Enter).
//
// THREAD-SAFETY: built and called on the UI thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/termui/program.h"
#include "provider/model_config.h"

namespace zedod::cli::tui::core {

struct ModelPickerSpec {
  std::vector<provider::ModelConfig> models;  // the offered models, in order
  int initial = 0;                            // index of the first choice
  // The effort a model starts at in the picker.
  std::function<provider::ThinkingEffort(const std::string& model)> starting_effort;
  // Enter: the chosen model with the effort shown.
  std::function<platform::termui::Cmd(const provider::ModelConfig&, provider::ThinkingEffort)>
      on_select;
  // Esc.
  std::function<platform::termui::Cmd()> on_dismiss;
};

struct LanguagePickerSpec {
  std::vector<std::string> languages;  // "en", "zh"
  int initial = 0;
  // Enter, after the panel closed.
  std::function<platform::termui::Cmd(const std::string& language)> on_select;
  // Esc: closes the panel and leaves no trace.
  std::function<platform::termui::Cmd()> on_dismiss;
};

}  // namespace zedod::cli::tui::core
