// Metric samples and the sink's fixed ring of 500 of them, where samples wait
// for the next upload; when the ring is full the newest sample takes the
// oldest one's slot and the loss is counted.
//
// THREAD-SAFETY: every member may be called from any thread; one lock guards
// the slots, `head_`, `size_` and `dropped_`, held only while a sample is
// stored or the ring is drained (a displaced sample is freed after it is
// released).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "provider/metrics.h"

namespace zedod::cli::metrics {

// Counts and gauges travel as series with these numbers; distributions as
// distribution points.
enum class MetricType : int { kCount = 1, kGauge = 3, kDistribution = -1 };

struct Sample {
  std::string name;
  MetricType type = MetricType::kCount;
  double value = 0;
  provider::MetricTags tags;  // already enriched
  int64_t timestamp = 0;      // whole seconds since 1970-01-01 UTC, when recorded
};

inline constexpr std::size_t kRingCapacity = 500;

class SampleRing {
 public:
  struct Stats {
    std::size_t size = 0;
    int64_t dropped = 0;
  };

  SampleRing();
  void Push(Sample sample);
  // The samples, oldest first, leaving the ring empty.
  std::vector<Sample> Drain();
  Stats GetStats() const;
  // Adds `n` to the dropped count when it is positive.
  void AddDropped(int64_t n);

 private:
  mutable std::mutex mu_;  // guards everything below
  std::vector<Sample> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace zedod::cli::metrics
