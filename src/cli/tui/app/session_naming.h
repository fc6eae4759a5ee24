// The text a session name is asked for: what the user wrote in the
// conversation, without system reminders, slash-command wrappers and the
// tagged spans the front end adds, cut to its last 1,000 code points.
//
// Called by App::GenerateSessionName on the /rename worker thread; pure.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "message/message.h"

namespace zedod::cli::tui::app {

// The user texts of `messages`, one line feed between them, cut to their
// last 1,000 code points; "no user text found (N messages)" when none is
// left (N counts every message).
base::Result<std::string> CollectNamingText(const std::vector<message::Message>& messages);

}  // namespace zedod::cli::tui::app
