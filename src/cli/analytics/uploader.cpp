#include "cli/analytics/uploader.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/duration.h"
#include "cli/telemetry/common.h"
#include "cli/telemetry/gzip.h"
#include "platform/http/read_up_to.h"

namespace zedod::cli::analytics {

namespace {

using base::json::Json;

constexpr std::size_t kMaxResponseBytes = 4096;
constexpr std::size_t kLoggedBodyBytes = 256;
constexpr std::size_t kLoggedErrorBodyBytes = 512;

std::size_t CeilDiv(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

}  // namespace

std::string ImportURL(std::string_view base_url) {
  return std::string(telemetry::TrimTrailingSlashes(base_url)) + "/import";
}

std::string EngageURL(std::string_view base_url) {
  return std::string(telemetry::TrimTrailingSlashes(base_url)) + "/engage";
}

base::Result<std::string> BuildBatch(std::span<Event> events, std::string_view token) {
  base::json::Writer w;
  w.BeginArray();
  for (Event& parts : events) {
    Json event = EventProperties(std::move(parts));
    Json record = Json::object();
    auto name = event.find("event_name");
    record["event"] = name != event.end() ? *name : Json();
    auto user = event.find("user_id");
    auto anonymous = event.find("anonymous_id");
    if (user != event.end() && *user != Json("")) {
      event["distinct_id"] = *user;
    } else if (anonymous != event.end()) {
      event["distinct_id"] = *anonymous;
    }
    event["token"] = token;
    record["properties"] = std::move(event);
    w.Value(record);
  }
  w.EndArray();
  return std::move(w).Finish();
}

Uploader::Uploader(UploaderConfig config)
    : token_(std::move(config.token)),
      import_url_(ImportURL(config.base_url)),
      engage_url_(EngageURL(config.base_url)),
      queue_(config.queue),
      log_(config.log ? std::move(config.log) : telemetry::UploadLog::Discard()),
      clock_(config.clock != nullptr ? config.clock : &base::SystemClock()),
      ticker_(config.ticker ? std::move(config.ticker)
                            : std::make_unique<base::IntervalTicker>(kFlushInterval)),
      final_upload_timeout_(config.final_upload_timeout),
      client_(platform::http::ClientOptions{.timeout = config.request_timeout}),
      authorization_("Basic " + base::Base64Encode(token_ + ":")),
      stop_(base::WithCancel(base::Context::Background())) {
  log_->Printf("uploader started endpoint={} flush_interval={}", import_url_,
               base::FormatDuration(kFlushInterval));
  loop_ = std::jthread([this] { Loop(); });
}

Uploader::~Uploader() { Close(); }

void Uploader::Loop() {
  while (ticker_->Wait()) {
    FlushEvents(stop_.first);
    FlushProfiles(stop_.first);
  }
  // The final upload carries no stop signal, only its one deadline.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), final_upload_timeout_);
  FlushEvents(ctx);
  FlushProfiles(ctx);
  cancel();
}

void Uploader::Close() {
  std::call_once(closed_, [this] {
    stop_.second();
    ticker_->Stop();
    if (loop_.joinable()) loop_.join();
    log_->Write("uploader stopped");
  });
}

void Uploader::Flush() { FlushEvents(stop_.first); }

void Uploader::FlushEvents(const base::Context& ctx) {
  if (token_.empty()) {
    log_->Write("flush skipped: no token configured");
    return;
  }
  std::vector<Event> events = queue_->Drain();
  if (events.empty()) return;
  auto stats = queue_->GetStats();
  log_->Printf("flush start events={} buffer_after={} dropped_total={}", events.size(),
               stats.queued, stats.dropped);
  const std::size_t batches = CeilDiv(events.size(), kBatchSize);
  std::size_t uploaded = 0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < batches; ++i) {
    std::size_t begin = i * kBatchSize;
    std::size_t size = std::min(kBatchSize, events.size() - begin);
    std::span<Event> batch(events.data() + begin, size);
    base::Status sent = [&]() -> base::Status {
      auto body = BuildBatch(batch, token_);
      if (!body) return base::Fail(body.error());
      return Post(ctx, import_url_, "http", std::move(*body), true, size);
    }();
    if (sent) {
      uploaded += size;
      continue;
    }
    ++failed;
    queue_->AddDropped(static_cast<int64_t>(size));
    log_->Printf("flush batch failed batch={}/{} size={} err={} (dropping)", i + 1, batches, size,
                 sent.error().What());
  }
  log_->Printf("flush done uploaded={} dropped_batches={}", uploaded, failed);
}

void Uploader::EnqueueProfile(std::string_view id, const Json& props) {
  if (token_.empty() || id.empty() || !props.is_object() || props.empty()) return;
  Json record = Json::object();
  record["$distinct_id"] = id;
  record["$set"] = props;
  record["$token"] = token_;
  Json displaced;
  {
    std::lock_guard lock(profile_mu_);
    if (pending_profiles_.size() >= kMaxPendingProfiles) {
      displaced = std::move(pending_profiles_.front());
      pending_profiles_.erase(pending_profiles_.begin());
    }
    pending_profiles_.push_back(std::move(record));
  }
  log_->Printf("profile enqueued distinct_id={} keys={}", id, props.size());
}

std::size_t Uploader::PendingProfiles() const {
  std::lock_guard lock(profile_mu_);
  return pending_profiles_.size();
}

void Uploader::FlushProfiles(const base::Context& ctx) {
  std::vector<Json> taken;
  {
    std::lock_guard lock(profile_mu_);
    taken.swap(pending_profiles_);
  }
  if (taken.empty()) return;
  base::json::Writer w;
  w.BeginArray();
  for (const Json& record : taken) w.Value(record);
  w.EndArray();
  auto body = std::move(w).Finish();
  base::Status sent = body ? Post(ctx, engage_url_, "engage", std::move(*body), false, taken.size())
                           : base::Status(base::Fail(body.error()));
  if (sent) {
    log_->Printf("profile flush done count={}", taken.size());
    return;
  }
  log_->Printf("profile flush abort count={} err={}", taken.size(), sent.error().What());
  // Back behind whatever was queued meanwhile, for the next tick; the limit
  // of 100 applies only to new updates.
  std::lock_guard lock(profile_mu_);
  pending_profiles_.insert(pending_profiles_.end(), std::make_move_iterator(taken.begin()),
                           std::make_move_iterator(taken.end()));
}

base::Status Uploader::Post(const base::Context& ctx, const std::string& url,
                            std::string_view label, std::string body, bool compress,
                            std::size_t count) {
  if (compress) {
    auto packed = telemetry::Gzip(body);
    if (!packed) return base::Fail(packed.error());
    body = std::move(*packed);
  }
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  req.same_origin_redirects_only = true;
  req.headers.Set("Authorization", authorization_);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  if (compress) req.headers.Set("Content-Encoding", "gzip");

  const auto start = clock_->SteadyNow();
  auto resp = client_.Do(ctx, req);
  if (!resp) {
    log_->Printf("{} error count={} err={}", label, count, resp.error().What());
    return base::Fail(resp.error());
  }
  auto read = platform::http::ReadUpTo(*resp->body, kMaxResponseBytes);
  resp->body->Close();
  const auto elapsed = clock_->SteadyNow() - start;
  const int status = resp->status_code;
  if (status < 400) {
    log_->Printf("{} {} count={} elapsed={} body={}", label, status, count,
                 base::FormatDuration(elapsed),
                 telemetry::TruncateBody(read.bytes, kLoggedBodyBytes));
    return base::Ok();
  }
  log_->Printf("{} {} count={} elapsed={} body={}", label, status, count,
               base::FormatDuration(elapsed),
               telemetry::TruncateBody(read.bytes, kLoggedErrorBodyBytes));
  return base::Fail(base::Errorf("mixpanel {} http {}: {}", label, status,
                                 telemetry::TruncateBody(read.bytes, kLoggedBodyBytes)));
}

}  // namespace zedod::cli::analytics
