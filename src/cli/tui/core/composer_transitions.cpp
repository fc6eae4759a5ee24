// The two transitions the key rules use: Tab taking the next-action
// suggestion into an empty box, and a digit answering the shown tip.
#include <string>
#include <utility>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/core/dispatch_rules.h"
#include "cli/tui/core/model.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

std::string TrimmedComposer(const Model& m) {
  return std::string(base::TrimSpace(m.input.Value()));
}

// Returns false with nothing changed when there is no suggestion to take or the box holds
// anything, even white space, so the caller can leave Tab unconsumed.
bool TransitionAcceptAISuggestion(Model& m) {
  if (!m.suggestion.enabled || m.suggestion.text.empty() || !m.input.Value().empty()) {
    return false;
  }
  // Emptied as it is read, so the same suggestion cannot be accepted twice.
  const std::string text = std::exchange(m.suggestion.text, {});
  // "!ls" switches to bash mode and puts only "ls" in the box.
  if (text.starts_with('!')) {
    m.EnterBashMode();
    m.input.SetValue(text.substr(1));
  } else {
    m.input.SetValue(text);
    m.input.SetPlaceholder(i18n::T("input.default"));
  }
  m.AdjustInputHeight();
  return true;
}

TipKeyOutcome TransitionDismissTipForKey(Model& m, const termui::KeyMsg& key) {
  if (!m.shown_tip || !m.running) return {};
  if (key.type != termui::KeyType::kRunes || key.paste || key.alt || key.runes.size() != 1) {
    return {};
  }
  const char32_t c = key.runes.front();
  // The range check comes before the subtraction, so '1' to '9' map to 0 to 8. With text in the
  // box the digit is ordinary typing.
  if (c < U'1' || c > U'9' || !TrimmedComposer(m).empty()) return {};
  const size_t choice = static_cast<size_t>(c - U'1');
  if (choice >= m.shown_tip->choices.size()) return {};
  // Copied out before ClearTip, as the action belongs to the tip being cleared. The key counts as
  // handled even when the action is empty.
  TipKeyOutcome out{m.shown_tip->choices[choice].action, true};
  m.ClearTip();
  return out;
}

}  // namespace zedod::cli::tui::core
