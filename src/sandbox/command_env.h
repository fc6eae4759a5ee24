// The tag that names a sandboxed command inside every denial the sandbox
// reports, and the environment variables that point a sandboxed command's
// temporary files into the private temporary folder and its network clients
// at the sandbox's proxies.
//
// Called by the profile and wrapper builders for each command and by the
// violation monitor (DecodeSandboxedCommand). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/config.h"
#include "sandbox/paths.h"

namespace zedod::sandbox {

// "_<pid>_<ns since the epoch>_SBX", fixed the first time it is asked for:
// every tag of this process ends with it.
const std::string& ProcessTagSuffix();

// "CMD64_<base64 of the first 100 bytes>_END" followed by `suffix`, or
// "SBX_TAG" followed by `suffix` for an empty command.
std::string CommandTag(std::string_view command, std::string_view suffix);
inline std::string CommandTag(std::string_view command) {
  return CommandTag(command, ProcessTagSuffix());
}

// The command bytes of a tag's base64 part: URL-safe unpadded first, then
// standard padded; the second attempt's error when both fail.
base::Result<std::string> DecodeSandboxedCommand(std::string_view encoded);

// SANDBOX_RUNTIME, TMPDIR, GOTMPDIR and TMPPREFIX, as "NAME=value".
std::vector<std::string> GenerateSandboxEnvVars(const HostPaths& host);

// The sandbox variables, then, when ports are given, the proxy variables for
// the HTTP port (when above 0), the SOCKS port (when above 0) and the two
// no-proxy lists.
std::vector<std::string> GenerateProxyEnvVars(const std::optional<ProxyPorts>& ports,
                                              const HostPaths& host);

}  // namespace zedod::sandbox
