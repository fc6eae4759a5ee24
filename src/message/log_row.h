// Reading a session log's rows: a message's JSON form decoded where the log
// reader holds it, without a copy, and told apart from other records in the
// same pass. Called by the session store on whichever thread reads a log.
#pragma once

#include <string_view>

#include "base/error.h"
#include "message/message.h"

namespace zedod::message {

// UnmarshalJSON for a row read where the text lies: 64 readable bytes (of any
// value) must follow it. `row_keys` says whether the root object has a "type"
// or "checkpoint" key (matched as record fields are, ignoring case), which
// makes the row another record than a message.
base::Result<Message> UnmarshalLogRow(std::string_view padded_text, bool& row_keys);

}  // namespace zedod::message
