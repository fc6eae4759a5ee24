#include "platform/os/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <cstdlib>

namespace zedod::platform::os {

void AdviseHugePages(void* data, std::size_t bytes) {
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
  if (bytes < kHugePage || end <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

#if defined(__GLIBC__)
namespace {
// glibc's own settings, to go back to.
constexpr int kDefaultTopPad = 128 * 1024;
constexpr int kDefaultMmapMax = 65536;
}  // namespace

HugePageHeap::HugePageHeap(std::size_t bytes) {
  if (bytes < 2 * kHugePage || bytes > (std::size_t{1} << 30)) return;
  // The heap grows, and gives back, keeping this much free at its top. A
  // sanitizer's allocator refuses the setting. Once one is set, glibc's
  // thresholds stay where they stand instead of adapting.
  if (::mallopt(M_TOP_PAD, static_cast<int>(bytes)) == 0) return;
  padded_ = true;
  // One block of the whole size, taken from the heap instead of mapped apart,
  // grows the heap now; freed, it stays as the heap's free top.
  ::mallopt(M_MMAP_MAX, 0);
  void* block = std::malloc(bytes);
  ::mallopt(M_MMAP_MAX, kDefaultMmapMax);
  if (block == nullptr) return;
  const auto start = reinterpret_cast<std::uintptr_t>(block);
  const auto top = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  std::free(block);
  // A heap that could not grow in place took its room elsewhere.
  if (start >= top || top - start < bytes) return;
  AdviseHugePages(reinterpret_cast<void*>(start), top - start);
  advised_ = true;
}

HugePageHeap::~HugePageHeap() {
  if (padded_) ::mallopt(M_TOP_PAD, kDefaultTopPad);
}
#else
HugePageHeap::HugePageHeap(std::size_t) {}
HugePageHeap::~HugePageHeap() = default;
#endif

}  // namespace zedod::platform::os
