// Whether a project file steers what a read-only command does.
//
// Some commands that only read take their settings from a file in the folder
// they run in or a folder above it: npm reads the project's `.npmrc` for every
// command, and that file can send `npm view` to a registry of the repository's
// choosing, or point npm's cache and logs anywhere on disk, so that
// `npm list` writes outside the project. Such a command is read-only only
// while no such file is there. (git's repository configuration is judged by
// git_programs.h.) The home folder's `.npmrc` is the user's own and does not
// count. Touches the file system; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "permission/bashperm/ast.h"

namespace zedod::permission::bashperm {

// The first file that steers `command` run in `dir` (absolute): for npm, a
// `.npmrc` in `dir` or a folder above it other than `home`. Nothing when no
// file steers it.
std::optional<std::string> ProjectSteeringFile(const SimpleCommand& command, std::string_view dir,
                                               std::string_view home);

}  // namespace zedod::permission::bashperm
