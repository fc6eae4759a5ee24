/*
 * Builds each thread's engine on its first call; thread_local ownership frees it at thread exit.
 */
#include "base/thread_random.h"

#include <memory>

namespace zedod::base {

std::mt19937_64& ThreadRandom() {
  thread_local std::unique_ptr<std::mt19937_64> rng;
  if (!rng) rng = std::make_unique<std::mt19937_64>(std::random_device{}());
  return *rng;
}

}  // namespace zedod::base
