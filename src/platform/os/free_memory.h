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
// pages its thread freed, and after the first large buffer is freed the
// allocator serves buffers of up to 32 MiB from those arenas too, so each
// turn's larger ones leave new holes. Here the threads share kHeapArenas
// arenas, and a block of kMapFrom bytes or more is mapped on its own and
// given back when freed. Called first in main, before any thread starts.
inline constexpr int kHeapArenas = 2;
inline constexpr int kMapFrom = 128 * 1024;
void TuneAllocator();

}  // namespace zedod::platform::os
