// Pieces shared by the two wire forms of events (private to this package).
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "event/event.h"

namespace zedod::event::wire {

// Writes the event's own keys (not the base keys) into an open object.
void WriteOwnFields(base::json::Writer& writer, const Event& event);

// The "CUSTOM" form of a product event with that dotted name.
base::Result<std::string> MarshalCustomEvent(const Event& event, std::string_view name);

}  // namespace zedod::event::wire
