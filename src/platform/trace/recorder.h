// A tracer provider that keeps every ended span in memory, for tests.
//
//   auto recorder = std::make_shared<RecordingProvider>();
//   auto previous = SetTracerProvider(recorder);
//   ... code under test ...
//   SetTracerProvider(previous);
//   recorder->Ended();
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace/trace.h"

namespace zedod::platform::trace {

struct SpanEvent {
  std::string name;
  std::vector<KeyValue> attributes;
  std::chrono::system_clock::time_point time{};
};

// What an ended span recorded.
struct SpanData {
  std::string name;
  std::string instrumentation_name;  // the tracer's name
  SpanKind kind = SpanKind::kInternal;
  SpanContext span_context;
  SpanContext parent;  // invalid for a root span
  std::vector<KeyValue> attributes;
  StatusCode status_code = StatusCode::kUnset;
  std::string status_description;
  std::vector<SpanEvent> events;
  std::chrono::system_clock::time_point start_time;
  std::chrono::system_clock::time_point end_time;

  // The value of attribute `key`, or nullptr.
  const AttributeValue* Attribute(std::string_view key) const;
};

// Every span it starts records and is sampled.
class RecordingProvider : public TracerProvider {
 public:
  RecordingProvider();

  std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) override;

  // The spans ended so far, in the order they ended.
  std::vector<SpanData> Ended() const;
  void Reset();

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace zedod::platform::trace
