// Metric sinks: where model clients, the agent and other services record
// counters, gauges and histograms.
//
// The backend metrics uploader implements MetricSink (and ClosableMetricSink,
// so the interactive session can flush it at exit); model clients, the agent,
// the compactor and the checkpoint tracker call it, from several threads at
// once, so every implementation must be safe for concurrent use. Holders of an
// optional sink keep SinkOrNop(sink) and call it without further checks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace zedod::provider {

using MetricTags = std::map<std::string, std::string>;

class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Counter(std::string_view name, double value, const MetricTags& tags) = 0;
  virtual void Gauge(std::string_view name, double value, const MetricTags& tags) = 0;
  virtual void Histogram(std::string_view name, double value, const MetricTags& tags) = 0;
};

// A sink with buffered data that must be flushed once at exit.
class ClosableMetricSink : public MetricSink {
 public:
  virtual void Close() = 0;
};

// Drops everything.
class NopMetricSink final : public MetricSink {
 public:
  void Counter(std::string_view, double, const MetricTags&) override {}
  void Gauge(std::string_view, double, const MetricTags&) override {}
  void Histogram(std::string_view, double, const MetricTags&) override {}
};

// `sink` itself, or a NopMetricSink when it is null; never null.
std::shared_ptr<MetricSink> SinkOrNop(std::shared_ptr<MetricSink> sink);

}  // namespace zedod::provider
