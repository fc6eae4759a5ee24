// The Bash check: the tool-specific step of evaluation for the Bash tool. It
// joins the sandbox's plan for the command with the bash analyser's view of
// the line: a command leaving the sandbox must be confirmed (or is refused),
// a sandboxed, network-isolated command may run when the settings allow it, a
// line the analyser cannot take apart or that mixes cd with git must be
// confirmed, an output redirection to a protected place must be confirmed, and
// a line whose every part only reads runs unasked, unless it connects to a
// host through bash's /dev/tcp or /dev/udp, runs git where the repository names
// programs git would start, runs npm where a project .npmrc steers it, reads
// the files of a folder that holds credentials (the home folder, `/`, /proc),
// or reads a credential outside the project, the agent's own credentials or
// a process's insides anywhere (those ask, as the Read tool does).
//
// Called by the engine's evaluation with no lock held; reads the request, the
// analyser's read-only tables and, for read-only commands, the file system
// (the repository's git configuration, links along argument paths). Any
// thread.
#pragma once

#include <optional>
#include <string_view>

#include "permission/types.h"

namespace zedod::permission {

// The decision the sandbox plan alone gives, or nothing (no plan, or a plan
// that settles nothing).
std::optional<Decision> CheckBashSandboxDecision(const Request& request);

// Where the command runs.
struct BashCheckScope {
  std::string_view working_dir;  // the folder commands run in (the project)
  std::string_view home_dir;     // empty when unknown
};

// The Bash check on the request's "command"; nothing when it has no text
// command or the check has no opinion.
std::optional<Decision> CheckBashPermission(const BashCheckScope& scope, const Request& request);

}  // namespace zedod::permission
