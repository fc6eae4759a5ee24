// What a headless run takes from packages that are still being built, behind
// one narrow function each, so the run's steps stay as they will be:
// - the workspace lookup (ResolveWorkspace): the account API is not built,
//   so the gateway path says so and the run ends;
// - the command sandbox (kSandboxUnavailableReason): not built, so settings
//   that enable it get the unavailable warning, or stop the start when they
//   ask to fail without it.
// Called on Run's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/auth/auth.h"

namespace zedod::cli::headless {

// The chosen workspace id; prints its notice to `stderr_fd`.
base::Result<int64_t> ResolveWorkspace(const std::string& selector,
                                       const auth::TokenSource& token_source, int stderr_fd);

// Why the command sandbox cannot run here.
inline constexpr std::string_view kSandboxUnavailableReason =
    "the command sandbox is not available in this build";

}  // namespace zedod::cli::headless
