// Reading an answer of the identity provider or the account API whole, up to
// a bound, so a peer cannot make the program hold an endless body. Any thread.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "platform/http/http.h"

namespace zedod::cli::auth {

// The whole body, or "response body exceeds <limit> bytes" once more than
// `limit` bytes have come.
base::Result<std::string> ReadBodyLimited(platform::http::Body& body, std::size_t limit);

}  // namespace zedod::cli::auth
