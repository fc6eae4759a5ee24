// UploadLoop: what the analytics and metrics uploaders share: the upload
// log, the clock of elapsed times, the HTTP client, the ticker and the loop
// thread that uploads on each of its ticks; one POST of a JSON body whose
// answer is read up to a bound; and the sending of many items in batches with
// the failed batches counted.
//
// Each uploader owns one UploadLoop (its last member) and keeps its own
// payloads, endpoints, log lines and shutdown order. THREAD-SAFETY: Post and
// the accessors may be called from any thread; Start and Stop from the owner's
// thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ticker.h"
#include "cli/telemetry/upload_log.h"
#include "platform/http/http.h"

namespace zedod::cli::telemetry {

// How much of an answer's body a log line or an error shows.
inline constexpr std::size_t kLoggedBodyBytes = 256;

// What every uploader is made with besides its payload.
struct UploaderBasics {
  std::shared_ptr<UploadLog> log;        // discards when null
  const base::Clock* clock = nullptr;    // elapsed times; the system's when null
  std::unique_ptr<base::Ticker> ticker;  // every flush interval when null
  std::chrono::milliseconds request_timeout{10000};
  // Bounds the last upload at the close.
  std::chrono::milliseconds final_upload_timeout{10000};
};

// One JSON body to post; `body` is sent as it is, gzip-compressed already
// when `gzip` is set.
struct JsonPost {
  std::string url;
  std::string body;
  std::string authorization;
  std::string_view accept;  // no Accept header when empty
  bool gzip = false;        // "Content-Encoding: gzip"
  std::size_t max_answer_bytes = 0;
};

// The answer to a post: its status, its first bytes and the time from the
// send to the end of the read.
struct PostAnswer {
  int status = 0;
  std::string body;
  std::chrono::steady_clock::duration elapsed{};
};

// The items uploaded and the batches that failed.
struct BatchTally {
  std::size_t uploaded = 0;
  std::size_t failed = 0;
};

// Sends `total` items in batches of at most `batch_size`, in order, through
// `send(begin, size)`; each failed batch goes to `failed(number, batches,
// size, err)`, its number counted from 1.
template <class Send, class Failed>
BatchTally SendInBatches(std::size_t total, std::size_t batch_size, Send&& send, Failed&& failed) {
  BatchTally tally;
  const std::size_t batches = (total + batch_size - 1) / batch_size;
  for (std::size_t number = 1, begin = 0; begin < total; ++number, begin += batch_size) {
    const std::size_t size = std::min(batch_size, total - begin);
    base::Status sent = send(begin, size);
    if (sent) {
      tally.uploaded += size;
      continue;
    }
    ++tally.failed;
    failed(number, batches, size, sent.error());
  }
  return tally;
}

class UploadLoop {
 public:
  // Fills in the defaults: a discarding log, the system clock, a ticker
  // every `interval`.
  UploadLoop(UploaderBasics basics, std::chrono::seconds interval);
  // Stop().
  ~UploadLoop();
  UploadLoop(const UploadLoop&) = delete;
  UploadLoop& operator=(const UploadLoop&) = delete;

  // Starts the loop thread: `on_tick` at every tick, then `on_stop` (when
  // given) once the ticker has stopped.
  void Start(std::function<void()> on_tick, std::function<void()> on_stop = {});
  // Stops the ticker and waits for the loop to end. Idempotent.
  void Stop();

  // POSTs `post` with "Content-Type: application/json", redirects kept to
  // the URL's origin; fails as the transport does.
  base::Result<PostAnswer> Post(const base::Context& ctx, JsonPost post) const;

  UploadLog& log() const { return *log_; }
  const base::Clock& clock() const { return *clock_; }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }
  std::chrono::milliseconds final_upload_timeout() const { return final_upload_timeout_; }

 private:
  const std::shared_ptr<UploadLog> log_;
  const base::Clock* const clock_;
  const std::unique_ptr<base::Ticker> ticker_;
  const std::chrono::milliseconds request_timeout_;
  const std::chrono::milliseconds final_upload_timeout_;
  const platform::http::Client client_;
  std::jthread thread_;  // last
};

}  // namespace zedod::cli::telemetry
