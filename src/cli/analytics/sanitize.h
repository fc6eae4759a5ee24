// What may leave the machine in a product-analytics event: properties whose
// names look like credentials are removed (at every depth of maps and lists),
// and absolute paths under path-like names are cut to their last element.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zedod::cli::analytics {

// The key, lower-cased as Go's strings.ToLower does, contains "token", "key",
// "secret", "password", "credential" or "api_key" (so "total_input_tokens"
// and "monkey" count too).
bool IsSensitiveKey(std::string_view key);

// The lower-cased key contains "path", "file" or "dir" ("profile" counts).
bool IsPathKey(std::string_view key);

// The last element of `path` after trailing slashes are removed ("/" stays
// "/"), as Go's filepath.Base does for an absolute path.
std::string LastPathElement(std::string_view path);

// The value an event keeps for one of its properties: nullopt when the key is
// sensitive; a text under a path key that begins with "/" cut to its last
// element; a map or list with every sensitive key inside it removed, at any
// depth. Nesting past base::json::kMaxValueDepth levels is cut off (null).
// `non_finite` is set when a number that JSON cannot hold (not-a-number, an
// infinity) is kept anywhere in the value.
std::optional<base::json::Json> SanitizeProperty(std::string_view key,
                                                 const base::json::Json& value, bool& non_finite);

// A copy of `value` nested at most base::json::kMaxValueDepth levels (deeper
// parts become null); false when it holds a number JSON cannot hold.
bool CopyWritable(const base::json::Json& value, base::json::Json& out);

}  // namespace zedod::cli::analytics
