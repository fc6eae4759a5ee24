// Sandbox lists derived from permission rules: WebFetch domain rules become
// allowed and denied domains, file-tool path rules writable and protected
// paths. The settings loader lays the files' explicit sandbox sections over
// the result; after a rule change the interactive application derives again
// from the engine's current rules. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/sandbox.h"
#include "permission/types.h"

namespace zedod::config {

// The domain and path lists the allow and deny rules of `context` imply,
// sources visited in the engine's order; absent when they imply none. Path
// rules starting with "/" or "./" are read against their source's root in
// `roots`, "~/" against `home`, "//" as absolute. Never sets a boolean.
std::optional<SandboxSettings> DeriveSandboxSettingsFromPermissions(
    const permission::ToolPermissionContext* context, const permission::SourceRoots& roots,
    std::string_view home);

// Whether the sandbox's domain filter can act on `pattern` (trimmed): a
// host name of valid labels, "localhost", an IPv4 address, or "*." before a
// host name of at least two labels.
bool IsSupportedSandboxDomainPattern(std::string_view pattern);

}  // namespace zedod::config
