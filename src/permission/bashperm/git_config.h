// A reader of git's configuration file format, for the read-only check's look
// at what a repository's configuration names: sections (`[core]`,
// `[diff "x"]`, the old `[diff.x]`), keys with or without a value, quoted
// values, escapes, line continuations and comments.
//
// Pure functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zedod::permission::bashperm {

// One `key = value` line. Section and key names are lower-cased as git
// compares them; a subsection keeps its letters, except in the old dotted
// form, which git lower-cases too.
struct GitConfigEntry {
  std::string section;
  std::string subsection;  // empty when the section has none
  std::string key;
  std::string value;
  bool has_value = false;  // false for a bare `key` (git reads it as true)
  friend bool operator==(const GitConfigEntry&, const GitConfigEntry&) = default;
};

// The entries of `text` in order, or the line number of the first line git
// would refuse.
std::expected<std::vector<GitConfigEntry>, int> ParseGitConfig(std::string_view text);

// Whether git reads `value` as false ("false", "no", "off", "0", empty), in any
// letter case.
bool GitConfigFalse(std::string_view value);

}  // namespace zedod::permission::bashperm
