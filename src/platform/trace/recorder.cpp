/*
 * Keeps a copy of each ended span in one mutex-guarded list that tests read back. The provider,
 * its tracers and their spans share ownership of that list, so a span may end after its provider
 * is gone. Starting a span does not touch the list; only ending one does.
 */
#include "platform/trace/recorder.h"

#include <algorithm>
#include <utility>

#include "platform/trace/data_span.h"

namespace zedod::platform::trace {

struct RecordingProvider::Store {
  std::mutex mu;
  std::vector<SpanData> ended;
};

namespace {

class RecordingSpan final : public DataSpan {
 public:
  RecordingSpan(std::shared_ptr<RecordingProvider::Store> store, SpanData data)
      : DataSpan(std::move(data)), store_(std::move(store)) {}

 private:
  void Finish(const SpanData& data) override {
    std::lock_guard lock(store_->mu);
    store_->ended.push_back(data);
  }

  std::shared_ptr<RecordingProvider::Store> store_;
};

class RecordingTracer final : public Tracer {
 public:
  RecordingTracer(std::shared_ptr<RecordingProvider::Store> store, std::string name)
      : store_(std::move(store)), name_(std::move(name)) {}

 protected:
  std::shared_ptr<Span> NewSpan(const SpanContext& parent, std::string_view name,
                                StartOptions options) override {
    return std::make_shared<RecordingSpan>(store_, NewSpanData(parent, name, name_, options));
  }

 private:
  std::shared_ptr<RecordingProvider::Store> store_;
  std::string name_;
};

}  // namespace

// Returns the first match of a linear search. The pointer leads into this object's own vector, so
// `Ended()[0].Attribute(key)` dangles once the statement ends; keep the SpanData alive while using
// it.
const AttributeValue* SpanData::Attribute(std::string_view key) const {
  auto it = std::ranges::find(attributes, key, &KeyValue::key);
  return it == attributes.end() ? nullptr : &it->value;
}

RecordingProvider::RecordingProvider() : store_(std::make_shared<Store>()) {}

std::shared_ptr<Tracer> RecordingProvider::GetTracer(std::string_view instrumentation_name) {
  return std::make_shared<RecordingTracer>(store_, std::string(instrumentation_name));
}

// Returns a copy made under the lock, so later ends and Reset do not change what the caller holds.
std::vector<SpanData> RecordingProvider::Ended() const {
  std::lock_guard lock(store_->mu);
  return store_->ended;
}

// Spans already started are unaffected: one that ends after this call is still recorded.
void RecordingProvider::Reset() {
  std::lock_guard lock(store_->mu);
  store_->ended.clear();
}

}  // namespace zedod::platform::trace
