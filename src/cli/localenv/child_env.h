// The environment handed to the programs this process starts: the Bash
// tool's commands (foreground and background), hooks, and the key helper.
// The lists and the scrubbing live with the one place that starts every
// child (platform/os/spawn.h); these are their names here.
#pragma once

#include "platform/os/child_env.h"

namespace zedod::cli::localenv {

using platform::os::DefaultEnvScrubPatterns;
using platform::os::EnvNameMatchesAny;
using platform::os::OwnCredentialEnvPatterns;
using platform::os::ScrubEnvironment;

}  // namespace zedod::cli::localenv
