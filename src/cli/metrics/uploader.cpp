/*
 * Moves samples from the shared ring to two HTTP endpoints. The loop's callback, Flush() and
 * Close() all end in FlushWith, which drains the ring, obtains a token, splits the samples by type
 * and hands each half to FlushBatches; that calls Send for each batch and counts the failed ones
 * as dropped in the ring. All requests hang on the one context in life_, so cancelling it ends
 * whatever is being sent. Close() therefore flushes first and cancels last, unless its time limit
 * comes sooner.
 */
#include "cli/metrics/uploader.h"

#include <algorithm>
#include <vector>

#include "base/duration.h"
#include "cli/metrics/payload.h"
#include "cli/telemetry/common.h"
#include "cli/telemetry/gzip.h"

namespace zedod::cli::metrics {

namespace {

constexpr std::size_t kMaxResponseBytes = 1024;

}  // namespace

std::string SeriesURL(std::string_view gateway) {
  return telemetry::EndpointURL(gateway, "/v1/metrics/datadog/series");
}

std::string DistributionURL(std::string_view gateway) {
  return telemetry::EndpointURL(gateway, "/v1/metrics/datadog/distribution_points");
}

// The loop is started in the body, not the initialiser list, because its callback may run at once
// and reads the URLs, the token source and the ring. The ring pointer is used without a null
// check, so it must be set and must outlive the uploader.
Uploader::Uploader(UploaderConfig config)
    : series_url_(SeriesURL(config.gateway)),
      distribution_url_(DistributionURL(config.gateway)),
      token_source_(std::move(config.token_source)),
      ring_(config.ring),
      life_(base::WithCancel(base::Context::Background())),
      loop_(std::move(config.basics), kFlushInterval) {
  loop_.log().Printf(
      "uploader started series_endpoint={} distribution_endpoint={} flush_interval={}", series_url_,
      distribution_url_, base::FormatDuration(kFlushInterval));
  // A stop ends the loop at once; the final upload is Close()'s.
  loop_.Start([this] { FlushWith(life_.first); });
}

Uploader::~Uploader() { Close(); }

void Uploader::Flush() {
  // Leaves the ring alone once closing has begun. Close() has to call FlushWith itself, since this
  // check would turn its own final upload away.
  if (closed_.load()) return;
  FlushWith(life_.first);
}

void Uploader::Close() {
  // A second caller waits here until the first has finished, and the destructor does nothing more
  // after an explicit Close().
  std::call_once(close_once_, [this] {
    closed_.store(true);
    auto [limit, release] =
        base::WithTimeout(base::Context::Background(), loop_.final_upload_timeout());
    // At the limit every request still running is cancelled, the final
    // flush's and the loop's alike, so both end and the loop can be joined.
    auto at_limit = limit.OnCancel([this] { life_.second(); });
    FlushWith(life_.first);
    // Asked before release() below, so that a true answer means the time ran out during the final
    // flush.
    if (limit.Done()) {
      loop_.log().Printf("uploader close drain timed out after {}; abandoning in-flight flush",
                         base::FormatDuration(loop_.final_upload_timeout()));
    }
    // The loop is stopped while the limit's callback is still in place: a request hanging in the
    // loop thread can then still be cancelled.
    loop_.Stop();
    at_limit.Stop();
    release();
    life_.second();
    loop_.log().Write("uploader stopped");
  });
}

void Uploader::FlushWith(const base::Context& ctx) {
  std::vector<Sample> samples = ring_->Drain();
  if (samples.empty()) return;
  // Without a token nothing can be sent: the samples are dropped untried,
  // and the log says so once until a token comes.
  auto token = token_source_();
  if (!token || token->empty()) {
    ring_->AddDropped(static_cast<int64_t>(samples.size()));
    // exchange() returns the old value, so only the first flush in a row without a token writes
    // the line. A flush that gets a token resets the flag, and a later loss is logged again.
    if (!without_token_.exchange(true)) {
      loop_.log().Printf("no token ({}); samples are dropped until there is one",
                         token ? std::string("empty") : token.error().What());
    }
    return;
  }
  without_token_.store(false);
  std::vector<Sample> series;
  std::vector<Sample> distribution;
  // Moving the elements out leaves the vector's length as it was, so samples.size() below is still
  // the full count.
  for (Sample& s : samples) {
    (s.type == MetricType::kDistribution ? distribution : series).push_back(std::move(s));
  }
  auto stats = ring_->GetStats();
  loop_.log().Printf(
      "flush start samples={} series={} distribution={} buffer_after={} dropped_total={}",
      samples.size(), series.size(), distribution.size(), stats.size, stats.dropped);
  // The two kinds are sent one after the other, and failed series batches do not keep the
  // distributions from being tried.
  auto [series_up, series_failed] =
      FlushBatches(ctx, *token, "series", series_url_, series, &BuildPayload);
  auto [dist_up, dist_failed] = FlushBatches(ctx, *token, "distribution", distribution_url_,
                                             distribution, &BuildDistributionPayload);
  loop_.log().Printf("flush done uploaded={} failed_batches={}", series_up + dist_up,
                     series_failed + dist_failed);
}

std::pair<std::size_t, std::size_t> Uploader::FlushBatches(
    const base::Context& ctx, const std::string& token, std::string_view kind,
    const std::string& endpoint, std::span<const Sample> samples, PayloadFunc payload) {
  telemetry::BatchTally tally = telemetry::SendInBatches(
      samples.size(), kBatchSize,
      [&](std::size_t begin, std::size_t size) {
        // The batch is a view into the caller's vector, not a copy: begin 150 with size 150 covers
        // samples 150 to 299.
        return Send(ctx, token, endpoint, kind, samples.subspan(begin, size), payload);
      },
      [&](std::size_t number, std::size_t, std::size_t size, const base::Error& err) {
        ring_->AddDropped(static_cast<int64_t>(size));
        loop_.log().Printf("flush batch failed kind={} batch={} size={} err={} (dropping)", kind,
                           number, size, err.What());
      });
  return {tally.uploaded, tally.failed};
}

base::Status Uploader::Send(const base::Context& ctx, const std::string& token,
                            const std::string& endpoint, std::string_view kind,
                            std::span<const Sample> samples, PayloadFunc payload) {
  auto body = payload(samples);
  if (!body) return base::Fail(base::Wrap(body.error(), "payload"));
  auto packed = telemetry::Gzip(*body);
  if (!packed) return base::Fail(base::Wrap(packed.error(), "gzip"));

  // The request's own timeout is derived from ctx, so it ends at whichever comes first, that
  // timeout or the cancelling of life_.
  auto [req_ctx, cancel] = base::WithTimeout(ctx, loop_.request_timeout());
  auto answer = loop_.Post(req_ctx, {.url = endpoint,
                                     .body = std::move(*packed),
                                     .authorization = "Bearer " + token,
                                     .gzip = true,
                                     .max_answer_bytes = kMaxResponseBytes});
  cancel();
  if (!answer) return base::Fail(base::Wrap(answer.error(), "do"));
  const auto elapsed = base::FormatDuration(answer->elapsed);
  const int status = answer->status;
  // Any status below 400 counts as uploaded: 202 and 302 succeed, 400 and 503 fail. Only a failure
  // logs the answer's body, cut to a fixed length.
  if (status < 400) {
    loop_.log().Printf("upload http={} kind={} count={} elapsed={}", status, kind, samples.size(),
                       elapsed);
    return base::Ok();
  }
  loop_.log().Printf("upload http={} kind={} count={} elapsed={} body={}", status, kind,
                     samples.size(), elapsed,
                     telemetry::TruncateBody(answer->body, telemetry::kLoggedBodyBytes));
  return base::Fail(base::Errorf("http {}", status));
}

}  // namespace zedod::cli::metrics
