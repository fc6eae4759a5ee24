/*
 * Decides whether a key press takes back the last queued message and which key the hint names.
 * Matching looks at the setting only to see whether it is off, while the hint resolves the setting
 * first and asks about the terminal only when the setting names no known key. The hint text is
 * then the translation for the resolved key. No state is kept, so a changed setting or environment
 * shows at the next call.
 */
#include "cli/tui/core/keymap.h"

#include <cstdlib>
#include <string>

#include "base/text.h"
#include "cli/i18n/i18n.h"

namespace zedod::cli::tui::core {

namespace termui = platform::termui;

namespace {

std::string KeymapGetenv(std::string_view name) {
  // The view need not end in a NUL, which getenv requires, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::string(v) : std::string();
}

bool KeymapIsOff(std::string_view setting) {
  return base::EqualFoldASCII(base::TrimSpace(setting), "off");
}

}  // namespace

bool MatchesEditLastQueuedKey(const termui::KeyMsg& key, std::string_view setting) {
  if (KeymapIsOff(setting)) return false;
  if (key.type == termui::KeyType::kShiftLeft) return true;
  return key.type == termui::KeyType::kUp && key.alt;
}

bool IsTerminalAltUpUnreliable(const EnvLookup& env) {
  // An empty std::function would throw when called, so the process lookup stands in; the const
  // reference keeps the resulting temporary alive until the function returns.
  const EnvLookup& get = env ? env : EnvLookup(KeymapGetenv);
  if (!get("TMUX").empty()) return true;
  const std::string program = get("TERM_PROGRAM");
  return program == "vscode" || program == "WarpTerminal" || program == "Apple_Terminal";
}

EditLastQueuedKey ResolveEditLastQueuedHint(std::string_view setting, const EnvLookup& env) {
  const std::string v = base::ToLowerASCII(base::TrimSpace(setting));
  if (v == "off") return EditLastQueuedKey::kNone;
  if (v == "altup" || v == "alt+up" || v == "alt-up") return EditLastQueuedKey::kAltUp;
  if (v == "shiftleft" || v == "shift+left" || v == "shift-left") {
    return EditLastQueuedKey::kShiftLeft;
  }
  return IsTerminalAltUpUnreliable(env) ? EditLastQueuedKey::kShiftLeft
                                        : EditLastQueuedKey::kAltUp;
}

std::string EditLastQueuedHintText(std::string_view setting, const EnvLookup& env) {
  switch (ResolveEditLastQueuedHint(setting, env)) {
    case EditLastQueuedKey::kAltUp:
      return i18n::T("interject.edit_last_queued_alt_up");
    case EditLastQueuedKey::kShiftLeft:
      return i18n::T("interject.edit_last_queued_shift_left");
    case EditLastQueuedKey::kNone:
      break;
  }
  return {};
}

}  // namespace zedod::cli::tui::core
