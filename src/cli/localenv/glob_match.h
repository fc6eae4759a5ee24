// Shell-style name matching as the search fallbacks and the exclude patterns
// use it: "*" (any run of characters but "/"), "?" (one character but "/"),
// bracketed classes ("[a-z]", "[^0-9]") and backslash escapes. Nothing is
// special about a leading ".". Pure functions; any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace zedod::cli::localenv {

// Whether `name` matches all of `pattern`. A malformed pattern (an unclosed
// class, a trailing backslash) fails with "syntax error in pattern"; the
// failure may go unnoticed when the name stops matching before the fault.
base::Result<bool> MatchGlob(std::string_view pattern, std::string_view name);

// The text of the malformed-pattern failure.
inline constexpr std::string_view kBadGlobPattern = "syntax error in pattern";

// Whether `pattern` holds any of "*", "?", "[" or "\".
bool HasGlobMeta(std::string_view pattern);

}  // namespace zedod::cli::localenv
