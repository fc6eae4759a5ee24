#include "cli/analytics/tracker.h"

#include <atomic>
#include <shared_mutex>
#include <utility>

#include "base/crypto.h"
#include "base/time.h"
#include "cli/analytics/queue.h"
#include "cli/analytics/sanitize.h"
#include "cli/analytics/uploader.h"

#ifndef ZEDOD_ANALYTICS_TOKEN
#define ZEDOD_ANALYTICS_TOKEN ""
#endif
#ifndef ZEDOD_ANALYTICS_BASE_URL
#define ZEDOD_ANALYTICS_BASE_URL "https://api.mixpanel.com"
#endif

namespace zedod::cli::analytics {

namespace {

using base::json::Json;

constexpr std::string_view kDisabledEnv = "ZEDOD_ANALYTICS_DISABLED";
constexpr std::string_view kDevTokenEnv = "ZEDOD_MIXPANEL_TOKEN_DEV";

class WorkingTracker final : public Tracker {
 public:
  WorkingTracker(std::string version, const base::Clock& clock,
                 std::shared_ptr<telemetry::UploadLog> log)
      : version_(std::move(version)), clock_(clock), log_(std::move(log)) {}

  ~WorkingTracker() override { Close(); }

  void Start(UploaderConfig config) {
    config.queue = &queue_;
    config.log = log_;
    config.clock = &clock_;
    uploader_ = std::make_unique<Uploader>(std::move(config));
  }

  void Close() override {
    closed_.store(true);
    if (uploader_) uploader_->Close();
  }

  void Flush() override {
    if (closed_.load()) return;
    uploader_->Flush();
  }

  void SetSuperProps(const Props& props) override {
    if (!props.is_object()) return;
    Json kept = Json::object();
    for (const auto& [key, value] : props.get_ref<const Json::object_t&>()) {
      bool non_finite = false;
      auto clean = SanitizeProperty(key, value, non_finite);
      // A value no upload could carry would spoil every later event.
      if (clean && !non_finite) kept[key] = std::move(*clean);
    }
    std::unique_lock lock(super_mu_);
    for (auto& [key, value] : kept.get_ref<Json::object_t&>()) super_[key] = std::move(value);
  }

  void SetUserProfile(std::string_view id, const Props& props) override {
    if (closed_.load() || id.empty() || !props.is_object() || props.empty()) return;
    Json copy;
    // A value no upload could carry would keep every profile from going.
    if (!CopyWritable(props, copy)) return;
    uploader_->EnqueueProfile(id, copy);
  }

  void Track(std::string_view name, const Props& props) override {
    if (closed_.load(std::memory_order_relaxed)) return;
    Json event = Json::object();
    auto& fields = event.get_ref<Json::object_t&>();
    fields.emplace("event_id", base::NewUUID());
    fields.emplace("event_time", base::FormatRFC3339Nano(clock_.Now(), base::Zone::kLocal));
    fields.emplace("event_name", name);
    fields.emplace("sdk_version", version_);
    fields.emplace("event_version", "1");
    fields.emplace("os", telemetry::PlatformOS());
    fields.emplace("arch", telemetry::PlatformArch());
    {
      std::shared_lock lock(super_mu_);
      for (const auto& [key, value] : super_.get_ref<const Json::object_t&>()) {
        fields.insert_or_assign(key, value);
      }
    }
    if (props.is_object()) {
      bool non_finite = false;
      for (const auto& [key, value] : props.get_ref<const Json::object_t&>()) {
        auto clean = SanitizeProperty(key, value, non_finite);
        if (clean) fields.insert_or_assign(key, std::move(*clean));
      }
      if (non_finite) {
        // JSON cannot carry it, and it would fail its whole batch: refused here.
        queue_.AddDropped(1);
        return;
      }
    }
    queue_.Push(std::move(event));
  }

 private:
  const std::string version_;
  const base::Clock& clock_;
  const std::shared_ptr<telemetry::UploadLog> log_;
  EventQueue queue_;
  std::shared_mutex super_mu_;  // guards super_
  Json super_ = Json::object();
  std::atomic<bool> closed_{false};
  std::unique_ptr<Uploader> uploader_;  // last: its thread uses the members above
};

}  // namespace

std::string_view BuildToken() { return ZEDOD_ANALYTICS_TOKEN; }
std::string_view BuildBaseURL() { return ZEDOD_ANALYTICS_BASE_URL; }

std::shared_ptr<Tracker> New(bool disabled, std::string_view token, std::string_view log_path,
                             std::string_view version, const Props& super_props,
                             const Options& options) {
  if (disabled) return std::make_shared<NopTracker>();
  auto getenv = telemetry::EnvOrProcess(options.getenv);
  if (telemetry::IsOffValue(getenv(kDisabledEnv))) return std::make_shared<NopTracker>();

  std::string project_token(token);
  if (project_token.empty()) project_token = getenv(kDevTokenEnv);
  if (project_token.empty()) {
    // Development builds report only when given a token.
    if (version == "dev") return std::make_shared<NopTracker>();
    project_token = options.build_token ? *options.build_token : std::string(BuildToken());
  }
  if (project_token.empty()) return std::make_shared<NopTracker>();

  std::string path(log_path);
  if (path.empty()) {
    std::string home = getenv("HOME");
    if (home.empty()) return std::make_shared<NopTracker>();
    path = home + "/.zedod/analytics/upload.log";
  }

  const base::Clock& clock = options.clock != nullptr ? *options.clock : base::SystemClock();
  auto log = telemetry::UploadLog::Open(path, "analytics", clock, options.warn);
  auto tracker = std::make_shared<WorkingTracker>(std::string(version), clock, log);
  tracker->SetSuperProps(super_props);

  std::string base_url = getenv(kBaseURLEnv);
  if (base_url.empty()) base_url = BuildBaseURL();
  UploaderConfig config{
      .token = std::move(project_token),
      .base_url = std::move(base_url),
      .ticker = options.new_ticker ? options.new_ticker() : nullptr,
      .request_timeout = options.request_timeout,
      .final_upload_timeout = options.final_upload_timeout,
  };
  tracker->Start(std::move(config));
  log->Printf("tracker initialized version={} buffer_cap={} super_props={}", version,
              kQueueCapacity, super_props.is_object() ? super_props.size() : 0);
  return tracker;
}

}  // namespace zedod::cli::analytics
