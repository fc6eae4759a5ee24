// The user's choices that outlive a session but are not settings: the
// model, its thinking effort per model, the UI language and voice input,
// each a small file in "<home>/.zedod". Also the thinking-effort cycle and
// labels the model picker and the status line use.
//
// Called by the session's start (the model, effort and voice input it opens
// with) and by the /models, /language and /voice handlers. `home` is the
// user's home folder; empty means it could not be found: reads fail and
// writes are skipped.
//
// THREAD-SAFETY: stateless; the files are read and written on the caller's
// thread (the main thread at start, the UI thread afterwards).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/model_config.h"

namespace zedod::cli::tui::core {

// File names in the preference folder.
inline constexpr std::string_view kPrefModel = "model";
inline constexpr std::string_view kPrefThinkingEfforts = "thinking_efforts.json";
inline constexpr std::string_view kPrefLanguage = "language";
inline constexpr std::string_view kPrefVoiceInput = "voice_input";

// "<home>/.zedod/<name>"; an error without a home folder.
base::Result<std::string> PreferencePath(std::string_view home, std::string_view name);
// The file's content with the white space around it trimmed; the read error
// otherwise (a missing file is one).
base::Result<std::string> LoadPreference(std::string_view home, std::string_view name);
// Writes `value` as it is (no newline added) into a private file (0600) in
// a private folder (0700, created when missing). Errors are dropped: the
// change still applies to the running session.
void SavePreference(std::string_view home, std::string_view name, std::string_view value);

// The stored model-to-effort map; nothing when it is missing, unreadable or
// not a JSON object of strings.
std::optional<std::map<std::string, std::string>> LoadThinkingEffortsMap(std::string_view home);
// Stores one model's effort, keeping every other entry; nothing for an empty
// model id. A map that could not be read is replaced.
void SaveThinkingEffortForModel(std::string_view home, std::string_view model,
                                std::string_view effort);
// The stored effort while the model supports it, else the model's default,
// else "medium".
provider::ThinkingEffort DefaultThinkingEffort(std::string_view home, std::string_view model);
// The model the session starts with: the stored one while it is offered (a
// retired id is upgraded and the file rewritten), else the first offered
// model (rewriting a stored id that is not offered); an empty config when
// nothing is offered. Without a stored choice nothing is written.
provider::ModelConfig DefaultModel(std::string_view home);
// The models offered to choose from: every available one, or in the direct
// Anthropic mode (`direct`) only those the user's endpoint serves.
std::vector<provider::ModelConfig> OfferedModels(bool direct);

// The effort `step` (+1 or -1) places from `current` in the model's effort
// list, wrapping; the list's first effort when `current` is not in it.
provider::ThinkingEffort CycleEffort(std::string_view model, std::string_view current, int step);
// How the effort reads for the model: "on" for an enabled effort of a model
// whose efforts are exactly "off" and "high", else ThinkingEffortLabel.
std::string EffortLabelForModel(std::string_view model, std::string_view effort);
// "off" for no effort and "off", the catalogue's words for "max" and
// "xhigh", any other effort as it is.
std::string ThinkingEffortLabel(std::string_view effort);

}  // namespace zedod::cli::tui::core
