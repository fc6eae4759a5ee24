// The SSE transport: a long GET stream brings the server's messages as
// "message" events; its first "endpoint" event names where our messages are
// POSTed. That URL must keep the stream's origin, so a server cannot point
// our requests (and their headers) elsewhere.

#include <mutex>
#include <thread>

#include "platform/http/read_up_to.h"
#include "platform/http/sse.h"
#include "platform/mcp/http_util.h"
#include "platform/mcp/transport.h"

namespace zedod::platform::mcp {
namespace {

using base::Error;
using base::Fail;
using base::Status;

// Receives on one long GET stream and sends each message as its own POST. Open reads the stream on
// the caller's thread up to the endpoint event, then hands the decoder to the reader thread, which
// feeds the sink until the stream ends or a message is refused. life_ is shared by the stream and
// the POSTs, so cancelling it stops both. SSETransport hands out a connection only after Open has
// succeeded, so Send always has its URL.
class SSEConnection final : public Connection {
 public:
  SSEConnection(RoundTripper rt, MessageSink sink)
      : rt_(std::move(rt)),
        sink_(std::move(sink)),
        life_(base::WithCancel(base::Context::Background())) {}
  ~SSEConnection() override { (void)Close(); }

  // Opens the stream and waits (within `ctx`) for the endpoint event.
  Status Open(const base::Context& ctx, const std::string& url, std::size_t max_message) {
    http::Request req{.method = "GET", .url = url};
    req.headers.Set("Accept", "text/event-stream");
    req.headers.Set("Cache-Control", "no-cache");
    // The stream lives as long as the connection; `ctx` bounds only the opening.
    auto opening = ctx.OnCancel([this] { life_.second(); });
    auto resp = rt_(life_.first, req);
    if (!resp) return Fail(ctx.Err() ? *ctx.Err() : resp.error());
    if (resp->status_code >= 300) {
      auto body = http::ReadUpTo(*resp->body, 4096);
      return Fail(HTTPStatusError("GET", url, *resp, body.bytes));
    }
    if (!IsMediaType(resp->headers.Get("Content-Type"), "text/event-stream")) {
      return Fail(base::Errorf("GET {}: not an event stream", url));
    }
    body_ = std::move(resp->body);
    max_message_ = max_message;
    bounded_ = std::make_unique<BoundedBody>(*body_, max_message);
    events_ = std::make_unique<http::SseDecoder>(*bounded_);
    http::SseEvent ev;
    while (true) {
      auto more = events_->Next(ev);
      if (!more) return Fail(ctx.Err() ? *ctx.Err() : more.error());
      // Checked before the end of the stream, so an event cut off by the limit is reported as too
      // large.
      if (bounded_->exceeded()) return Fail(TooLarge(max_message));
      if (!*more) return Fail(Error("SSE stream ended before the endpoint event"));
      // The limit is for one event, not the whole stream, so the count restarts after each.
      bounded_->Reset();
      if (ev.event != "endpoint") continue;
      auto resolved = http::ResolveReference(url, std::string(base::TrimSpace(ev.data)));
      if (!resolved) return Fail(base::Errorf("invalid endpoint {:?}", ev.data));
      if (http::OriginOf(*resolved) != http::OriginOf(url)) {
        return Fail(Error("endpoint origin does not match the SSE stream's origin"));
      }
      post_url_ = std::move(*resolved);
      break;
    }
    opening.Stop();
    // Catches a context that ended before the hook was stopped and may already have cancelled
    // life_.
    if (ctx.Done()) return Fail(*ctx.Err());
    reader_ = std::jthread([this] { ReadLoop(); });
    return {};
  }

  // Success means only that the server accepted the POST; the answer arrives through ReadLoop.
  Status Send(const base::Context& ctx, std::string_view message,
              const std::function<bool()>& /*settled*/) override {
    http::Request req{.method = "POST", .url = post_url_};
    req.headers.Set("Content-Type", "application/json");
    req.body = std::string(message);
    LinkedContext call(ctx, life_.first);
    auto resp = rt_(call.ctx(), req);
    if (!resp) return Fail(resp.error());
    auto body = http::ReadUpTo(*resp->body, 4096);
    if (resp->status_code >= 300)
      return Fail(HTTPStatusError("POST", post_url_, *resp, body.bytes));
    return {};
  }

  // Must not be called from a sink callback: those run on the reader thread, which would then join
  // itself. With a reader, ReadLoop reports the end; without one, after a failed Open, Close does
  // so itself.
  Status Close() override {
    std::lock_guard lock(close_mu_);
    if (closed_) return {};
    closed_ = true;
    // Must come before the join, or the reader could stay blocked in Next.
    life_.second();
    if (reader_.joinable()) {
      reader_.join();
    } else if (sink_.on_close) {
      sink_.on_close(Error("connection closed"));
    }
    return {};
  }

 private:
  // Every way out calls on_close exactly once.
  void ReadLoop() {
    http::SseEvent ev;
    while (true) {
      auto more = events_->Next(ev);
      if (!more) {
        sink_.on_close(life_.first.Done() ? Error("connection closed") : more.error());
        return;
      }
      if (bounded_->exceeded()) {
        life_.second();
        sink_.on_close(more ? TooLarge(max_message_) : more.error());
        return;
      }
      if (!*more) {
        sink_.on_close(Error("MCP server closed the event stream"));
        return;
      }
      bounded_->Reset();
      // An SSE event without a name counts as "message".
      if (!ev.event.empty() && ev.event != "message") continue;
      if (ev.data.empty()) continue;
      if (Status st = sink_.on_message(ev.data); !st) {
        life_.second();
        sink_.on_close(st.error());
        return;
      }
    }
  }

  const RoundTripper rt_;
  MessageSink sink_;
  std::pair<base::Context, base::CancelFunc> life_;  // ends at Close: aborts the stream
  std::unique_ptr<http::Body> body_;
  std::unique_ptr<BoundedBody> bounded_;
  std::unique_ptr<http::SseDecoder> events_;
  std::string post_url_;  // set by Open, then only read
  std::size_t max_message_ = kDefaultMaxMessageBytes;
  std::mutex close_mu_;  // guards closed_
  bool closed_ = false;
  // Declared last, so it is destroyed before the stream objects it reads.
  std::jthread reader_;
};

class SSETransport final : public Transport {
 public:
  SSETransport(std::string endpoint, RoundTripper rt, std::size_t max_message)
      : endpoint_(std::move(endpoint)),
        rt_(rt ? std::move(rt) : DefaultRoundTripper()),
        max_message_(max_message) {}
  std::string_view Kind() const override { return "sse"; }
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx,
                                                    MessageSink sink) override {
    auto conn = std::make_unique<SSEConnection>(rt_, std::move(sink));
    // On failure the connection is destroyed here, and its Close still calls the sink's on_close,
    // so the sink must be usable until Connect returns.
    if (Status st = conn->Open(ctx, endpoint_, max_message_); !st) return Fail(st.error());
    return std::unique_ptr<Connection>(std::move(conn));
  }

 private:
  std::string endpoint_;
  RoundTripper rt_;
  std::size_t max_message_;
};

}  // namespace

std::shared_ptr<Transport> NewSSETransport(std::string endpoint, RoundTripper round_trip,
                                           std::size_t max_message) {
  return std::make_shared<SSETransport>(std::move(endpoint), std::move(round_trip), max_message);
}

}  // namespace zedod::platform::mcp
