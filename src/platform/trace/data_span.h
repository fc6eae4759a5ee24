// The span that keeps its data while it runs and hands the whole record on
// when it ends: what the recording provider and the exporting provider
// share. Only where an ended span goes differs. Spans are ended and changed
// from any thread; one lock per span.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "platform/trace/recorder.h"
#include "platform/trace/trace.h"

namespace zedod::platform::trace {

// Sets `kv` in `into`, replacing an attribute of the same key.
void UpsertAttribute(std::vector<KeyValue>& into, const KeyValue& kv);

// The record of a new span of `tracer_name`: a child of `parent` when that
// is valid, else the root of a new trace; started now.
SpanData NewSpanData(const SpanContext& parent, std::string_view name,
                     std::string_view tracer_name, const StartOptions& options);

class DataSpan : public Span {
 public:
  explicit DataSpan(SpanData data) : data_(std::move(data)) {}

  SpanContext span_context() const override { return data_.span_context; }
  bool IsRecording() const override;
  void SetAttributes(const std::vector<KeyValue>& attributes) override;
  void SetStatus(StatusCode code, std::string_view description) override;
  void RecordError(const base::Error& err) override;
  // Stamps the end once and hands the record to Finish, outside the lock:
  // an ended span's data no longer changes.
  void End() override;

 protected:
  virtual void Finish(const SpanData& data) = 0;

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

}  // namespace zedod::platform::trace
