// Whether writing a file would also change it somewhere else through a hard
// link: a regular file with more than one link, whose other links are not all
// inside the project folder.
//
// Writing through a link inside the project changes the one file behind all
// its names, so a project file hard-linked to ~/.bashrc is ~/.bashrc. The
// project is walked (without following links, up to a bound) for the file's
// other names only when the file has more than one; a walk cut short by the
// bound counts as finding them outside. Touches the file system; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "permission/path_check.h"

namespace zedod::permission {

// A finding (not classifier-approvable) when `path` (absolute; links
// followed) is a regular file with a link outside `project_dir`; nothing
// otherwise, also when the path does not exist.
std::optional<SafetyResult> CheckSharedHardLink(std::string_view path,
                                                std::string_view project_dir);

}  // namespace zedod::permission
