/*
 * Swaps a null sink for a no-op one; others pass through.
 */
#include "provider/metrics.h"

#include <utility>

namespace zedod::provider {

std::shared_ptr<MetricSink> SinkOrNop(std::shared_ptr<MetricSink> sink) {
  if (sink) return sink;
  return std::make_shared<NopMetricSink>();
}

}  // namespace zedod::provider
