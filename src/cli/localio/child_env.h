// The environment handed to the programs this process starts: the Bash
// tool's commands (foreground and background), hooks, and the key helper.
//
// The process reads credentials from its environment (ANTHROPIC_API_KEY,
// ZEDOD_API_KEY, ANTHROPIC_AUTH_TOKEN, ZEDOD_AUTH_*); none of them may reach
// a child, where any command the model runs could print or send them. One
// list of withheld names serves commands and hooks alike (hooks may be given
// their own list in settings; the program's own credentials are withheld
// from them all the same). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::cli::localio {

// Names withheld from commands and (by default) from command hooks, as globs
// matched against the whole name ignoring case: "*_API_KEY", "*_TOKEN",
// "*_SECRET", "*PASSWORD*", "ZEDOD_AUTH_*", "AWS_SECRET_*",
// "AWS_SESSION_TOKEN".
const std::vector<std::string>& DefaultEnvScrubPatterns();

// The credentials this program itself reads, withheld from every child
// whatever list it was given.
const std::vector<std::string>& OwnCredentialEnvPatterns();

// Whether `name` matches one of the glob `patterns`, letter case ignored.
bool EnvNameMatchesAny(std::string_view name, const std::vector<std::string>& patterns);

// `env` ("NAME=value" entries) without the entries whose name matches;
// entries without "=" stay.
std::vector<std::string> ScrubEnvironment(std::vector<std::string> env,
                                          const std::vector<std::string>& patterns);

}  // namespace zedod::cli::localio
