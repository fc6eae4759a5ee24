// Header lists as the sandbox's HTTP proxy forwards them: names in their
// canonical form, hop-by-hop headers removed in both directions.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zedod::sandbox {

// Names and values in the order they arrived; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "content-type" → "Content-Type"; a name with a byte that cannot be in a
// header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Removes Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding and Upgrade, and every
// header the Connection values name (names compared without regard to case).
void RemoveHopHeaders(HeaderList& headers);

// Appends every header of `source` to `destination` under its canonical name.
void CopyHeader(HeaderList& destination, const HeaderList& source);

// The values of `name` (compared without regard to case).
std::vector<std::string> HeaderValues(const HeaderList& headers, std::string_view name);

}  // namespace zedod::sandbox
