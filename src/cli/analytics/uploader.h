// The analytics uploader: sends the tracker's queued events to the analytics
// service's import endpoint in gzip-compressed batches of 50, every 5 seconds
// and on Flush, and profile updates to its engage endpoint, retrying those
// until they go. A failed event batch is counted, logged and dropped.
//
// Created and owned by the tracker (tracker.h). Close() stops the loop after
// one final upload, which a single deadline bounds as a whole (10 s by
// default), so a service that never answers cannot hold the end of a session
// longer than that.
//
// THREAD-SAFETY: Flush() and EnqueueProfile() may be called from any thread,
// concurrently with the loop; events are taken from the queue under its lock,
// so each is uploaded at most once. `profile_mu_` guards the pending
// profiles and is never held during a request. Close() from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/analytics/queue.h"
#include "cli/telemetry/upload_loop.h"

namespace zedod::cli::analytics {

inline constexpr std::size_t kBatchSize = 50;
inline constexpr std::size_t kMaxPendingProfiles = 100;
inline constexpr std::chrono::seconds kFlushInterval{5};

// The service's endpoints under `base_url` (trailing slashes ignored).
std::string ImportURL(std::string_view base_url);
std::string EngageURL(std::string_view base_url);

// The body of one import request: a JSON array with one record per event,
// {"event": <its event_name>, "properties": <its properties with
// "distinct_id" and "token" added>}, keys in byte order. "distinct_id" is the
// "user_id" when that is not the empty text, else the "anonymous_id" when
// there is one. The events are used up.
base::Result<std::string> BuildBatch(std::span<Event> events, std::string_view token);

struct UploaderConfig {
  telemetry::UploaderBasics basics;  // its ticker every 5 s when null
  std::string token;                 // the project token
  std::string base_url;              // the analytics service
  EventQueue* queue = nullptr;
};

class Uploader {
 public:
  // Starts the loop and writes "uploader started ..."; not copied (its loop
  // is not).
  explicit Uploader(UploaderConfig config);
  ~Uploader();

  // Uploads the queued events on the caller's thread; a stop cancels it.
  void Flush();
  // Queues one profile update (dropped when there is no token, the id or the
  // properties are empty); at most 100 wait, the oldest gives way.
  void EnqueueProfile(std::string_view id, const base::json::Json& props);
  // Stops the loop, which makes the final upload, waits for it, and writes
  // "uploader stopped". Idempotent.
  void Close();

  std::size_t PendingProfiles() const;

 private:
  void FlushEvents(const base::Context& ctx);
  void FlushProfiles(const base::Context& ctx);
  base::Status Post(const base::Context& ctx, const std::string& url, std::string_view label,
                    std::string body, bool compress, std::size_t count);

  const std::string token_;
  const std::string import_url_;
  const std::string engage_url_;
  EventQueue* const queue_;
  const std::string authorization_;  // "Basic " + base64(token + ":")

  // Ends when Close() begins: cancels the loop's and Flush()'s requests.
  const std::pair<base::Context, base::CancelFunc> stop_;

  mutable std::mutex profile_mu_;  // guards pending_profiles_
  std::vector<base::json::Json> pending_profiles_;

  std::once_flag closed_;
  telemetry::UploadLoop loop_;  // last: started once everything above exists
};

}  // namespace zedod::cli::analytics
