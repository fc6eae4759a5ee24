#include "platform/os/free_memory.h"

#include <malloc.h>

namespace zedod::platform::os {

void ReleaseFreeMemory() {
  if (mallinfo2().fordblks >= kReleaseFreeFrom) ::malloc_trim(0);
}

}  // namespace zedod::platform::os
