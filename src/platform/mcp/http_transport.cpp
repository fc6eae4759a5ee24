// The streamable-HTTP transport: each message is POSTed to the endpoint; the
// answer is empty (202), one JSON document, or an event stream whose
// "message" events carry the server's messages. The session id the server
// gives at initialisation goes with every later request, and the session is
// ended with a DELETE at close.

#include <mutex>

#include "platform/http/read_up_to.h"
#include "platform/http/sse.h"
#include "platform/mcp/http_util.h"
#include "platform/mcp/transport.h"

namespace zedod::platform::mcp {
namespace {

using base::Error;
using base::Fail;
using base::Status;

// Bounds how long Close can be held up by a server that does not answer the DELETE.
constexpr std::chrono::seconds kDeleteTimeout{2};

// Send does the whole exchange on its caller's thread and calls the sink from there. mu_ is held
// just to read or change the fields it guards, never during a request or a sink call, so
// on_message may itself call Send, as a session does to answer a ping.
class StreamableHTTPConnection final : public Connection {
 public:
  StreamableHTTPConnection(std::string endpoint, RoundTripper rt, MessageSink sink,
                           std::size_t max_message)
      : endpoint_(std::move(endpoint)),
        rt_(std::move(rt)),
        sink_(std::move(sink)),
        max_message_(max_message),
        life_(base::WithCancel(base::Context::Background())) {}
  ~StreamableHTTPConnection() override { (void)Close(); }

  void SetProtocolVersion(std::string version) override {
    std::lock_guard lock(mu_);
    protocol_version_ = std::move(version);
  }

  Status Send(const base::Context& ctx, std::string_view message,
              const std::function<bool()>& settled) override {
    http::Request req{.method = "POST", .url = endpoint_};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "application/json, text/event-stream");
    {
      // The closed check and both headers are taken under one lock, so they belong to the same
      // state of the connection.
      std::lock_guard lock(mu_);
      if (closed_) return Fail(Error("connection closed"));
      if (!session_id_.empty()) req.headers.Set("Mcp-Session-Id", session_id_);
      if (!protocol_version_.empty()) req.headers.Set("Mcp-Protocol-Version", protocol_version_);
    }
    req.body = std::string(message);
    // The request ends when the caller's context does, or when Close or Abort ends life_.
    LinkedContext call(ctx, life_.first);
    auto resp = rt_(call.ctx(), req);
    if (!resp) return Fail(resp.error());
    if (resp->status_code >= 300) {
      // The start of the body is enough here, as it only adds detail to the error text.
      auto body = http::ReadUpTo(*resp->body, 4096);
      return Fail(HTTPStatusError("POST", endpoint_, *resp, body.bytes));
    }
    // Read before the check for an empty answer, so a 202 can also bring a session id. An answer
    // without the header leaves the stored id as it is.
    if (std::string sid = resp->headers.Get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lock(mu_);
      session_id_ = std::move(sid);
    }
    if (resp->status_code == 202 || resp->status_code == 204) return {};
    const std::string type = resp->headers.Get("Content-Type");
    if (IsMediaType(type, "text/event-stream")) {
      // The limit applies to each event, not to the whole stream, which may run on for any length.
      BoundedBody bounded(*resp->body, max_message_);
      http::SseDecoder events(bounded);
      http::SseEvent ev;
      while (true) {
        auto more = events.Next(ev);
        if (!more) {
          // An oversized message ends the connection; other read errors fail only this call.
          if (base::Is(more.error(), kErrTooLarge)) return Abort(more.error());
          return Fail(more.error());
        }
        // Has to come before the event is used: the decoder may hand on what it had gathered when
        // the limit struck, and that cut-off text must not reach the sink.
        if (bounded.exceeded()) return Abort(TooLarge(max_message_));
        if (!*more) return {};
        // Starts the count again for the next event, also when this one is skipped below.
        bounded.Reset();
        // An event without a name counts as "message".
        if (!ev.event.empty() && ev.event != "message") continue;
        if (ev.data.empty()) continue;
        if (Status st = sink_.on_message(ev.data); !st) return Abort(st.error());
        // Asked after each delivered message, so a request returns once its answer is in, even if
        // the server keeps the stream open. Without settled, the stream is read to its end.
        if (settled && settled()) {
          resp->body->Close();
          return {};
        }
      }
    }
    if (IsMediaType(type, "application/json")) {
      // One byte more than allowed is asked for, to tell a message of exactly max_message_ bytes
      // from a longer one.
      auto body = http::ReadUpTo(*resp->body, max_message_ + 1);
      if (body.err) return Fail(*body.err);
      if (body.bytes.size() > max_message_) return Abort(TooLarge(max_message_));
      if (body.bytes.empty()) return {};
      if (Status st = sink_.on_message(body.bytes); !st) return Abort(st.error());
      return {};
    }
    return Fail(base::Errorf("POST {}: unexpected content type \"{}\"", endpoint_, type));
  }

