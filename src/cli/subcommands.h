// The subcommands the process entry runs before any flag is parsed: each
// takes the arguments after its word and answers the process's exit status.
// Main thread only.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zedod::cli {

// `zedod mcp ...` (cli/mcpcmd).
int RunMCPCommand(std::span<const std::string> args);
// `zedod plugin ...` (cli/plugincmd).
int RunPluginCommand(std::span<const std::string> args);
// `zedod update`; further arguments are ignored (cli/update).
int RunUpdateCommand(std::string_view version);

}  // namespace zedod::cli
