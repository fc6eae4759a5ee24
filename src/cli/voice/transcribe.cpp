/*
 * Sends a finished WAV recording to a speech endpoint over a WebSocket and passes the transcript
 * to callbacks. Transcribe turns the API base into an endpoint, builds a plain or TLS stream and
 * gives it to an Exchange, whose Connect must succeed before Converse carries the message
 * sequence. Exchange makes each asynchronous step a blocking call by running the event loop on the
 * calling thread until that step ends, so one network operation is pending at a time. A passed
 * deadline and a cancelled context both cancel that operation, and Run then works out which error
 * to report.
 */
#include "cli/voice/transcribe.h"

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/json.h"
#include "base/strconv.h"
#include "platform/http/urlform.h"
#include "platform/tls/tls.h"

namespace zedod::cli::voice {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::string_view kStartFrame =
    R"({"config":{"encoding":"wav","sample_rate":16000},"type":"voice_start"})";
constexpr std::string_view kStopFrame = R"({"type":"voice_stop"})";

// Callers wrap it with the step that was waiting, so it surfaces as, for example, "voice: read
// ready: i/o timeout".
const base::Error kIOTimeout = base::Error::Sentinel("i/o timeout");

struct Endpoint {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string target;
};

// Splits a ws or wss URL into the parts that the resolver, the Host header and the upgrade request
// need. A wss URL without a port gets "443" and a ws one "80"; an empty path becomes "/", since
// the request needs a target.
base::Result<Endpoint> ParseEndpoint(std::string_view url) {
  auto parts = platform::http::ParseURL(url);
  if (!parts || (parts->scheme != "ws" && parts->scheme != "wss") || parts->host.empty()) {
    return base::Fail(base::Error("malformed ws or wss URL"));
  }
  Endpoint ep;
  ep.tls = parts->scheme == "wss";
  ep.host = parts->host;
  ep.port = !parts->port.empty() ? parts->port : (ep.tls ? "443" : "80");
  ep.host_header = parts->hostport;
  ep.target = parts->path.empty() ? "/" : parts->path;
  if (!parts->query.empty()) ep.target += "?" + parts->query;
  return ep;
}

// One transcription over an open socket of kind Stream, every step an
// asynchronous operation run to its end on the calling thread's event loop
// with a deadline of its own. Cancelling the call's context, or a deadline,
// cancels the stream's pending operation (tcp_stream::cancel) from inside
// that loop.
template <class Stream>
class Exchange {
 public:
  Exchange(asio::io_context& io, Stream& ws, const base::Context& ctx,
           const TranscribeOptions& options)
      : io_(io), ws_(ws), ctx_(ctx), options_(options), timer_(io) {}

  // Runs `start(handler)` until the handler is called or `deadline` passes.
  template <class Start>
  base::Status Run(SteadyTime deadline, Start&& start) {
    // A cancellation that came between two steps ends the call here, before the next operation
    // starts.
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    bool done = false;
    bool timed_out = false;
    beast::error_code result;
    timer_.expires_at(deadline);
    timer_.async_wait([&](beast::error_code ec) {
      // The timer can fire just as the operation finishes; a finished one must not be marked as
      // timed out.
      if (ec || done) return;
      timed_out = true;
      Abort();
    });
    // Some operations pass a second argument, such as a byte count, which the variadic part
    // swallows. Cancelling the timer leaves the loop without work, so run() returns now and not at
    // the deadline.
    start([&](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
      timer_.cancel();
    });
    // The previous run() left the loop stopped for lack of work, and without restart() this one
    // would return at once. It returns after both handlers have run, so their references to the
    // locals above stay valid.
    io_.restart();
    io_.run();
    // Success is tested first: an operation that completed counts even if the deadline or a
    // cancellation came just after it.
    if (!result) return base::Ok();
    // Both causes end the operation with the same kind of abort code, so the reason is looked up
    // here, the context's error first.
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    if (timed_out) return base::Fail(kIOTimeout);
    return base::Fail(base::Error(result.message()));
  }

  // Cancels whatever the stream has pending. Runs inside the event loop.
  void Abort() {
    if (resolver_ != nullptr) resolver_->cancel();
    beast::get_lowest_layer(ws_).cancel();
  }

