// The preference commands: /models and /language hand their pickers the
// choices and callbacks, /voice and /suggestion switch at once.
#include <algorithm>

#include "cli/i18n/i18n.h"
#include "cli/tui/commands/commands.h"
#include "cli/tui/core/preferences.h"
#include "cli/tui/model/model.h"
#include "cli/tui/panels/picker_requests.h"

namespace zedod::cli::tui::core {

namespace {

constexpr std::string_view kCmdModelsName = "/models";
constexpr std::string_view kCmdLanguageName = "/language";

}  // namespace

// Builds the picker's rows, starting row and callbacks from the state at the moment of opening.
// The callbacks capture this, so the Model must outlive whatever holds the spec.
ModelPickerSpec Model::ModelPickerRequest() {
  ModelPickerSpec spec;
  spec.models = OfferedModels(direct_anthropic);
  for (size_t i = 0; i < spec.models.size(); ++i) {
    // Compares display names because on_select stores model.display in model_name. Without a
    // match, initial keeps the spec's default.
    if (spec.models[i].display == model_name) {
      spec.initial = static_cast<int>(i);
      break;
    }
  }
  const std::string home = app_.HomeDir();
  // Captures home by value, since the picker calls this after the local variable is gone.
  spec.starting_effort = [home](const std::string& model) {
    return DefaultThinkingEffort(home, model);
  };
  spec.on_select = [this](const provider::ModelConfig& model, provider::ThinkingEffort effort) {
    active_panel = nullptr;
    // Clamped before anything uses it, so the effort passed to SwitchModel and the one named in
    // the message are the same.
    effort = provider::ClampThinkingEffort(model.name, effort);
    if (preferences != nullptr) preferences->SwitchModel(model, effort);
    model_name = model.display;
    const std::string name(kCmdModelsName);
    content.AddMessage(std::make_shared<conversation::CommandMessage>(name));
    const std::string label = model.always_on_thinking ? i18n::T("model.effort_always_on")
                                                       : EffortLabelForModel(model.name, effort);
    // A model with a non-empty routes_to gets a message without model.name; the others show both
    // the display name and the name.
    std::string text = model.routes_to.empty()
                           ? i18n::T("model.switched", {model.display, model.name, label})
                           : i18n::T("model.switched_pseudo", {model.display, label});
    content.AddMessage(std::make_shared<conversation::SystemMessage>(text));
    // The text is moved only here, after the system message was built from it; moving it earlier
    // would leave that message without its text.
    pending_commands.push_back(PendingCommand{name, std::move(text)});
    return CommitMessages();
  };
  spec.on_dismiss = [this] {
    RecordPanelDismiss(std::string(kCmdModelsName), "model.panel_dismissed");
    return CommitMessages();
  };
  return spec;
}

LanguagePickerSpec Model::LanguagePickerRequest() {
  LanguagePickerSpec spec;
  spec.languages.assign(i18n::kSupportedLanguages.begin(), i18n::kSupportedLanguages.end());
  const auto it = std::find(spec.languages.begin(), spec.languages.end(), i18n::Current());
  // A current language missing from the list selects the first row; one found at the third
  // position gives 2.
  spec.initial = it == spec.languages.end() ? 0 : static_cast<int>(it - spec.languages.begin());
  spec.on_select = [this](const std::string& language) {
    // The empty prompt's hint follows the language at once: the submit's
    // default hint or the input mode's, in the new language.
    const bool default_hint = composer.Placeholder() == i18n::T("input.default");
    // Must come after the comparison above: once the language changes, T returns the new wording
    // and the old default hint would no longer match it.
    i18n::Set(language);
    composer.SetPlaceholder(default_hint ? i18n::T("input.default")
                                         : PlaceholderForInputMode(input_mode));
    // Reads the language back from i18n instead of using the argument, so the saved value and the
    // message below name the one in force.
    SavePreference(app_.HomeDir(), kPrefLanguage, i18n::Current());
    const std::string name(kCmdLanguageName);
    content.AddMessage(std::make_shared<conversation::CommandMessage>(name));
    std::string text = i18n::T("language.switched", i18n::DisplayName(i18n::Current()));
    content.AddMessage(std::make_shared<conversation::SystemMessage>(text));
    pending_commands.push_back(PendingCommand{name, std::move(text)});
    return CommitMessages();
  };
  // Dismissing only closes the panel and adds nothing to the conversation, unlike the model
  // picker, which records its dismissal.
  spec.on_dismiss = [this] {
    active_panel = nullptr;
    return termui::Cmd();
  };
  return spec;
}

// The picker is a callable that may be unset; then the user gets an information line and
// active_panel stays as it was. The request is built anew at each opening, so the starting row
// follows the latest model_name.
termui::Cmd Model::ShowModelSelector() {
  if (!model_picker) {
    ShowInfo(i18n::T("cmd.not_available", std::string(kCmdModelsName)));
    return termui::Cmd();
  }
  active_panel = model_picker(ModelPickerRequest());
  return termui::Cmd();
}

termui::Cmd Model::ShowLanguageSelector() {
  if (!language_picker) {
    ShowInfo(i18n::T("cmd.not_available", std::string(kCmdLanguageName)));
    return termui::Cmd();
  }
  active_panel = language_picker(LanguagePickerRequest());
  return termui::Cmd();
}

// Works out the new state once, before anything changes, and uses that value for the running
// session, the saved preference and the message. The preference is saved even when preferences is
// null.
termui::Cmd Model::ToggleVoice() {
  const bool on = !VoiceEnabled();
  if (preferences != nullptr) preferences->SetVoiceInput(on);
  SavePreference(app_.HomeDir(), kPrefVoiceInput, on ? "true" : "false");
  if (on) {
    ShowInfo(i18n::T("voice.enabled_hint"));
  } else {
    // Switching off also aborts voice input, before the message is shown.
    AbortVoice();
    ShowInfo(i18n::T("voice.disabled"));
  }
  return termui::Cmd();
}

// Flips the flag first, so each later step reads the new state: the preferences object if there is
// one, the command's on/off state and the message.
termui::Cmd Model::ToggleSuggestion() {
  suggestion.enabled = !suggestion.enabled;
  if (preferences != nullptr) preferences->SetSuggestions(suggestion.enabled);
  SetSuggestionCommandOn(suggestion.enabled);
  if (suggestion.enabled) {
    ShowInfo(i18n::T("suggestion.enabled"));
  } else {
    // Drops a suggestion already held and puts the default hint back, so that nothing offered
    // earlier stays after switching off.
    suggestion.text.clear();
    composer.SetPlaceholder(i18n::T("input.default"));
    ShowInfo(i18n::T("suggestion.disabled"));
  }
  return termui::Cmd();
}

}  // namespace zedod::cli::tui::core
