// Reading a body up to a bound, for callers that keep only a prefix of an
// answer or refuse one that is too long. Any thread; one reader per body.
#pragma once

#include <cstddef>

#include "platform/http/http.h"

namespace zedod::platform::http {

// At most `limit` bytes of `body`; the rest is left unread. On failure the
// error comes with what was read before it.
ReadAllResult ReadUpTo(Body& body, std::size_t limit);

}  // namespace zedod::platform::http
