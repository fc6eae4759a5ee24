/*
 * Labels each counter, gauge and histogram value with its kind and appends it to one list, so the
 * order across all three is the order in which the calls took mu_. Readers get copies made under
 * the same lock, so a test can look while other threads still record.
 */
#include "testkit/recording_metric_sink.h"

namespace zedod::testkit {

void RecordingMetricSink::Counter(std::string_view name, double value,
                                  const provider::MetricTags& tags) {
  Add("counter", name, value, tags);
}

void RecordingMetricSink::Gauge(std::string_view name, double value,
                                const provider::MetricTags& tags) {
  Add("gauge", name, value, tags);
}

void RecordingMetricSink::Histogram(std::string_view name, double value,
                                    const provider::MetricTags& tags) {
  Add("histogram", name, value, tags);
}

void RecordingMetricSink::Close() {
  std::lock_guard lock(mu_);
  // Only sets the flag; values that arrive afterwards are still recorded.
  closed_ = true;
}

void RecordingMetricSink::Add(std::string_view kind, std::string_view name, double value,
                              const provider::MetricTags& tags) {
  std::lock_guard lock(mu_);
  // The views are copied into strings, since the caller's text need not outlive the call.
  records_.push_back({std::string(kind), std::string(name), value, tags});
}

std::vector<MetricRecord> RecordingMetricSink::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<MetricRecord> RecordingMetricSink::Named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<MetricRecord> out;
  for (const MetricRecord& r : records_) {
    if (r.name == name) out.push_back(r);
  }
  return out;
}

bool RecordingMetricSink::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace zedod::testkit
