#include "base/thread_random.h"

#include <gtest/gtest.h>

#include <thread>

namespace zedod::base {
namespace {

// Each thread draws from a generator of its own, kept for the thread's life.
TEST(ThreadRandomTest, OneGeneratorPerThread) {
  std::mt19937_64* mine = &ThreadRandom();
  EXPECT_EQ(&ThreadRandom(), mine);
  std::mt19937_64* other = nullptr;
  std::thread([&] {
    other = &ThreadRandom();
    (*other)();
  }).join();
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace zedod::base
