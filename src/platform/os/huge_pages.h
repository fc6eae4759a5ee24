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

// Room for a burst of small blocks in huge pages: while one lives, malloc's
// main heap keeps at least `bytes` free at its top, advised for huge pages,
// so the many small blocks made from it (the strings of a long conversation
// being read) fault in a huge page at a time. A hint, as above. It works
// through glibc's own allocator; elsewhere, and under a sanitizer's
// allocator, it does nothing. Its end lets the heap give back what stayed
// unused. One at a time; any thread, though only the main thread's blocks
// come from the main heap.
class HugePageHeap {
 public:
  explicit HugePageHeap(std::size_t bytes);
  ~HugePageHeap();
  HugePageHeap(const HugePageHeap&) = delete;
  HugePageHeap& operator=(const HugePageHeap&) = delete;

  // Whether the heap was grown and advised.
  bool advised() const { return advised_; }

 private:
  bool padded_ = false;  // the heap's top padding was raised
  bool advised_ = false;
};

}  // namespace zedod::platform::os
