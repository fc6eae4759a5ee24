// Timing helpers shared by the benchmark programs that measure by hand
// rather than through Google Benchmark. Header-only.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace zedod::bench {

// The median of `runs` timings of `fn`, in microseconds.
template <class Fn>
double MedianMicros(int runs, Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

// This process's CPU time in seconds, which a busy machine does not inflate
// as it does wall time (a child's own time is not counted).
inline double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The pause before a timed key. The UI draws at most one frame per 16 ms,
// and a key's follow-up messages (the cursor's blink restarted, hints
// rebuilt) draw a frame of their own soon after it; a key sent straight
// after them is timed against that limit rather than against the work it
// causes. A fast typist's keys come about 80 ms apart.
inline void KeyPause() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace zedod::bench
