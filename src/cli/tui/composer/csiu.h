// CSI-u key reports of the kitty keyboard protocol, turned back into the
// toolkit's ordinary keys.
//
// With the protocol's first flag on, the terminal reports some keys (Shift+
// Enter above all) as ESC "[" code [";" modifiers] "u"; xterm's
// modifyOtherKeys (what tmux passes on) reports the same keys as
// ESC "[27;" modifiers ";" code "~", and both forms are read. The toolkit's input
// decoder passes such sequences on raw as UnknownCsiMsg; the UI model's
// update step gives every message to ParseCSIu first, so the key rules and
// the model's own key handling only ever see ordinary KeyMsgs.
//
// The modifiers field is 1 plus a bit set: Shift 1, Alt 2, Ctrl 4; the other
// bits are ignored. Key codes: Ctrl+a..z give the control keys, 13 Enter
// (Shift+Enter is reported apart), 9 Tab / Shift+Tab, 27 Esc, 127
// Backspace, 57350/57351 Left/Right, 57352/57353 Up/Down (each with its
// Shift form), 57354/57355 PgUp/PgDown, 32..126 the typed character as sent.
// Alt survives on every key.
//
// THREAD-SAFETY: plain functions; any thread.
#pragma once

#include <optional>
#include <string>

#include "platform/termui/keys.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

struct CsiuResult {
  platform::termui::KeyMsg key_msg;  // empty when shift_enter is set
  bool shift_enter = false;
};

// The key a CSI-u report stands for; none for any other message and for a
// report of a key not listed above (function keys, alternate-key fields,
// malformed or overlong numbers).
std::optional<CsiuResult> ParseCSIu(const platform::termui::Msg& msg);

// The raw bytes of a message that carries only bytes (an UnknownCsiMsg or a
// byte vector); none for any other message.
std::optional<std::string> ExtractBytes(const platform::termui::Msg& msg);

}  // namespace zedod::cli::tui::core
