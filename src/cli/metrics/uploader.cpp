#include "cli/metrics/uploader.h"

#include <algorithm>
#include <vector>

#include "base/duration.h"
#include "cli/metrics/payload.h"
#include "cli/telemetry/common.h"
#include "cli/telemetry/gzip.h"
#include "platform/http/read_up_to.h"

namespace zedod::cli::metrics {

namespace {

constexpr std::size_t kMaxResponseBytes = 1024;
constexpr std::size_t kLoggedBodyBytes = 256;

}  // namespace

std::string SeriesURL(std::string_view gateway) {
  return std::string(telemetry::TrimTrailingSlashes(gateway)) + "/v1/metrics/datadog/series";
}

std::string DistributionURL(std::string_view gateway) {
  return std::string(telemetry::TrimTrailingSlashes(gateway)) +
         "/v1/metrics/datadog/distribution_points";
}

Uploader::Uploader(UploaderConfig config)
    : series_url_(SeriesURL(config.gateway)),
      distribution_url_(DistributionURL(config.gateway)),
      token_source_(std::move(config.token_source)),
      ring_(config.ring),
      log_(config.log ? std::move(config.log) : telemetry::UploadLog::Discard()),
      clock_(config.clock != nullptr ? config.clock : &base::SystemClock()),
      ticker_(config.ticker ? std::move(config.ticker)
                            : std::make_unique<base::IntervalTicker>(kFlushInterval)),
      request_timeout_(config.request_timeout),
      close_timeout_(config.close_timeout),
      client_(platform::http::ClientOptions{.timeout = config.request_timeout}),
      life_(base::WithCancel(base::Context::Background())) {
  log_->Printf("uploader started series_endpoint={} distribution_endpoint={} flush_interval={}",
               series_url_, distribution_url_, base::FormatDuration(kFlushInterval));
  loop_ = std::jthread([this] { Loop(); });
}

Uploader::~Uploader() { Close(); }

void Uploader::Loop() {
  // A stop ends the loop at once; the final upload is Close()'s.
  while (ticker_->Wait()) FlushWith(life_.first);
}

void Uploader::Flush() {
  if (closed_.load()) return;
  FlushWith(life_.first);
}

void Uploader::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    auto [limit, release] = base::WithTimeout(base::Context::Background(), close_timeout_);
    // At the limit every request still running is cancelled, the final
    // flush's and the loop's alike, so both end and the loop can be joined.
    auto at_limit = limit.OnCancel([this] { life_.second(); });
    FlushWith(life_.first);
    if (limit.Done()) {
      log_->Printf("uploader close drain timed out after {}; abandoning in-flight flush",
                   base::FormatDuration(close_timeout_));
    }
    ticker_->Stop();
    if (loop_.joinable()) loop_.join();
    at_limit.Stop();
    release();
    life_.second();
    log_->Write("uploader stopped");
  });
}

void Uploader::FlushWith(const base::Context& ctx) {
  std::vector<Sample> samples = ring_->Drain();
  if (samples.empty()) return;
  std::vector<Sample> series;
  std::vector<Sample> distribution;
  for (Sample& s : samples) {
    (s.type == MetricType::kDistribution ? distribution : series).push_back(std::move(s));
  }
  auto stats = ring_->GetStats();
  log_->Printf("flush start samples={} series={} distribution={} buffer_after={} dropped_total={}",
               samples.size(), series.size(), distribution.size(), stats.size, stats.dropped);
  auto [series_up, series_failed] = FlushBatches(ctx, "series", series_url_, series, &BuildPayload);
  auto [dist_up, dist_failed] =
      FlushBatches(ctx, "distribution", distribution_url_, distribution, &BuildDistributionPayload);
  log_->Printf("flush done uploaded={} failed_batches={}", series_up + dist_up,
               series_failed + dist_failed);
}

std::pair<std::size_t, std::size_t> Uploader::FlushBatches(const base::Context& ctx,
                                                           std::string_view kind,
                                                           const std::string& endpoint,
                                                           std::span<const Sample> samples,
                                                           PayloadFunc payload) {
  std::size_t uploaded = 0;
  std::size_t failed = 0;
  for (std::size_t begin = 0, number = 1; begin < samples.size(); begin += kBatchSize, ++number) {
    auto batch = samples.subspan(begin, std::min(kBatchSize, samples.size() - begin));
    auto sent = Send(ctx, endpoint, kind, batch, payload);
    if (sent) {
      uploaded += batch.size();
      continue;
    }
    ++failed;
    ring_->AddDropped(static_cast<int64_t>(batch.size()));
    log_->Printf("flush batch failed kind={} batch={} size={} err={} (dropping)", kind, number,
                 batch.size(), sent.error().What());
  }
  return {uploaded, failed};
}

base::Status Uploader::Send(const base::Context& ctx, const std::string& endpoint,
                            std::string_view kind, std::span<const Sample> samples,
                            PayloadFunc payload) {
  auto token = token_source_();
  if (!token) return base::Fail(base::Wrap(token.error(), "token"));
  if (token->empty()) return base::Fail(base::Error("token: empty"));
  auto body = payload(samples);
  if (!body) return base::Fail(base::Wrap(body.error(), "payload"));
  auto packed = telemetry::Gzip(*body);
  if (!packed) return base::Fail(base::Wrap(packed.error(), "gzip"));

  platform::http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.body = std::move(*packed);
  req.same_origin_redirects_only = true;
  req.headers.Set("Authorization", "Bearer " + *token);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Content-Encoding", "gzip");

  auto [req_ctx, cancel] = base::WithTimeout(ctx, request_timeout_);
  const auto start = clock_->SteadyNow();
  auto resp = client_.Do(req_ctx, req);
  if (!resp) {
    cancel();
    return base::Fail(base::Wrap(resp.error(), "do"));
  }
  auto read = platform::http::ReadUpTo(*resp->body, kMaxResponseBytes);
  resp->body->Close();
  cancel();
  const auto elapsed = base::FormatDuration(clock_->SteadyNow() - start);
  const int status = resp->status_code;
  if (status < 400) {
    log_->Printf("upload http={} kind={} count={} elapsed={}", status, kind, samples.size(),
                 elapsed);
    return base::Ok();
  }
  log_->Printf("upload http={} kind={} count={} elapsed={} body={}", status, kind, samples.size(),
               elapsed, telemetry::TruncateBody(read.bytes, kLoggedBodyBytes));
  return base::Fail(base::Errorf("http {}", status));
}

}  // namespace zedod::cli::metrics
