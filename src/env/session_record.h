// The size bound every session store shares with the agent that feeds it.
#pragma once

#include <cstddef>

namespace zedod::env {

// The largest record a session store writes: one log line of at most
// 256 MiB with its line feed. Anything bigger could not be read back, so the
// agent stops reading a model reply that grows past it.
inline constexpr std::size_t kMaxSessionRecordBytes = 256 * 1024 * 1024 - 1;

}  // namespace zedod::env
