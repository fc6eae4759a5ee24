#include "platform/trace/recorder.h"

#include <algorithm>
#include <utility>

namespace zedod::platform::trace {

struct RecordingProvider::Store {
  std::mutex mu;
  std::vector<SpanData> ended;
};

namespace {

void Upsert(std::vector<KeyValue>& into, const KeyValue& kv) {
  auto it = std::ranges::find(into, kv.key, &KeyValue::key);
  if (it != into.end()) {
    it->value = kv.value;
  } else {
    into.push_back(kv);
  }
}

class RecordingSpan final : public Span {
 public:
  RecordingSpan(std::shared_ptr<RecordingProvider::Store> store, SpanData data)
      : store_(std::move(store)), data_(std::move(data)) {}

  SpanContext span_context() const override { return data_.span_context; }

  bool IsRecording() const override {
    std::lock_guard lock(mu_);
    return !ended_;
  }

  void SetAttributes(const std::vector<KeyValue>& attributes) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    for (const KeyValue& kv : attributes) Upsert(data_.attributes, kv);
  }

  void SetStatus(StatusCode code, std::string_view description) override {
    std::lock_guard lock(mu_);
    if (ended_ || data_.status_code > code) return;
    data_.status_code = code;
    data_.status_description = code == StatusCode::kError ? std::string(description) : "";
  }

  void RecordError(const base::Error& err) override {
    std::lock_guard lock(mu_);
    if (ended_) return;
    data_.events.push_back({"exception", {String("exception.message", err.What())}});
  }

  void End() override {
    SpanData done;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end_time = std::chrono::system_clock::now();
      done = data_;
    }
    std::lock_guard lock(store_->mu);
    store_->ended.push_back(std::move(done));
  }

 private:
  std::shared_ptr<RecordingProvider::Store> store_;
  mutable std::mutex mu_;
  bool ended_ = false;
  SpanData data_;
};

class RecordingTracer final : public Tracer {
 public:
  RecordingTracer(std::shared_ptr<RecordingProvider::Store> store, std::string name)
      : store_(std::move(store)), name_(std::move(name)) {}

 protected:
  std::shared_ptr<Span> NewSpan(const SpanContext& parent, std::string_view name,
                                StartOptions options) override {
    SpanData data;
    data.name = std::string(name);
    data.instrumentation_name = name_;
    data.kind = options.kind;
    data.parent = parent;
    data.span_context.trace_id = parent.IsValid() ? parent.trace_id : NewTraceId();
    data.span_context.span_id = NewSpanId();
    data.span_context.sampled = true;
    for (const KeyValue& kv : options.attributes) Upsert(data.attributes, kv);
    data.start_time = std::chrono::system_clock::now();
    return std::make_shared<RecordingSpan>(store_, std::move(data));
  }

 private:
  std::shared_ptr<RecordingProvider::Store> store_;
  std::string name_;
};

}  // namespace

const AttributeValue* SpanData::Attribute(std::string_view key) const {
  auto it = std::ranges::find(attributes, key, &KeyValue::key);
  return it == attributes.end() ? nullptr : &it->value;
}

RecordingProvider::RecordingProvider() : store_(std::make_shared<Store>()) {}

std::shared_ptr<Tracer> RecordingProvider::GetTracer(std::string_view instrumentation_name) {
  return std::make_shared<RecordingTracer>(store_, std::string(instrumentation_name));
}

std::vector<SpanData> RecordingProvider::Ended() const {
  std::lock_guard lock(store_->mu);
  return store_->ended;
}

void RecordingProvider::Reset() {
  std::lock_guard lock(store_->mu);
  store_->ended.clear();
}

}  // namespace zedod::platform::trace
