// Event ids: random version-4 UUIDs, 36 lower-case characters. Any thread.
#pragma once

#include <string>

namespace zedod::cli::analytics {

// A new random UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"). The bytes come
// from OpenSSL's random generator, drawn 4 KiB at a time per thread, so that
// Track pays for one draw per 256 events; a failure of the generator stops
// the process, as base::NewUUID does.
std::string NewEventID();

}  // namespace zedod::cli::analytics
