/*
 * Decides whether analytics runs at all and, if so, builds the tracker that gathers events. New
 * returns a NopTracker when reporting is turned off or there is no token or log location;
 * otherwise it opens the log, sets the super properties and starts the uploader. Track sanitises
 * the call's properties, adds an id, a time and the current shared map, and pushes the event onto
 * the queue the uploader was given. User profiles skip that queue and go straight to the uploader.
 * Once closed_ is set, new calls to Track, Flush and SetUserProfile return without effect.
 */
#include "cli/analytics/tracker.h"

#include <atomic>
#include <shared_mutex>
#include <utility>

#include "base/time.h"
#include "cli/analytics/event_id.h"
#include "cli/analytics/queue.h"
#include "cli/analytics/sanitize.h"
#include "cli/analytics/uploader.h"
#include "platform/os/platform_name.h"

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
  WorkingTracker(const std::string& version, const base::Clock& clock,
                 std::shared_ptr<telemetry::UploadLog> log)
      : clock_(clock), log_(std::move(log)) {
    auto fixed = std::make_shared<Json>(Json::object());
    (*fixed)["sdk_version"] = version;
    (*fixed)["event_version"] = "1";
    (*fixed)["os"] = platform::os::kOSName;
    (*fixed)["arch"] = platform::os::kArchName;
    shared_ = std::move(fixed);
  }

  // An explicit Close is followed by this second one, so Uploader::Close has to accept being
  // called again.
  ~WorkingTracker() override { Close(); }

  void Start(UploaderConfig config) {
    // The uploader gets the address of this object's own queue and of the caller's clock, so it
    // must not outlive either.
    config.queue = &queue_;
    config.basics.log = log_;
    config.basics.clock = &clock_;
    uploader_ = std::make_unique<Uploader>(std::move(config));
  }

  void Close() override {
    // Set before the uploader is closed, so that calls arriving during the shutdown already turn
    // back at their check.
    closed_.store(true);
    if (uploader_) uploader_->Close();
  }

  void Flush() override {
    if (closed_.load()) return;
    uploader_->Flush();
  }

  void SetSuperProps(const Props& props) override {
    if (!props.is_object() || props.empty()) return;
    Json kept = Json::object();
    for (const auto& [key, value] : props.get_ref<const Json::object_t&>()) {
      // A fresh flag for each key: one non-finite value loses only its own property, whereas in
      // Track it costs the whole event.
      bool non_finite = false;
      auto clean = SanitizeProperty(key, value, non_finite);
      // A value no upload could carry would spoil every later event.
      if (clean && !non_finite) kept[key] = std::move(*clean);
    }
    // Sanitising is finished by now, so Track waits only for the copy and swap. The lock spans
    // both, or two concurrent callers could start from the same map and one would lose its
    // changes.
    std::unique_lock lock(shared_mu_);
    // Events tracked so far keep the map they were tracked with.
    auto next = std::make_shared<Json>(*shared_);
    for (auto& [key, value] : kept.get_ref<Json::object_t&>()) (*next)[key] = std::move(value);
    shared_ = std::move(next);
  }

  // Profile properties are copied without the key filter that events go through. A single
  // non-finite number refuses the whole profile.
  void SetUserProfile(std::string_view id, const Props& props) override {
    if (closed_.load() || id.empty() || !props.is_object() || props.empty()) return;
    Json copy;
    // A value no upload could carry would keep every profile from going.
    if (!CopyWritable(props, copy)) return;
    uploader_->EnqueueProfile(id, copy);
  }

  void Track(std::string_view name, const Props& props) override {
    // Relaxed order is enough because the flag publishes no other data that Track reads.
    if (closed_.load(std::memory_order_relaxed)) return;
    Event event;
    if (props.is_object()) {
      bool non_finite = false;
      auto& own = event.own.get_ref<Json::object_t&>();
      for (const auto& [key, value] : props.get_ref<const Json::object_t&>()) {
        auto clean = SanitizeProperty(key, value, non_finite);
        if (clean) own.emplace(key, std::move(*clean));
      }
      if (non_finite) {
        // JSON cannot carry it, and it would fail its whole batch: refused here.
        queue_.AddDropped(1);
        return;
      }
    }
    // Made only after the refusal above, so a refused event uses up no id.
    event.id = NewEventID();
    event.time = base::FormatRFC3339Nano(clock_.Now(), base::Zone::kLocal);
    event.name = name;
    {
      // Only the pointer is copied, and a shared lock lets many threads track at once.
      std::shared_lock lock(shared_mu_);
      event.shared = shared_;
    }
    queue_.Push(std::move(event));
  }

 private:
  // Held by reference: the clock passed in through Options must outlive the tracker.
  const base::Clock& clock_;
  const std::shared_ptr<telemetry::UploadLog> log_;
  EventQueue queue_;
  std::shared_mutex shared_mu_;  // guards shared_
  // The fixed properties ("sdk_version", "event_version", "os", "arch") with
  // the super properties over them; replaced whole on each change.
  std::shared_ptr<const Json> shared_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<Uploader> uploader_;  // last: its thread uses the members above
};

}  // namespace

std::string_view BuildToken() { return ZEDOD_ANALYTICS_TOKEN; }
std::string_view BuildBaseURL() { return ZEDOD_ANALYTICS_BASE_URL; }

// The token comes from the argument, then the environment, then the build. Version "dev" stops
// before the last step, so it reports with "tok" from either of the first two but never with the
// build's own token.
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
    // HOME matters only when the caller gives no log path; without either there is nowhere to log,
    // and tracking stays off.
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
      .basics = {.ticker = options.new_ticker ? options.new_ticker() : nullptr,
                 .request_timeout = options.request_timeout,
                 .final_upload_timeout = options.final_upload_timeout},
      .token = std::move(project_token),
      .base_url = std::move(base_url),
  };
  // Must run before the tracker is handed out, since Flush and SetUserProfile use uploader_
  // without a null check.
  tracker->Start(std::move(config));
  log->Printf("tracker initialized version={} buffer_cap={} super_props={}", version,
              kQueueCapacity, super_props.is_object() ? super_props.size() : 0);
  return tracker;
}

}  // namespace zedod::cli::analytics
