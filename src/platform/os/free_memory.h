// Giving freed heap memory back to the system. The allocator keeps what a
// large buffer (a file read whole, its edited copy) used once it is freed,
// so one large edit would otherwise hold its size for the rest of the
// process. Any thread.
#pragma once

#include <cstddef>

namespace zedod::platform::os {

// Below this much free heap nothing is done.
inline constexpr std::size_t kReleaseFreeFrom = std::size_t{8} << 20;

// Returns the heap's free pages to the system when at least
// kReleaseFreeFrom bytes of it lie free; cheap when they do not.
void ReleaseFreeMemory();

}  // namespace zedod::platform::os
