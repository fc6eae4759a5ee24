// RecordingMetricSink: a metric sink for tests that keeps every value it is
// given, in order, and whether it was closed. Safe for concurrent use.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "provider/metrics.h"

namespace zedod::testkit {

struct MetricRecord {
  std::string kind;  // "counter", "gauge" or "histogram"
  std::string name;
  double value = 0;
  provider::MetricTags tags;
};

class RecordingMetricSink final : public provider::ClosableMetricSink {
 public:
  void Counter(std::string_view name, double value, const provider::MetricTags& tags) override;
  void Gauge(std::string_view name, double value, const provider::MetricTags& tags) override;
  void Histogram(std::string_view name, double value, const provider::MetricTags& tags) override;
  void Close() override;

  std::vector<MetricRecord> Records() const;
  // The records with this name, in order.
  std::vector<MetricRecord> Named(std::string_view name) const;
  bool Closed() const;

 private:
  void Add(std::string_view kind, std::string_view name, double value,
           const provider::MetricTags& tags);

  mutable std::mutex mu_;
  std::vector<MetricRecord> records_;
  bool closed_ = false;
};

}  // namespace zedod::testkit
