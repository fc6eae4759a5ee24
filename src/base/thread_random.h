// A pseudo-random generator per thread, for draws that need not be secret
// (retry jitter, trace ids, tips). Cryptographic randomness is crypto.h's.
//
// THREAD-SAFETY: each thread gets its own generator; never hand it to
// another thread.
#pragma once

#include <random>

namespace zedod::base {

// This thread's generator, seeded from std::random_device on its first use.
// It lives on the heap: a thread that never draws pays nothing for it, where
// a thread_local engine (2.5 KB) would be zeroed by every thread's start.
std::mt19937_64& ThreadRandom();

}  // namespace zedod::base
