#include "platform/os/huge_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/os/huge_pages_test_util.h"

namespace zedod::platform::os {
namespace {

TEST(HugePages, AdvisesOnlyTheWholeHugePagesInsideABlock) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
    GTEST_SKIP() << "no transparent huge pages in this kernel";
  }
  constexpr std::size_t kSpan = 8 * kHugePage;
  void* map = ::mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* base = static_cast<char*>(map);
  const auto addr = reinterpret_cast<std::uintptr_t>(base);
  char* aligned = base + ((kHugePage - addr % kHugePage) % kHugePage);

  // Too small, or holding no whole huge page: nothing changes, nothing fails.
  AdviseHugePages(aligned + 1, kHugePage);
  AdviseHugePages(aligned, kHugePage - 1);
  AdviseHugePages(nullptr, 0);
  std::string whole = VmFlagsOfMappingHolding(base);
  ASSERT_FALSE(whole.empty());
  EXPECT_EQ(whole.find(" hg"), std::string::npos) << whole;

  // A block that starts and ends inside huge pages: only the whole ones in
  // between are advised, which splits the mapping around them.
  AdviseHugePages(aligned + 100, 3 * kHugePage);
  const std::string advised = VmFlagsOfMappingHolding(aligned + kHugePage);
  ASSERT_FALSE(advised.empty());
  EXPECT_NE(advised.find(" hg"), std::string::npos) << advised;
  if (aligned != base) {
    EXPECT_EQ(VmFlagsOfMappingHolding(base).find(" hg"), std::string::npos);
  }
  ::munmap(map, kSpan);
}

}  // namespace
}  // namespace zedod::platform::os
