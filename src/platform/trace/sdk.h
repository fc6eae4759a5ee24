// The tracer provider of a traced process: every span records, and each
// ended span goes to the provider's span processors, which hand it to
// exporters, either at once on the ending thread (SimpleSpanProcessor, for a
// local file) or in batches from a thread of their own (BatchSpanProcessor,
// for a collector over the network).
//
//   auto exporter = std::make_shared<OtlpHttpExporter>(options);
//   auto provider = std::make_shared<SdkTracerProvider>(
//       std::vector<std::shared_ptr<SpanProcessor>>{
//           std::make_shared<BatchSpanProcessor>(exporter)});
//   SetTracerProvider(provider);
//   ...
//   provider->Shutdown(steady_clock::now() + 10s);
//
// THREAD-SAFETY: spans may be started and ended on any thread; ForceFlush may
// be called from any thread while spans end; Shutdown once, by the owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/trace/recorder.h"
#include "platform/trace/trace.h"

namespace zedod::platform::trace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Sends finished spans somewhere.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `spans`; gives up when `ctx` ends.
  virtual base::Status Export(const base::Context& ctx, std::span<const SpanData> spans) = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the thread that ended the span.
  virtual void OnEnd(const SpanData& span) = 0;
  // Waits until every span ended before the call is exported, or `deadline`.
  virtual void ForceFlush(SteadyTime deadline) = 0;
  // Flushes as ForceFlush does, then stops; spans ended later are dropped.
  virtual void Shutdown(SteadyTime deadline) = 0;
};

// Exports each span on the thread that ends it, one at a time.
class SimpleSpanProcessor final : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter);
  void OnEnd(const SpanData& span) override;
  void ForceFlush(SteadyTime) override {}
  void Shutdown(SteadyTime deadline) override;

 private:
  std::mutex mu_;
  std::shared_ptr<SpanExporter> exporter_;  // null once shut down
};

struct BatchOptions {
  std::size_t max_queue_size = 2048;  // spans beyond are dropped
  std::chrono::milliseconds schedule_delay{5000};
  std::size_t max_export_batch_size = 512;
  std::chrono::milliseconds export_timeout{30000};
};

// Queues ended spans and exports them from its own thread: after the
// schedule delay, as soon as a batch is full, and on ForceFlush. A failed
// export is dropped silently.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options = {});
  ~BatchSpanProcessor() override;  // shuts down at once when Shutdown was not called

  void OnEnd(const SpanData& span) override;
  void ForceFlush(SteadyTime deadline) override;
  // Past the deadline an export still running is cancelled; the thread is
  // joined before this returns.
  void Shutdown(SteadyTime deadline) override;

 private:
  void Loop();

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  std::uint64_t flush_requested_ = 0;  // generations asked for
  std::uint64_t flush_done_ = 0;       // generations done
  bool stopping_ = false;
  bool stopped_ = false;
  base::Context export_ctx_;
  base::CancelFunc cancel_exports_;
  std::thread thread_;
};

// Every span records, is sampled and goes to the processors when it ends.
class SdkTracerProvider final : public TracerProvider {
 public:
  explicit SdkTracerProvider(std::vector<std::shared_ptr<SpanProcessor>> processors);

  std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) override;
  void ForceFlush(SteadyTime deadline);
  // Shuts every processor down within the one deadline.
  void Shutdown(SteadyTime deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zedod::platform::trace
