// The two transitions the key rules use: Tab taking the next-action
// suggestion into an empty box, and a digit answering the shown tip.
#include <string>
#include <utility>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "cli/tui/composer/dispatch_rules.h"
#include "cli/tui/model/model.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

std::string TrimmedComposer(const Model& m) {
  return std::string(base::TrimSpace(m.composer.Value()));
}

bool TransitionAcceptAISuggestion(Model& m) {
  if (!m.suggestion.enabled || m.suggestion.text.empty() || !m.composer.Value().empty()) {
    return false;
  }
  // The shell box shows no suggestion (its placeholder is the shell's), and
  // a prompt suggestion is not a shell command.
  if (m.composer.BashMode()) return false;
  const std::string text = std::exchange(m.suggestion.text, {});
  if (text.starts_with('!')) {
    m.EnterBashMode();
    m.composer.SetValue(text.substr(1));
  } else {
    m.composer.SetValue(text);
    m.composer.SetPlaceholder(i18n::T("input.default"));
  }
  return true;
}

TipKeyOutcome TransitionDismissTipForKey(Model& m, const termui::KeyMsg& key) {
  auto [action, handled] = m.composer.HandleTipShortcut(key, m.running);
  if (!handled) return {};
  m.ClearTip();
  return {std::move(action), true};
}

}  // namespace zedod::cli::tui::core
