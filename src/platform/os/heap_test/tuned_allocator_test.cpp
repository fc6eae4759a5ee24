// TuneAllocator sets glibc's own allocator, which a sanitizer's allocator
// replaces, for the whole process: this test is built apart, without the
// sanitizers, in a binary of its own.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include "platform/os/free_memory.h"

namespace zedod::platform::os {
namespace {

long MinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A large buffer made, filled and freed again and again, as a tool input of
// tens of megabytes is copied on its way from the stream to the file.
long FaultsOfRepeatedCopies(std::size_t bytes, int copies) {
  char* source = static_cast<char*>(std::malloc(bytes));
  std::memset(source, 'x', bytes);
  const long before = MinorFaults();
  for (int i = 0; i < copies; ++i) {
    char* copy = static_cast<char*>(std::malloc(bytes));
    std::memcpy(copy, source, bytes);
    asm volatile("" : : "r"(copy) : "memory");
    std::free(copy);
  }
  const long faults = MinorFaults() - before;
  std::free(source);
  return faults;
}

TEST(TunedAllocator, LargeBlocksReuseTheirPagesUntilReleased) {
  constexpr std::size_t kBytes = std::size_t{48} << 20;
  constexpr long kPages = static_cast<long>(kBytes / 4096);
  // glibc's own choice maps every block over 32 MiB apart: each copy faults
  // in every page again.
  EXPECT_GT(FaultsOfRepeatedCopies(kBytes, 4), 3 * kPages);
  TuneAllocator();
  // Tuned, the copies after the first reuse the first one's pages.
  EXPECT_LT(FaultsOfRepeatedCopies(kBytes, 4), 2 * kPages);
  // And the pages go back to the system when asked.
  EXPECT_GE(mallinfo2().fordblks, kBytes);
  ReleaseFreeMemory();
  EXPECT_LT(mallinfo2().keepcost, kReleaseFreeFrom);
}

}  // namespace
}  // namespace zedod::platform::os
