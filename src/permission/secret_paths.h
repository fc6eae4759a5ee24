// Paths that hold secrets whatever the mode and wherever the project is, and
// the folders that hold such paths.
//
// The agent's own login, account, MCP and plugin credentials live in files
// under the home folder's agent folders; a process's memory, environment,
// open files and links into its view of the file system live under
// /proc/<pid>/. Reading any of them must be confirmed by the user for every
// tool, even when the project folder is the home folder. A command that reads
// a whole folder's contents (a recursive search, a folder comparison) must be
// confirmed when the folder holds such paths or the credentials of the
// sensitive-path tables: the home folder and its parents, `/`, /proc, the
// credential folders themselves.
//
// Pure functions over the given forms; the home folder's links are resolved
// from the file system. Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "permission/path_check.h"
#include "permission/paths.h"

namespace zedod::permission {

// The first finding over candidate forms: the agent's credential files below
// `home_dir` (any agent folder when the home folder is unknown), a
// /proc/<pid>/ entry other than the harmless status files, /proc/kcore, and
// descriptors past standard error under /dev/fd/. Never classifier-approvable.
std::optional<SafetyResult> CheckSecretPaths(std::span<const std::string> forms,
                                             std::string_view home_dir);

// Whether some form of a folder holds, lies in, or is a credential location:
// `/`, /proc and everything below it, /dev and /dev/fd, /home, /root and each
// folder directly in /home, the home folder with its parents, and its
// credential folders (the sensitive folders of the read
// tables and the agent folders) with their contents and parents.
bool HoldsSensitivePaths(std::span<const std::string> forms, std::string_view home_dir);

}  // namespace zedod::permission
