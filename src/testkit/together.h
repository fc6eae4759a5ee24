// Running one body on several threads released at the same moment, for tests
// of a shared file's lock: every thread is started and waits at a latch, and
// none begins before the last has arrived. Header-only, like proc.h, so test
// binaries of any package use it without linking the test kit. Called from a
// test's thread; `body` runs on the started threads.
#pragma once

#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace zedod::testkit {

// Runs body(0) … body(n - 1), each on a thread of its own, all released
// together; returns when every one has ended.
inline void RunTogether(int n, const std::function<void(int)>& body) {
  std::latch start(n);
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
}

}  // namespace zedod::testkit
