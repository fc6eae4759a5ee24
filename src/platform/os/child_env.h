// The environment the programs this process starts are given.
//
// The process reads credentials from its environment (ANTHROPIC_API_KEY,
// ZEDOD_API_KEY, ANTHROPIC_AUTH_TOKEN, ZEDOD_AUTH_*); none of them may reach
// a child, where any command the model runs could print or send them. A
// child whose starter names no environment gets this process's own without
// every name on the default list of secrets; a child given an environment
// (a hook with its own list, the key helper) still never gets the program's
// own credentials: spawn.h applies both rules to every child. Stateless; any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zedod::platform::os {

// Names withheld from every child by default, as globs matched against the
// whole name ignoring case: "*_API_KEY", "*_TOKEN", "*_SECRET",
// "*PASSWORD*", "ZEDOD_AUTH_*", "AWS_SECRET_*", "AWS_SESSION_TOKEN".
const std::vector<std::string>& DefaultEnvScrubPatterns();

// The credentials this program itself reads, withheld from every child
// whatever environment it was given, and never expanded into a "${NAME}"
// placeholder of what a project's or a plugin's files configure (hook
// headers, MCP server entries).
const std::vector<std::string>& OwnCredentialEnvPatterns();

// Whether `name` matches one of the shell-style glob `patterns` ("*", "?",
// bracketed classes), letter case ignored. A malformed pattern matches
// nothing.
bool EnvNameMatchesAny(std::string_view name, const std::vector<std::string>& patterns);

// `env` ("NAME=value" entries) without the entries whose name matches;
// entries without "=" stay.
std::vector<std::string> ScrubEnvironment(std::vector<std::string> env,
                                          const std::vector<std::string>& patterns);

// This process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// This process's environment without the names on DefaultEnvScrubPatterns:
// what a child gets when its starter names no environment.
std::vector<std::string> ScrubbedEnvironment();

}  // namespace zedod::platform::os
