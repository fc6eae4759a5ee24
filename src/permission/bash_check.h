// The Bash check: the tool-specific step of evaluation for the Bash tool. It
// joins the sandbox's plan for the command with the bash analyser's view of
// the line: a command leaving the sandbox must be confirmed (or is refused),
// a sandboxed, network-isolated command may run when the settings allow it, a
// line the analyser cannot take apart or that mixes cd with git must be
// confirmed. Whatever would approve the command (a rule, the read-only
// analysis, the sandbox, any mode short of bypass): a word or option value
// that names a credential outside the project, the agent's own credentials or
// a process's insides anywhere must be confirmed, as the Read tool asks; and
// each file an output redirection writes, and each file or folder a known
// program's options or arguments name for writing (reach.h), is judged as
// the Write tool's path check judges that file in the current mode (a deny
// path rule refuses, a protected place or an ask path rule asks, a file
// outside the working folder asks unless a Write allow path rule covers it,
// and so does a relative file after the line changes folder). A line whose
// every part only reads runs unasked, unless it connects to a host through
// bash's /dev/tcp or /dev/udp, runs git where the repository names programs
// git would start, runs npm where a project .npmrc steers it, or reads the
// files of a folder that holds credentials (the home folder, `/`, /proc).
//
// Called by the engine's evaluation with no lock held; reads the request, the
// analyser's read-only tables and, for read-only commands, the file system
// (the repository's git configuration, links along argument paths). Any
// thread.
#pragma once

#include <optional>
#include <string_view>

#include "permission/path_check.h"
#include "permission/types.h"

namespace zedod::permission {

// The decision the sandbox plan alone gives, or nothing (no plan, or a plan
// that settles nothing).
std::optional<Decision> CheckBashSandboxDecision(const Request& request);

// The Bash check on the request's "command"; nothing when it has no text
// command or the check has no opinion. `scope.working_dir` is the folder the
// command runs in.
std::optional<Decision> CheckBashPermission(const PathCheckScope& scope, const Request& request);

}  // namespace zedod::permission
