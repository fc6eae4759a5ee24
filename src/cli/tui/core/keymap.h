// The key that takes the last queued message back into the prompt for
// editing, and the hint shown under the queued messages.
//
// The setting is `input.editLastQueuedKey` of the settings files, held by
// the application as a plain string (absent: empty). Shift+Left and Alt+Up
// both work unless the setting is "off"; the setting only chooses which of
// the two the hint advertises. Some terminals (tmux, VS Code, Warp, Apple's
// Terminal) swallow or remap Alt+Up, so there the hint names Shift+Left.
//
// The key rules call MatchesEditLastQueuedKey on the UI thread; the view
// calls EditLastQueuedHintText. Pure functions apart from the environment
// read of IsTerminalAltUpUnreliable.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/termui/keys.h"

namespace zedod::cli::tui::core {

enum class EditLastQueuedKey { kNone, kAltUp, kShiftLeft };

// An environment variable's value; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// Shift+Left or Up with Alt, unless the setting (trimmed, any letter case)
// is "off".
bool MatchesEditLastQueuedKey(const platform::termui::KeyMsg& key, std::string_view setting);

// The key the hint advertises: "off" none; "altup", "alt+up", "alt-up"
// Alt+Up; "shiftleft", "shift+left", "shift-left" Shift+Left; any other
// value, the empty one included, whichever the terminal delivers reliably
// (see IsTerminalAltUpUnreliable).
EditLastQueuedKey ResolveEditLastQueuedHint(std::string_view setting, const EnvLookup& env = {});

// True inside tmux (non-empty TMUX) or when TERM_PROGRAM is exactly
// "vscode", "WarpTerminal" or "Apple_Terminal". Reads the process
// environment unless `env` is given.
bool IsTerminalAltUpUnreliable(const EnvLookup& env = {});

// "Alt+↑ to edit last queued", "Shift+← to edit last queued" or empty, in
// the current language.
std::string EditLastQueuedHintText(std::string_view setting, const EnvLookup& env = {});

}  // namespace zedod::cli::tui::core
