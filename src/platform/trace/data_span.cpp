/*
 * Builds span records and changes them under the span's own lock until End. NewSpanData fills in
 * the identity, start time and first attributes; the setters then edit that record, and End stamps
 * it and passes it to Finish. Once ended_ is set, a later change or a second End returns without
 * effect.
 */
#include "platform/trace/data_span.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace zedod::platform::trace {

void UpsertAttribute(std::vector<KeyValue>& into, const KeyValue& kv) {
  auto it = std::ranges::find(into, kv.key, &KeyValue::key);
  if (it != into.end()) {
    it->value = kv.value;
  } else {
    into.push_back(kv);
  }
}

SpanData NewSpanData(const SpanContext& parent, std::string_view name,
                     std::string_view tracer_name, const StartOptions& options) {
  SpanData data;
  data.name = std::string(name);
  data.instrumentation_name = std::string(tracer_name);
  data.kind = options.kind;
  data.parent = parent;
  data.span_context.trace_id = parent.IsValid() ? parent.trace_id : NewTraceId();
  data.span_context.span_id = NewSpanId();
  data.span_context.sampled = true;
  // Inserted one at a time, so a repeated key keeps its first position but takes its last value.
  for (const KeyValue& kv : options.attributes) UpsertAttribute(data.attributes, kv);
  data.start_time = std::chrono::system_clock::now();
  return data;
}

bool DataSpan::IsRecording() const {
  std::lock_guard lock(mu_);
  return !ended_;
}

void DataSpan::SetAttributes(const std::vector<KeyValue>& attributes) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  for (const KeyValue& kv : attributes) UpsertAttribute(data_.attributes, kv);
}

void DataSpan::SetStatus(StatusCode code, std::string_view description) {
  std::lock_guard lock(mu_);
  // A lower status code does not replace a higher one, while an equal code replaces the
  // description.
  if (ended_ || data_.status_code > code) return;
  data_.status_code = code;
  data_.status_description = code == StatusCode::kError ? std::string(description) : "";
}

void DataSpan::RecordError(const base::Error& err) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  data_.events.push_back(
      {"exception", {String("exception.message", err.What())}, std::chrono::system_clock::now()});
}

void DataSpan::End() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    data_.end_time = std::chrono::system_clock::now();
  }
  // Read without the lock, which a Finish that calls back into this span would otherwise deadlock
  // on.
  Finish(data_);
}

}  // namespace zedod::platform::trace
