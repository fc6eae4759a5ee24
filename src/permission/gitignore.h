// Path patterns in the git-ignore style that file-tool rules use
// (`Edit(/src/**)`, `Read(~/notes/*.md)`, `Write(*.lock)`), matched against a
// path split into components.
//
// Language: a leading "!" makes a pattern inert; trailing spaces are dropped
// unless escaped; a trailing "/" restricts it to folders (the last component,
// the file itself, never ends a match); a pattern without "/" matches any one
// component; a pattern with "/" is anchored at the first component and
// compared component by component, "**" standing for any number of components
// and a final "**" for everything below; a component that holds "**" beside
// other characters never matches. Within a component "*", "?", "[...]" (with
// "^" for negation) and backslash escapes work as in shell globs, never
// crossing "/"; a malformed pattern never matches. Pure functions; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission {

// Whether one component glob matches `name` whole; nothing for a malformed
// pattern (an unclosed class, a trailing backslash).
std::optional<bool> GlobComponentMatch(std::string_view pattern, std::string_view name);

// Whether `pattern` matches the file whose path components are `path`.
// `anchored` makes a pattern without "/" compare with the first component
// only, as if it had one.
bool MatchIgnorePattern(std::string_view pattern, std::span<const std::string_view> path,
                        bool anchored = false);

// `path` split at "/", keeping empty components ("/a" gives "", "a"; "" gives "").
std::vector<std::string_view> SplitComponents(std::string_view path);

}  // namespace zedod::permission
