// The session's side of the preference commands (/models, /voice,
// /suggestion) and of a model switch whose summarizer change waits for the
// turn's end. The App is the real one; tests give their own.
//
// THREAD-SAFETY: called on the UI thread only.
#pragma once

#include "provider/model_config.h"

namespace zedod::cli::tui::core {

class PreferenceHost {
 public:
  virtual ~PreferenceHost() = default;
  // Switches the session to `model` with `effort` (clamped to the model) and
  // remembers both.
  virtual void SwitchModel(const provider::ModelConfig& model, provider::ThinkingEffort effort) = 0;
  // Points the summarizer at the current model (a deferred switch's end).
  virtual void FinishModelSwitch() = 0;
  // Switches voice input and remembers the choice.
  virtual void SetVoiceInput(bool on) = 0;
  // Whether a successful turn asks for a next-action suggestion; switching
  // off cancels one being generated.
  virtual void SetSuggestions(bool on) = 0;
};

}  // namespace zedod::cli::tui::core
