/*
 * Asks glibc how much heap lies free and trims it past a threshold; the malloc options set here
 * are process-wide.
 */
#include "platform/os/free_memory.h"

#include <malloc.h>

namespace zedod::platform::os {

void ReleaseFreeMemory() {
  if (mallinfo2().fordblks >= kReleaseFreeFrom) ::malloc_trim(0);
}

void TuneAllocator() {
  ::mallopt(M_ARENA_MAX, kHeapArenas);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockMax));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapBlockMax));
}

}  // namespace zedod::platform::os
