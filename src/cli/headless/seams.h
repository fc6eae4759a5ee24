// What a headless run takes from packages that are still being built, behind
// one narrow function each, so the run's steps stay as they will be:
// - the command sandbox (kSandboxUnavailableReason): not built, so settings
//   that enable it get the unavailable warning, or stop the start when they
//   ask to fail without it.
// Called on Run's thread only.
#pragma once

#include <string_view>

namespace zedod::cli::headless {

// Why the command sandbox cannot run here.
inline constexpr std::string_view kSandboxUnavailableReason =
    "the command sandbox is not available in this build";

}  // namespace zedod::cli::headless
