/*
 * Builds the metric sink and turns each recorded value into a tagged, timestamped sample. New
 * applies the off switches, settles the log path and base tags, then constructs the sink and
 * starts its uploader. The three recording calls meet in Enqueue, which only touches the ring; the
 * uploader drains that ring on its own thread or on a caller's Flush. Start has to run before
 * Flush or Close can upload anything, since both skip a missing uploader.
 */
#include "cli/metrics/sink.h"

#include <cmath>
#include <utility>

#include "platform/os/platform_name.h"

namespace zedod::cli::metrics {

namespace {

constexpr std::string_view kDisabledEnv = "ZEDOD_DATADOG_DISABLED";
constexpr std::string_view kDevEnv = "ZEDOD_DATADOG_DEV";

}  // namespace

Sink::Sink(const provider::MetricTags& base_tags, const base::Clock& clock,
           std::shared_ptr<telemetry::UploadLog> log)
    : base_tags_(base_tags), clock_(clock), log_(std::move(log)) {}

Sink::~Sink() { Close(); }

void Sink::Start(UploaderConfig config) {
  // The ring, log and clock are overwritten here, so a caller need not set them. The uploader
  // holds pointers into this sink and must not outlive it.
  config.ring = &ring_;
  config.basics.log = log_;
  config.basics.clock = &clock_;
  uploader_ = std::make_unique<Uploader>(std::move(config));
}

void Sink::Counter(std::string_view name, double value, const provider::MetricTags& tags) {
  Enqueue(name, MetricType::kCount, value, tags);
}
void Sink::Gauge(std::string_view name, double value, const provider::MetricTags& tags) {
  Enqueue(name, MetricType::kGauge, value, tags);
}
void Sink::Histogram(std::string_view name, double value, const provider::MetricTags& tags) {
  Enqueue(name, MetricType::kDistribution, value, tags);
}

void Sink::Enqueue(std::string_view name, MetricType type, double value,
                   const provider::MetricTags& tags) {
  if (name.empty()) return;
  if (!std::isfinite(value)) {
    // Refused here because a single such value would make the JSON body of its whole batch fail.
    ring_.AddDropped(1);
    return;
  }
  Sample s;
  s.name = name;
  s.type = type;
  s.value = value;
  s.tags = base_tags_;
  // The caller's tag wins: a base os:linux and a sample's os:custom give os:custom.
  for (const auto& [k, v] : tags) s.tags.insert_or_assign(k, v);
  s.timestamp = std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  ring_.Push(std::move(s));
}

void Sink::Flush() {
  if (uploader_) uploader_->Flush();
}

void Sink::Close() {
  // The uploader closes first because its last upload still writes log lines.
  if (uploader_) uploader_->Close();
  log_->Close();
}

std::shared_ptr<provider::MetricSink> New(bool disabled, std::string_view gateway,
                                          TokenSource token_source, std::string_view version,
                                          const std::optional<provider::MetricTags>& super_tags,
                                          std::string_view log_path, const Options& options) {
  if (disabled) return std::make_shared<provider::NopMetricSink>();
  auto getenv = telemetry::EnvOrProcess(options.getenv);
  if (telemetry::IsOffValue(getenv(kDisabledEnv))) {
    return std::make_shared<provider::NopMetricSink>();
  }
  // Development builds report only on request.
  if (version == "dev" && getenv(kDevEnv).empty()) {
    return std::make_shared<provider::NopMetricSink>();
  }
  if (gateway.empty() || !token_source) return std::make_shared<provider::NopMetricSink>();

  // The sink keeps a reference, so a clock passed in must outlive it.
  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();
  std::string path;
  if (log_path.empty()) {
    std::string home = getenv("HOME");
    if (!home.empty()) path = home + "/.zedod/metrics/upload.log";
  } else if (log_path != "-") {
    // With "-", or without a home folder, the path stays empty and no log is kept.
    path = log_path;
  }
  auto log = telemetry::UploadLog::Open(path, "metrics", clock, options.warn);

  provider::MetricTags tags{{"os", std::string(platform::os::kOSName)},
                            {"arch", std::string(platform::os::kArchName)},
                            {"sdk_version", std::string(version)}};
  if (super_tags) {
    // Super tags replace automatic ones of the same name.
    for (const auto& [k, v] : *super_tags) tags.insert_or_assign(k, v);
  }
  auto sink = std::make_shared<Sink>(tags, clock, log);
  // The uploader writes its own start line, so that line precedes the one below.
  sink->Start(UploaderConfig{
      .basics = {.ticker = options.new_ticker ? options.new_ticker() : nullptr,
                 .request_timeout = options.request_timeout,
                 .final_upload_timeout = options.close_timeout},
      .gateway = std::string(gateway),
      .token_source = std::move(token_source),
  });
  log->Printf("sink initialized version={} gateway={} buffer_cap={} super_tags={}", version,
              gateway, kRingCapacity, super_tags ? super_tags->size() : 0);
  return sink;
}

}  // namespace zedod::cli::metrics
