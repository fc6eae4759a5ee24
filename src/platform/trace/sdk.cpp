/*
 * Carries ended spans from the thread that ends them to the exporters. A span hands its data to
 * each processor in turn; the simple one exports on the spot, the batching one queues a copy for
 * its own thread. In the batching processor one mutex guards the queue, the flush counters and the
 * stop flags, and one condition variable serves both the worker and the callers waiting for a
 * flush.
 */
#include "platform/trace/sdk.h"

#include <algorithm>
#include <utility>

#include "platform/trace/data_span.h"

namespace zedod::platform::trace {

// Shared by the provider, its tracers and their spans, so processors outlive the last span. The
// list is filled in the provider's constructor and only read afterwards, which is why it is walked
// without a lock.
struct SdkTracerProvider::State {
  std::vector<std::shared_ptr<SpanProcessor>> processors;
};

namespace {

class SdkSpan final : public DataSpan {
 public:
  SdkSpan(std::shared_ptr<SdkTracerProvider::State> state, SpanData data)
      : DataSpan(std::move(data)), state_(std::move(state)) {}

 private:
  void Finish(const SpanData& data) override {
    for (const auto& p : state_->processors) p->OnEnd(data);
  }

  std::shared_ptr<SdkTracerProvider::State> state_;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider::State> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

 protected:
  std::shared_ptr<Span> NewSpan(const SpanContext& parent, std::string_view name,
                                StartOptions options) override {
    return std::make_shared<SdkSpan>(state_, NewSpanData(parent, name, name_, options));
  }

 private:
  std::shared_ptr<SdkTracerProvider::State> state_;
  std::string name_;
};

}  // namespace

SimpleSpanProcessor::SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter)
    : exporter_(std::move(exporter)) {}

void SimpleSpanProcessor::OnEnd(const SpanData& span) {
  // Held during the export, so exports run one at a time and Shutdown waits for a running one.
  std::lock_guard lock(mu_);
  if (!exporter_) return;
  (void)exporter_->Export(base::Context::Background(), std::span<const SpanData>(&span, 1));
}

void SimpleSpanProcessor::Shutdown(SteadyTime) {
  std::lock_guard lock(mu_);
  exporter_.reset();
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options), export_ctx_(base::Context::Background()) {
  std::tie(export_ctx_, cancel_exports_) = base::WithCancel(base::Context::Background());
  // Started last, because Loop uses the other members at once.
  thread_ = std::thread([this] { Loop(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { Shutdown(std::chrono::steady_clock::now()); }

void BatchSpanProcessor::OnEnd(const SpanData& span) {
  std::lock_guard lock(mu_);
  // A full queue drops the new span and keeps the older ones, so ending a span never waits for the
  // exporter.
  if (stopping_ || queue_.size() >= options_.max_queue_size) return;
  queue_.push_back(span);
  if (queue_.size() >= options_.max_export_batch_size) cv_.notify_all();
}

void BatchSpanProcessor::ForceFlush(SteadyTime deadline) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  // Each call takes its own number and waits until the worker has finished that one. If two
  // callers take 5 and 6 before the worker looks, a single pass sets flush_done_ to 6 and releases
  // both.
  const std::uint64_t generation = ++flush_requested_;
  cv_.notify_all();
  cv_.wait_until(lock, deadline, [&] { return flush_done_ >= generation || stopped_; });
}

void BatchSpanProcessor::Shutdown(SteadyTime deadline) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  ForceFlush(deadline);
  {
    std::lock_guard lock(mu_);
    // Set only after the flush, since OnEnd refuses spans from here on and the worker leaves
    // without draining the queue.
    stopping_ = true;
  }
  cv_.notify_all();
  // Whatever still runs has had its time.
  cancel_exports_();
  if (thread_.joinable()) thread_.join();
}

void BatchSpanProcessor::Loop() {
  auto next = std::chrono::steady_clock::now() + options_.schedule_delay;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait_until(lock, next, [&] {
      return stopping_ || flush_requested_ > flush_done_ ||
             queue_.size() >= options_.max_export_batch_size;
    });
    if (stopping_) break;
    const std::uint64_t flushing = flush_requested_;
    // With the default limits, 600 queued spans and nothing due, one batch of 512 goes out and 88
    // wait for the tick; when due, both batches go out.
    const bool due = std::chrono::steady_clock::now() >= next || flushing > flush_done_;
    // A flush or a due tick empties the queue; a full batch goes alone.
    do {
      const std::size_t n = std::min(queue_.size(), options_.max_export_batch_size);
      if (n == 0) break;
      std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                  std::make_move_iterator(queue_.begin() + n));
      queue_.erase(queue_.begin(), queue_.begin() + n);
      // The batch has left the queue, so spans can keep ending while the export runs unlocked.
      lock.unlock();
      auto [ctx, cancel] = base::WithTimeout(export_ctx_, options_.export_timeout);
      (void)exporter_->Export(ctx, batch);
      cancel();
      lock.lock();
    } while (due && !stopping_);
    if (due) next = std::chrono::steady_clock::now() + options_.schedule_delay;
    if (flushing > flush_done_) {
      flush_done_ = flushing;
      cv_.notify_all();
    }
  }
  // Releases flush callers that would otherwise wait until their deadline.
  stopped_ = true;
  cv_.notify_all();
}

SdkTracerProvider::SdkTracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors)
    : state_(std::make_shared<State>()) {
  state_->processors = std::move(processors);
}

std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(std::string_view instrumentation_name) {
  return std::make_shared<SdkTracer>(state_, std::string(instrumentation_name));
}

void SdkTracerProvider::ForceFlush(SteadyTime deadline) {
  for (const auto& p : state_->processors) p->ForceFlush(deadline);
}

void SdkTracerProvider::Shutdown(SteadyTime deadline) {
  // The deadline is a point in time, so a processor that uses 8 of 10 s leaves 2 s for the next.
  for (const auto& p : state_->processors) p->Shutdown(deadline);
}

}  // namespace zedod::platform::trace
