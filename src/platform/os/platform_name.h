// The names of the system and the processor this build runs on, as Go names
// them (GOOS, GOARCH): what telemetry records carry and what the sandbox
// panel shows. Compile-time constants; any thread.
#pragma once

#include <string_view>

namespace zedod::platform::os {

inline constexpr std::string_view kOSName = "linux";

inline constexpr std::string_view kArchName =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

}  // namespace zedod::platform::os