  // Resolving, connecting, the TLS handshake and the WebSocket upgrade share one deadline: if the
  // earlier steps use 29 of the default 30 seconds, the upgrade has one left.
  base::Status Connect(const Endpoint& ep, std::string_view token) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + options_.handshake_limit;
    tcp::resolver resolver(io_);
    resolver_ = &resolver;
    tcp::resolver::results_type addresses;
    auto st = Run(deadline, [&](auto handler) {
      resolver.async_resolve(ep.host, ep.port,
                             [&, handler](beast::error_code ec, tcp::resolver::results_type r) {
                               addresses = std::move(r);
                               handler(ec);
                             });
    });
    // The resolver is a local, so Abort must not find a pointer to it once this method has
    // returned.
    resolver_ = nullptr;
    if (!st) return st;
    st = Run(deadline, [&](auto handler) {
      beast::get_lowest_layer(ws_).async_connect(
          addresses, [handler](beast::error_code ec, const tcp::endpoint&) { handler(ec); });
    });
    if (!st) return st;
    // Frames go out as written, as Go's connections do: no waiting for the
    // acknowledgement of the previous one.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
    // The plain stream's next layer has no handshake to call, so this branch has to be dropped at
    // compile time for it.
    if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
      st = Run(deadline, [&](auto handler) {
        ws_.next_layer().async_handshake(asio::ssl::stream_base::client, handler);
      });
      if (!st) return st;
    }
    // Must be set before the upgrade below, because it adds the token to that request. The lambda
    // owns its copy of the header value.
    ws_.set_option(websocket::stream_base::decorator(
        [auth = "Bearer " + std::string(token)](websocket::request_type& req) {
          req.set(beast::http::field::authorization, auth);
        }));
    return Run(deadline,
               [&](auto handler) { ws_.async_handshake(ep.host_header, ep.target, handler); });
  }

  base::Status WriteText(std::string_view text, SteadyTime deadline) {
    // Text or binary is a lasting setting of the stream, so each write sets its own kind. The
    // bytes aren't copied into the buffer object, which is enough because Run doesn't return
    // before the write has ended.
    ws_.text(true);
    return Run(deadline, [&](auto handler) {
      ws_.async_write(asio::buffer(text.data(), text.size()), handler);
    });
  }

  base::Status WriteBinary(std::string_view bytes, SteadyTime deadline) {
    ws_.binary(true);
    return Run(deadline, [&](auto handler) {
      ws_.async_write(asio::buffer(bytes.data(), bytes.size()), handler);
    });
  }

  // One message; `text` tells whether it was a text frame.
  base::Result<std::string> Read(SteadyTime deadline, bool& text) {
    // async_read appends to the buffer, so without this the previous message would be returned
    // again in front of the new one.
    buffer_.consume(buffer_.size());
    auto st = Run(deadline, [&](auto handler) { ws_.async_read(buffer_, handler); });
    if (!st) return base::Fail(st.error());
    text = ws_.got_text();
    return beast::buffers_to_string(buffer_.data());
  }

  SteadyTime Ahead(std::chrono::milliseconds d) const {
    return std::chrono::steady_clock::now() + d;
  }

 private:
  asio::io_context& io_;
  Stream& ws_;
  const base::Context& ctx_;
  const TranscribeOptions& options_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  tcp::resolver* resolver_ = nullptr;  // while a name is being resolved
};

// Carries the whole conversation on a connected stream and returns Ok only on voice_result. Its
// two read loops differ: the first counts stray text frames and has one deadline, the second skips
// them and renews its limit.
template <class Stream>
base::Status Converse(Exchange<Stream>& x, std::string_view wav, const TextCallback& on_partial,
                      const TextCallback& on_result, const TranscribeOptions& options) {
  // Fixed once, before voice_start is written, so stray frames can't prolong the wait for
  // voice_ready.
  const SteadyTime ready_deadline = x.Ahead(options.read_limit);
  if (auto st = x.WriteText(kStartFrame, x.Ahead(options.write_limit)); !st) {
    return base::Fail(base::Wrap(st.error(), "voice: voice_start"));
  }

  int stray = 0;
  while (true) {
    bool text = false;
    auto frame = x.Read(ready_deadline, text);
    if (!frame) return base::Fail(base::Wrap(frame.error(), "voice: read ready"));
    if (!text) continue;
    auto msg = DecodeDownMessage(*frame);
    if (!msg) {
      // Undecodable frames and unexpected types share this count. Five are tolerated and the sixth
      // fails the call, with its kind deciding which of the two messages is reported.
      if (++stray > kMaxStrayFrames) {
        return base::Fail(
            base::Errorf(
                "voice: too many unparseable frames waiting for voice_ready (last err: {})",
                msg.error().What())
                .WithCause(msg.error(), false));
      }
      continue;
    }
    if (msg->type == "voice_error") return base::Fail(FrameError(*msg));
    if (msg->type == "voice_ready") break;
    if (++stray > kMaxStrayFrames) {
      return base::Fail(base::Errorf(
          "voice: unexpected frame type {} while waiting for voice_ready", base::Quote(msg->type)));
    }
  }

  // substr shortens the last piece: a file of 20,044 bytes goes out as 8,192, 8,192 and 3,660. The
  // write limit applies to each frame and not to the upload as a whole.
  for (std::size_t at = 0; at < wav.size(); at += kAudioFrameSize) {
    if (auto st = x.WriteBinary(wav.substr(at, kAudioFrameSize), x.Ahead(options.write_limit));
        !st) {
      return base::Fail(base::Wrap(st.error(), "voice: write audio"));
    }
  }
  if (auto st = x.WriteText(kStopFrame, x.Ahead(options.write_limit)); !st) {
    return base::Fail(base::Wrap(st.error(), "voice: voice_stop"));
  }

  std::string collected;
  while (true) {
    bool text = false;
    // A new limit for each read, so a server that keeps sending partials for longer than
    // read_limit isn't cut off.
    auto frame = x.Read(x.Ahead(options.read_limit), text);
    if (!frame) return base::Fail(base::Wrap(frame.error(), "voice: read response"));
    if (!text) continue;
    auto msg = DecodeDownMessage(*frame);
    if (!msg) continue;
    if (msg->type == "voice_partial") {
      if (msg->text.empty()) continue;
      collected += msg->text;
      if (on_partial) on_partial(msg->text);
    } else if (msg->type == "voice_result") {
      // An empty final text falls back to the joined partials: "open " and "the log" give "open
      // the log".
      if (on_result) on_result(msg->text.empty() ? collected : msg->text);
      return base::Ok();
    } else if (msg->type == "voice_error" || msg->type == "stream_error") {
      return base::Fail(FrameError(*msg));
    }
  }
}

}  // namespace