  Status Close() override {
    std::string sid;
    {
      std::lock_guard lock(mu_);
      // Abort sets closed_ as well, so a Close after it sends no DELETE and does not report to the
      // sink again.
      if (closed_) return {};
      closed_ = true;
      sid = session_id_;
    }
    // Ends the running requests first. The DELETE needs a context of its own, since one tied to
    // life_ would already be over.
    life_.second();
    if (!sid.empty()) {
      http::Request req{.method = "DELETE", .url = endpoint_};
      req.headers.Set("Mcp-Session-Id", sid);
      auto [ctx, done] = base::WithTimeout(base::Context::Background(), kDeleteTimeout);
      // The answer is not looked at: the connection is closed on this side whatever the server
      // says.
      if (auto resp = rt_(ctx, req)) resp->body->Close();
      done();
    }
    if (sink_.on_close) sink_.on_close(Error("connection closed"));
    return {};
  }

 private:
  // A server that sent something we refuse: the connection ends with `why`.
  Status Abort(const Error& why) {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    life_.second();
    // Called without mu_, as the sink takes locks of its own.
    if (sink_.on_close) sink_.on_close(why);
    return Fail(why);
  }

  const std::string endpoint_;
  const RoundTripper rt_;
  MessageSink sink_;
  const std::size_t max_message_;
  std::pair<base::Context, base::CancelFunc> life_;  // ends at Close: aborts every request
  std::mutex mu_;  // guards session_id_, protocol_version_, closed_
  std::string session_id_;
  std::string protocol_version_;
  bool closed_ = false;
};

class StreamableHTTPTransport final : public Transport {
 public:
  // An empty round-tripper is replaced by the shared default.
  StreamableHTTPTransport(std::string endpoint, RoundTripper rt, std::size_t max_message)
      : endpoint_(std::move(endpoint)),
        rt_(rt ? std::move(rt) : DefaultRoundTripper()),
        max_message_(max_message) {}
  std::string_view Kind() const override { return "http"; }
  // Sends nothing yet; the first request goes out with the first Send. The round-tripper is
  // copied, so one transport can make several connections, each with its own session id.
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx,
                                                    MessageSink sink) override {
    if (auto err = ctx.Err()) return Fail(*err);
    return std::unique_ptr<Connection>(
        new StreamableHTTPConnection(endpoint_, rt_, std::move(sink), max_message_));
  }

 private:
  std::string endpoint_;
  RoundTripper rt_;
  std::size_t max_message_;
};

}  // namespace

std::shared_ptr<Transport> NewStreamableHTTPTransport(std::string endpoint, RoundTripper round_trip,
                                                      std::size_t max_message) {
  return std::make_shared<StreamableHTTPTransport>(std::move(endpoint), std::move(round_trip),
                                                   max_message);
}

}  // namespace zedod::platform::mcp
