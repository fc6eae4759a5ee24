// The macOS sandbox profile of one command and the command line that runs it
// under the system sandbox tool. Pure text building from the configuration,
// the working folder, the proxy ports and the command's tag; the profile
// language gives the last matching rule precedence, so the order of the lines
// is the policy.
//
// Called by the sandbox manager for each command when the platform is macOS
// (and by the tests on any system). Reads the file system only to resolve
// paths; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/config.h"
#include "sandbox/linux_wrap.h"
#include "sandbox/paths.h"

namespace zedod::sandbox {

// The profile for `command` (its tag is CommandTag(command)).
std::string GenerateSeatbeltProfileForCommand(const std::string& command, const std::string& cwd,
                                              const std::optional<ProxyPorts>& ports,
                                              const Config& config, const HostPaths& host);
// The same with the tag given.
std::string GenerateSeatbeltProfile(std::string_view tag, const std::string& cwd,
                                    const std::optional<ProxyPorts>& ports, const Config& config,
                                    const HostPaths& host);

// "/usr/bin/sandbox-exec -p <profile> /bin/bash -c <command>", with the
// process environment and the sandbox and proxy variables (a later name
// wins). Fails when `ctx` has ended or the private temporary folder cannot
// be made.
base::Result<WrappedCommand> WrapCommandDarwin(const base::Context& ctx, const std::string& command,
                                               const std::string& cwd,
                                               const std::optional<ProxyPorts>& ports,
                                               const Config& config, const HostPaths& host);

// Text escapes of the profile language: for paths, names and messages
// (backslashes doubled, then quotes escaped), and for regular expressions
// (line breaks and quotes escaped, backslashes kept).
std::string EscapeSeatbelt(std::string_view s);
std::string EscapeSeatbeltRegex(std::string_view s);

}  // namespace zedod::sandbox