std::string StreamURL(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  auto parts = platform::http::ParseURL(api_base);
  if (!parts) return "";
  std::string scheme = parts->scheme;
  if (scheme == "http") scheme = "ws";
  if (scheme == "https") scheme = "wss";
  // Trimming the base can't reach a slash that stands before a query, so the path is trimmed as
  // well: path "/p/" with query "a=1" ends up as "/p/code/api/v1/voice-input/stream?a=1".
  std::string path = parts->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string url = scheme + "://" + parts->hostport + path + "/code/api/v1/voice-input/stream";
  if (!parts->query.empty()) url += "?" + parts->query;
  return url;
}

base::Result<DownMessage> DecodeDownMessage(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  DownMessage m;
  // A JSON null gives a message with empty fields and no error; before voice_ready it then counts
  // as an unexpected type.
  if (parsed->is_null()) return m;
  auto st = base::json::RecordReader(*parsed)
                .Str("type", m.type)
                .Str("session_id", m.session_id)
                .Str("text", m.text)
                .Str("code", m.code)
                .Str("error", m.error)
                .Str("message", m.message)
                .Done();
  if (!st) return base::Fail(st.error());
  return m;
}

base::Error FrameError(const DownMessage& frame) {
  std::string detail = !frame.error.empty()     ? frame.error
                       : !frame.message.empty() ? frame.message
                                                : std::string("voice: server error");
  if (!frame.code.empty()) return base::Errorf("{}: {}", frame.code, detail);
  return base::Error(std::move(detail));
}

base::Status Transcribe(const base::Context& ctx, std::string_view api_base, std::string_view token,
                        std::string_view wav, const TextCallback& on_partial,
                        const TextCallback& on_result, const TranscribeOptions& options) {
  if (wav.empty()) return base::Fail(base::Error("voice: empty audio"));
  if (token.empty()) return base::Fail(base::Error("voice: not logged in"));
  auto ep = ParseEndpoint(StreamURL(api_base));
  if (!ep) return base::Fail(base::Wrap(ep.error(), "voice: websocket dial"));

  // Declared before the streams and the Exchange, so it is destroyed after everything that refers
  // to it.
  asio::io_context io;
  // Generic over the stream type, so the plain and the TLS connection go through the same steps
  // and the same cancellation handling.
  const auto run = [&](auto& ws) -> base::Status {
    using Stream = std::remove_reference_t<decltype(ws)>;
    Exchange<Stream> x(io, ws, ctx, options);
    // A cancelled context aborts the pending operation from inside the loop.
    auto registration = ctx.OnCancel([&] { asio::post(io, [&] { x.Abort(); }); });
    base::Status st = x.Connect(*ep, token);
    if (!st) {
      st = base::Fail(base::Wrap(st.error(), "voice: websocket dial"));
    } else {
      st = Converse(x, wav, on_partial, on_result, options);
    }
    (void)registration.Stop();
    // The connection is closed without a closing handshake when `ws` goes.
    return st;
  };

  if (!ep->tls) {
    websocket::stream<beast::tcp_stream> ws(io);
    return run(ws);
  }
  if (auto st = platform::tls::Open(); !st) {
    return base::Fail(base::Wrap(st.error(), "voice: websocket dial"));
  }
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                  asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  // Names the host in the TLS handshake, so a server with several certificates can pick the
  // matching one. The callback set below checks the certificate against the same name.
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), ep->host.c_str())) {
    return base::Fail(base::Error("voice: websocket dial: TLS server name"));
  }
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(ep->host));
  return run(ws);
}

}  // namespace zedod::cli::voice
