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

// Sets the allocator up for a long session whose short-lived buffers
// (requests, tool results, copies of the conversation) grow with it and are
// freed on whichever worker thread used them. Left alone, every thread that
// allocates gets an arena of its own (up to eight per core) that keeps the
// pages its thread freed; here the threads share kHeapArenas arenas. (Large
// blocks are still served from the arenas once one has been freed, so a
// model call reuses the pages of the last one's request instead of mapping
// and faulting in new ones.) Called first in main, before any thread starts.
inline constexpr int kHeapArenas = 2;
void TuneAllocator();

}  // namespace zedod::platform::os
