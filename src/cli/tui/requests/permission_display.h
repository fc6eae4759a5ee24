// The texts the UI derives from a permission request: its one-line
// description (the permission panel's description line), the desktop
// notification's body, the message shown when a rule meant to last cannot be
// saved, and the request's most telling parameter.
//
// The model's parameters reach the screen and the notifier only through the
// description: line breaks become spaces and control characters show in
// caret form, so a command cannot break the line or send escape sequences.
// The engine and the saved rule keep the raw values.
//
// Pure functions of the request and the current language; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "permission/types.h"

namespace zedod::cli::tui::core {

// The first of command, domain, query, skill, subagent_type, path, url,
// pattern, taskId, task_id, file_path that is a text non-empty once trimmed:
// that trimmed text, raw; empty when none qualifies.
std::string PermissionPrimaryValue(const tool::Params& params);

// One display line for the request, chosen by its tool name.
std::string LocalizedPermissionDescription(const permission::Request& request);

// "<tool>: <description>", or whichever of the two is not empty.
std::string PermissionNotificationBody(const permission::Request& request);

// `s` as one display line: CR, LF and CR LF each become a space, other
// control characters show in caret form, invalid UTF-8 as U+FFFD.
std::string DisplayLine(std::string_view s);

// "Failed to save global/project permission rule: <err>" for
// "userSettings" / "localSettings", else "Failed to save permission rule: <err>".
std::string PermissionPersistRuleError(std::string_view source, const base::Error& err);

}  // namespace zedod::cli::tui::core
