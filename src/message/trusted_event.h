// Trusted user events in their JSON form, outside a message.
//
// Tools that carry a user's answer (questions, plan approval) put the events
// into their result's metadata under "trustedUserEvents"; the agent reads
// them back from there into the message meta, and the auto-mode classifier
// reads them from the conversation. The form is the one the message meta
// uses: {"kind","tool_use_id"?,"question_answers"?,"plan_path"?,"text"?}.
// Pure functions, safe on any thread.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "message/message.h"

namespace zedod::message {

// Writes one event.
void WriteJSON(base::json::Writer& writer, const TrustedUserEvent& event);

// The events as a dynamic JSON array, for tool metadata.
base::json::Json TrustedUserEventsToJson(const std::vector<TrustedUserEvent>& events);

// Reads an array of events (null reads as none). A value of the wrong shape
// fails with an error naming its place ("trusted_user_events[1].kind").
base::Result<std::vector<TrustedUserEvent>> TrustedUserEventsFromJson(
    const base::json::Json& value);

}  // namespace zedod::message
