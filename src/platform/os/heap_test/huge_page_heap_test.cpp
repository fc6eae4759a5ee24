// HugePageHeap works through glibc's own allocator, which a sanitizer's
// allocator replaces: this test is built apart, without the sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/huge_pages.h"
#include "platform/os/huge_pages_test_util.h"

namespace zedod::platform::os {
namespace {

bool HugePagesOnAdvice() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream text;
  text << enabled.rdbuf();
  return text.str().find("[never]") == std::string::npos && !text.str().empty();
}

TEST(HugePageHeap, SmallBlocksComeFromAnAdvisedTop) {
  if (!HugePagesOnAdvice()) GTEST_SKIP() << "no transparent huge pages here";
  std::vector<void*> blocks;
  blocks.reserve(std::size_t{1} << 17);
  {
    HugePageHeap heap(std::size_t{64} << 20);
    ASSERT_TRUE(heap.advised());
    const auto* top = static_cast<char*>(::sbrk(0));
    // 16 MiB of conversation-sized strings: all from the room made, and
    // past its first whole huge page, in advised memory.
    for (std::size_t made = 0; made < (std::size_t{16} << 20); made += 160) {
      blocks.push_back(std::malloc(160));
    }
    EXPECT_LE(static_cast<const char*>(blocks.back()), top);
    EXPECT_EQ(static_cast<const char*>(::sbrk(0)), top) << "the heap grew again";
    EXPECT_NE(VmFlagsOfMappingHolding(blocks.back()).find(" hg"), std::string::npos)
        << VmFlagsOfMappingHolding(blocks.back());
  }
  for (void* b : blocks) std::free(b);
}

TEST(HugePageHeap, WhatStaysUnusedIsGivenBackAfter) {
  const auto* before = static_cast<char*>(::sbrk(0));
  { HugePageHeap heap(std::size_t{64} << 20); }
  // The next block freed into the heap's top lets the room go.
  std::free(std::malloc(4096));
  EXPECT_LT(static_cast<const char*>(::sbrk(0)) - before, std::ptrdiff_t{1} << 20);
}

TEST(HugePageHeap, SmallOrHugeRequestsChangeNothing) {
  const auto* before = static_cast<char*>(::sbrk(0));
  for (const std::size_t bytes : {std::size_t{0}, std::size_t{1} << 20, std::size_t{1} << 40}) {
    HugePageHeap heap(bytes);
    EXPECT_FALSE(heap.advised()) << bytes;
  }
  EXPECT_EQ(static_cast<const char*>(::sbrk(0)), before);
}

}  // namespace
}  // namespace zedod::platform::os
