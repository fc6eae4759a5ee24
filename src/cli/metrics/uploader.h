// The metrics uploader: empties the sink's ring every 10 seconds and posts
// the samples to the backend with the user's bearer token, counts and gauges
// to the series endpoint and distributions to the distribution-points
// endpoint, each in gzip-compressed batches of at most 150. Failed batches
// are counted, logged and dropped; nothing is retried. Without a token
// (signed out, the user's own API key) nothing is tried: the samples are
// counted as dropped and the log says so once.
//
// Created and owned by the sink (sink.h). Close() makes one last upload and
// returns within its limit (20 s by default): at the limit every request
// still running, the loop's included, is cancelled, and the loop thread is
// joined, so nothing of the uploader runs once Close() has returned.
//
// THREAD-SAFETY: Flush() may be called from any thread, concurrently with
// the loop; samples are taken from the ring under its lock, so each is
// uploaded at most once. Close() from one thread; Flush() after it does
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/metrics/ring.h"
#include "cli/telemetry/upload_loop.h"

namespace zedod::cli::metrics {

// The account's bearer token, or why there is none.
using TokenSource = std::function<base::Result<std::string>()>;

inline constexpr std::size_t kBatchSize = 150;
inline constexpr std::chrono::seconds kFlushInterval{10};

// The two endpoints under the gateway base URL (trailing slashes ignored).
std::string SeriesURL(std::string_view gateway);
std::string DistributionURL(std::string_view gateway);

struct UploaderConfig {
  // Its ticker every 10 s when null; its final upload timeout is the limit
  // of the whole close.
  telemetry::UploaderBasics basics;
  std::string gateway;
  TokenSource token_source;
  SampleRing* ring = nullptr;
};

class Uploader {
 public:
  // Starts the loop and writes "uploader started ..."; not copied (its loop
  // is not).
  explicit Uploader(UploaderConfig config);
  ~Uploader();

  // Uploads what the ring holds now, on the caller's thread.
  void Flush();
  // The final upload within the close limit, then the loop's end; writes
  // "uploader stopped". Idempotent.
  void Close();

 private:
  void FlushWith(const base::Context& ctx);
  using PayloadFunc = base::Result<std::string> (*)(std::span<const Sample>);
  std::pair<std::size_t, std::size_t> FlushBatches(const base::Context& ctx,
                                                   const std::string& token, std::string_view kind,
                                                   const std::string& endpoint,
                                                   std::span<const Sample> samples,
                                                   PayloadFunc payload);
  base::Status Send(const base::Context& ctx, const std::string& token, const std::string& endpoint,
                    std::string_view kind, std::span<const Sample> samples, PayloadFunc payload);

  const std::string series_url_;
  const std::string distribution_url_;
  const TokenSource token_source_;
  SampleRing* const ring_;

  // Every request derives from this; it ends at the close limit.
  const std::pair<base::Context, base::CancelFunc> life_;

  std::atomic<bool> closed_{false};
  std::atomic<bool> without_token_{false};  // the missing token has been logged
  std::once_flag close_once_;
  telemetry::UploadLoop loop_;  // last: started once everything above exists
};

}  // namespace zedod::cli::metrics
