/*
 * Runs an uploader's callbacks on one thread paced by a ticker, and sends its JSON bodies over
 * HTTP. Start hands both callbacks to the thread, and Stop ends the ticker and then joins. Post
 * uses no loop state, so it works from the callbacks as well as from other threads.
 */
#include "cli/telemetry/upload_loop.h"

#include <utility>

#include "platform/http/read_up_to.h"

namespace zedod::cli::telemetry {

UploadLoop::UploadLoop(UploaderBasics basics, std::chrono::seconds interval)
    : log_(basics.log ? std::move(basics.log) : UploadLog::Discard()),
      clock_(basics.clock != nullptr ? basics.clock : &base::SystemClock()),
      ticker_(basics.ticker ? std::move(basics.ticker)
                            : std::make_unique<base::IntervalTicker>(interval)),
      request_timeout_(basics.request_timeout),
      final_upload_timeout_(basics.final_upload_timeout),
      client_(platform::http::ClientOptions{.timeout = basics.request_timeout}) {}

// The ticker must stop before thread_ is destroyed: the loop ends only when Wait() returns false.
UploadLoop::~UploadLoop() { Stop(); }

void UploadLoop::Start(std::function<void()> on_tick, std::function<void()> on_stop) {
  thread_ = std::jthread([this, on_tick = std::move(on_tick), on_stop = std::move(on_stop)] {
    while (ticker_->Wait()) on_tick();
    if (on_stop) on_stop();
  });
}

void UploadLoop::Stop() {
  ticker_->Stop();
  // A running on_tick and then on_stop finish before this returns. Neither may call Stop(), as the
  // thread would join itself.
  if (thread_.joinable()) thread_.join();
}

base::Result<PostAnswer> UploadLoop::Post(const base::Context& ctx, JsonPost post) const {
  platform::http::Request req;
  req.method = "POST";
  req.url = std::move(post.url);
  req.body = std::move(post.body);
  req.same_origin_redirects_only = true;
  req.headers.Set("Authorization", post.authorization);
  req.headers.Set("Content-Type", "application/json");
  if (!post.accept.empty()) req.headers.Set("Accept", post.accept);
  if (post.gzip) req.headers.Set("Content-Encoding", "gzip");

  const auto start = clock_->SteadyNow();
  auto resp = client_.Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  auto read = platform::http::ReadUpTo(*resp->body, post.max_answer_bytes);
  resp->body->Close();
  // The status is passed on unjudged, so callers must check it themselves.
  return PostAnswer{.status = resp->status_code,
                    .body = std::move(read.bytes),
                    .elapsed = clock_->SteadyNow() - start};
}

}  // namespace zedod::cli::telemetry
