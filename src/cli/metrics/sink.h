// The metric sink of the interactive session: model clients, the permission
// classifier, the compactor, the MCP manager and the agent record counters,
// gauges and timings through provider::MetricSink; this sink tags each sample
// with the platform, the build and the caller's tags, keeps it in a ring of
// 500 (ring.h), and the uploader (uploader.h) posts them to the backend every
// 10 s. New returns a NopMetricSink whenever metrics are off.
//
// The interactive session creates one sink and closes it at exit, after the
// analytics tracker; the headless run creates none.
//
// THREAD-SAFETY: Counter, Gauge and Histogram may be called from any thread,
// concurrently with each other, with Flush and with the upload loop; they
// never wait for the network. Close from one thread; samples recorded after
// it are never uploaded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ticker.h"
#include "cli/metrics/ring.h"
#include "cli/metrics/uploader.h"
#include "cli/telemetry/common.h"
#include "cli/telemetry/upload_log.h"
#include "provider/metrics.h"

namespace zedod::cli::metrics {

class Sink final : public provider::ClosableMetricSink {
 public:
  Sink(const provider::MetricTags& base_tags, const base::Clock& clock,
       std::shared_ptr<telemetry::UploadLog> log);
  ~Sink() override;

  void Counter(std::string_view name, double value, const provider::MetricTags& tags) override;
  void Gauge(std::string_view name, double value, const provider::MetricTags& tags) override;
  void Histogram(std::string_view name, double value, const provider::MetricTags& tags) override;

  // Uploads what is queued now, on the caller's thread.
  void Flush();
  // The uploader's close (a final upload within its limit), then the log
  // file is closed. Idempotent.
  void Close() override;

  SampleRing::Stats Stats() const { return ring_.GetStats(); }

  // Starts the uploader on this sink's ring and log (called once, by New).
  void Start(UploaderConfig config);

 private:
  // A sample without a name is ignored; one whose value is not a finite
  // number is refused and counted as dropped, as JSON cannot carry it.
  void Enqueue(std::string_view name, MetricType type, double value,
               const provider::MetricTags& tags);

  const provider::MetricTags base_tags_;  // the automatic tags and the super tags, merged
  const base::Clock& clock_;
  const std::shared_ptr<telemetry::UploadLog> log_;
  SampleRing ring_;
  std::unique_ptr<Uploader> uploader_;  // last: its thread uses the members above
};

// Seams for tests; the defaults are the real ones.
struct Options {
  telemetry::GetenvFunc getenv;        // the process environment when empty (HOME too)
  const base::Clock* clock = nullptr;  // sample times, log lines, elapsed times
  std::function<std::unique_ptr<base::Ticker>()> new_ticker;  // every 10 s when empty
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds close_timeout{20000};
  telemetry::WarnFunc warn;  // notices about the log; standard error when empty
};

// A working Sink, or a NopMetricSink when any of these holds, in this order:
// `disabled` (the settings' analytics switch); ZEDOD_DATADOG_DISABLED is "1"
// or "true"; `version` is "dev" and ZEDOD_DATADOG_DEV is empty; `gateway` is
// empty or there is no token source. `log_path` "-" keeps no log, "" means
// ~/.zedod/metrics/upload.log (no log without a home folder). Every sample
// carries "os", "arch", "sdk_version" (the version) and the super tags,
// which its own tags may replace. Never fails.
std::shared_ptr<provider::MetricSink> New(bool disabled, std::string_view gateway,
                                          TokenSource token_source, std::string_view version,
                                          const std::optional<provider::MetricTags>& super_tags,
                                          std::string_view log_path, const Options& options = {});

}  // namespace zedod::cli::metrics
