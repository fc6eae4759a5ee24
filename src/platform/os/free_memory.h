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
// pages its thread freed; here the threads share kHeapArenas arenas. Blocks
// up to kHeapBlockMax come from the heap too, and freed ones stay there until
// ReleaseFreeMemory: a tool input of tens of megabytes is copied and decoded
// several times between the stream and the file, and each copy then reuses
// pages already faulted in instead of mapping new ones (left alone, glibc
// maps every block over 32 MiB apart and unmaps it when freed, so each copy
// pays a fault per page). Called first in main, before any thread starts.
inline constexpr int kHeapArenas = 2;
inline constexpr std::size_t kHeapBlockMax = std::size_t{512} << 20;
void TuneAllocator();

}  // namespace zedod::platform::os
