/*
 * Turns queued events and pending profile updates into JSON requests, on the loop's ticks and once
 * more at Close; a caller's Flush sends events only. Events go in gzipped batches, and a batch
 * that fails is counted and given up. Profile updates go uncompressed in one request and return to
 * the pending list when it fails. Both paths end in Post, which logs the outcome and makes an
 * error of a status of 400 or more. Close cancels ordinary requests before the final upload runs
 * under its own deadline.
 */
#include "cli/analytics/uploader.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/duration.h"
#include "cli/telemetry/common.h"
#include "cli/telemetry/gzip.h"

namespace zedod::cli::analytics {

namespace {

using base::json::Json;

constexpr std::size_t kMaxResponseBytes = 4096;
// Error answers get a longer cut in the log than successful ones, as their text tells why a batch
// was lost.
constexpr std::size_t kLoggedErrorBodyBytes = 512;

}  // namespace

std::string ImportURL(std::string_view base_url) {
  return telemetry::EndpointURL(base_url, "/import");
}

std::string EngageURL(std::string_view base_url) {
  return telemetry::EndpointURL(base_url, "/engage");
}

base::Result<std::string> BuildBatch(std::span<Event> events, std::string_view token) {
  base::json::Writer w;
  w.BeginArray();
  for (Event& parts : events) {
    // Moves the event's contents out, so the same span cannot be built into a body a second time.
    Json event = EventProperties(std::move(parts));
    Json record = Json::object();
    auto name = event.find("event_name");
    record["event"] = name != event.end() ? *name : Json();
    auto user = event.find("user_id");
    auto anonymous = event.find("anonymous_id");
    // Only the empty text is passed over: "user_id" "" with "anonymous_id" "anon" gives "anon",
    // and "" alone leaves "distinct_id" unset.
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

// Members are initialised in the order the class declares them: token_ must come before
// authorization_, which reads it, and loop_ last, because its callbacks use the others.
Uploader::Uploader(UploaderConfig config)
    : token_(std::move(config.token)),
      import_url_(ImportURL(config.base_url)),
      engage_url_(EngageURL(config.base_url)),
      queue_(config.queue),
      authorization_("Basic " + base::Base64Encode(token_ + ":")),
      stop_(base::WithCancel(base::Context::Background())),
      loop_(std::move(config.basics), kFlushInterval) {
  // Written before the loop starts, so that no tick can log ahead of it.
  loop_.log().Printf("uploader started endpoint={} flush_interval={}", import_url_,
                     base::FormatDuration(kFlushInterval));
  loop_.Start(
      [this] {
        // These requests hang on the stop signal, so Close can cut them short.
        FlushEvents(stop_.first);
        FlushProfiles(stop_.first);
      },
      [this] {
        // The final upload carries no stop signal, only its one deadline.
        auto [ctx, cancel] =
            base::WithTimeout(base::Context::Background(), loop_.final_upload_timeout());
        FlushEvents(ctx);
        FlushProfiles(ctx);
        cancel();
      });
}

Uploader::~Uploader() { Close(); }

void Uploader::Close() {
  std::call_once(closed_, [this] {
    // The order matters: cancelling first frees a loop stuck in a request, Stop then waits for the
    // final upload, and the last message follows whatever that upload logged.
    stop_.second();
    loop_.Stop();
    loop_.log().Write("uploader stopped");
  });
}

// Shares the stop signal with the ticks. Events already drained when Close cancels it are dropped,
// not left for the final upload.
void Uploader::Flush() { FlushEvents(stop_.first); }

void Uploader::FlushEvents(const base::Context& ctx) {
  if (token_.empty()) {
    loop_.log().Write("flush skipped: no token configured");
    return;
  }
  // Drain empties the queue in one step, so a Flush and a tick running together never hold the
  // same event.
  std::vector<Event> events = queue_->Drain();
  if (events.empty()) return;
  // Read after the drain: "queued" counts events that arrived since, and "dropped" does not yet
  // include failures of this flush, which show up in the next one's line.
  auto stats = queue_->GetStats();
  loop_.log().Printf("flush start events={} buffer_after={} dropped_total={}", events.size(),
                     stats.queued, stats.dropped);
  // 120 events make batches of 50, 50 and 20. A failed batch does not stop those after it: if the
  // second fails, the tally is 70 events uploaded and 1 batch failed.
  telemetry::BatchTally tally = telemetry::SendInBatches(
      events.size(), kBatchSize,
      [&](std::size_t begin, std::size_t size) -> base::Status {
        auto body = BuildBatch(std::span<Event>(events.data() + begin, size), token_);
        if (!body) return base::Fail(body.error());
        return Post(ctx, import_url_, "http", std::move(*body), true, size);
      },
      [&](std::size_t number, std::size_t batches, std::size_t size, const base::Error& err) {
        queue_->AddDropped(static_cast<int64_t>(size));
        loop_.log().Printf("flush batch failed batch={}/{} size={} err={} (dropping)", number,
                           batches, size, err.What());
      });
  loop_.log().Printf("flush done uploaded={} dropped_batches={}", tally.uploaded, tally.failed);
}

void Uploader::EnqueueProfile(std::string_view id, const Json& props) {
  if (token_.empty() || id.empty() || !props.is_object() || props.empty()) return;
  Json record = Json::object();
  record["$distinct_id"] = id;
  record["$set"] = props;
  record["$token"] = token_;
  // Declared outside the locked block, so the displaced record is destroyed after the mutex is
  // released.
  Json displaced;
  {
    std::lock_guard lock(profile_mu_);
    // The list can be over the limit after a failed send. At 105 waiting, one leaves for each one
    // added, so it stays at 105 until the next flush.
    if (pending_profiles_.size() >= kMaxPendingProfiles) {
      displaced = std::move(pending_profiles_.front());
      pending_profiles_.erase(pending_profiles_.begin());
    }
    pending_profiles_.push_back(std::move(record));
  }
  loop_.log().Printf("profile enqueued distinct_id={} keys={}", id, props.size());
}

std::size_t Uploader::PendingProfiles() const {
  std::lock_guard lock(profile_mu_);
  return pending_profiles_.size();
}

void Uploader::FlushProfiles(const base::Context& ctx) {
  std::vector<Json> taken;
  {
    std::lock_guard lock(profile_mu_);
    // The swap takes the whole list under a short lock, so new updates can be queued while the
    // request runs.
    taken.swap(pending_profiles_);
  }
  if (taken.empty()) return;
  base::json::Writer w;
  w.BeginArray();
  for (const Json& record : taken) w.Value(record);
  w.EndArray();
  auto body = std::move(w).Finish();
  // A body that cannot be built is treated like a failed request: its records go back too.
  base::Status sent = body ? Post(ctx, engage_url_, "engage", std::move(*body), false, taken.size())
                           : base::Status(base::Fail(body.error()));
  if (sent) {
    loop_.log().Printf("profile flush done count={}", taken.size());
    return;
  }
  loop_.log().Printf("profile flush abort count={} err={}", taken.size(), sent.error().What());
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
  // An error here means that no answer came, for instance after a cancel or a passed deadline; an
  // answer with an error status is handled below.
  auto answer = loop_.Post(ctx, {.url = url,
                                 .body = std::move(body),
                                 .authorization = authorization_,
                                 .accept = "application/json",
                                 .gzip = compress,
                                 .max_answer_bytes = kMaxResponseBytes});
  if (!answer) {
    loop_.log().Printf("{} error count={} err={}", label, count, answer.error().What());
    return base::Fail(answer.error());
  }
  const int status = answer->status;
  // Redirect statuses also count as delivered.
  if (status < 400) {
    loop_.log().Printf("{} {} count={} elapsed={} body={}", label, status, count,
                       base::FormatDuration(answer->elapsed),
                       telemetry::TruncateBody(answer->body, telemetry::kLoggedBodyBytes));
    return base::Ok();
  }
  // The body is cut twice: to 512 bytes for this line and to the shorter common limit for the
  // error, which the caller logs again.
  loop_.log().Printf("{} {} count={} elapsed={} body={}", label, status, count,
                     base::FormatDuration(answer->elapsed),
                     telemetry::TruncateBody(answer->body, kLoggedErrorBodyBytes));
  return base::Fail(
      base::Errorf("mixpanel {} http {}: {}", label, status,
                   telemetry::TruncateBody(answer->body, telemetry::kLoggedBodyBytes)));
}

}  // namespace zedod::cli::analytics
