// Transparent huge pages for a large block of memory that is about to be
// written from front to back, such as the array a long conversation is read
// into: each 2 MiB page then costs one fault instead of 512. Any thread.
#pragma once

#include <cstddef>

namespace zedod::platform::os {

// Below this many bytes nothing is advised: a block must span whole huge
// pages for the advice to matter.
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Advises huge pages for the whole 2 MiB pages inside [data, data + bytes).
// A hint only: where the system offers no huge pages, or refuses, the block
// stays as it is. The block must be memory this process owns and keeps mapped.
void AdviseHugePages(void* data, std::size_t bytes);

}  // namespace zedod::platform::os
