// What sandboxed commands can never read, as a question about one physical
// path: environment files by their name, what a denyRead entry names or
// matches, and the program's own data folders. Other readers that show a
// file to the model through a link (instruction files, definitions) ask it,
// so that no link carries such a file past the sandbox.
//
// Made by the sandbox service for each settings change; immutable after, so
// Hides may run on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sandbox/config.h"
#include "sandbox/glob.h"
#include "sandbox/paths.h"

namespace zedod::sandbox {

class HiddenPaths {
 public:
  // Relative entries resolve against `cwd`, "~" against the home.
  HiddenPaths(const Config& config, const std::string& cwd, const HostPaths& host);
  // Whether `real` (absolute, without links) is hidden from commands.
  bool Hides(std::string_view real) const;

 private:
  std::vector<std::string> trees_;  // hidden with everything below
  std::vector<GlobRegex> globs_;
};

}  // namespace zedod::sandbox
