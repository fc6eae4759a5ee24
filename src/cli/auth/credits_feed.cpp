/*
 * Feeds a workspace's credit changes into a bounded queue over a WebSocket that is reopened after
 * each end. The subscription's thread runs Loop, which calls RunConnection for one attempt: get a
 * token, build the endpoint, resolve, connect, and add TLS unless the host is loopback.
 * Conversation then takes over as a chain of handlers on a local io_context, and the attempt ends
 * when that chain has nothing left pending. A watcher thread turns the stop signal into a posted
 * close, so the socket is touched by the thread running the loop.
 */
#include "cli/auth/credits_feed.h"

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
#include "platform/http/urlform.h"
#include "platform/tls/tls.h"

namespace zedod::cli::auth {

using platform::http::EncodeForm;
using platform::http::ParseQuery;
using platform::http::ParseURL;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// One open connection: the steps after the socket is made, run as a chain of
// handlers on `io` by the subscription's thread.
template <class Stream>
class Conversation {
 public:
  // The stream, endpoint, options and queue are held by reference, and the handlers capture this,
  // so all of them must outlive the run of `io`.
  Conversation(asio::io_context& io, Stream& ws, const CreditsEndpoint& ep,
               const CreditsFeedOptions& options, std::function<void()> on_open,
               base::Channel<CreditsEvent>& events)
      : ws_(ws),
        ep_(ep),
        options_(options),
        on_open_(std::move(on_open)),
        events_(events),
        read_timer_(io) {}

  void Handshake() {
    // The deadline set before connecting would otherwise still be running and cut off the open
    // WebSocket; from here the WebSocket's own timeout applies.
    beast::get_lowest_layer(ws_).expires_never();
    // Only the handshake is limited here. Idle timeout and keep-alive pings are off, because
    // read_timer_ decides when a silent server is dropped.
    ws_.set_option(websocket::stream_base::timeout{options_.handshake_limit,
                                                   websocket::stream_base::none(), false});
    ws_.set_option(
        websocket::stream_base::decorator([origin = ep_.origin](websocket::request_type& req) {
          req.set(beast::http::field::origin, origin);
        }));
    ws_.read_message_max(kMaxCreditsMessage);
    // An IPv6 host contains colons itself, so it needs brackets to set off the port: ::1 and 8080
    // become [::1]:8080.
    const std::string host = ep_.host.find(':') != std::string::npos
                                 ? "[" + ep_.host + "]:" + ep_.port
                                 : ep_.host + ":" + ep_.port;
    // on_open_ makes a blocking balance request, so it runs before the first Read: the sync event
    // is queued ahead of any change, and the read deadline starts only after it.
    ws_.async_handshake(host, ep_.target, [this](beast::error_code ec) {
      if (ec) return Close();
      on_open_();
      ArmReadTimer();
      ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        // The stream answers the ping with a pong of the same payload itself.
        if (kind == websocket::frame_type::ping) ArmReadTimer();
      });
      Read();
    });
  }

  // Closes the network connection at once, without a close message.
  void Close() {
    // Closing the socket makes a pending read fail, and its handler calls Close again. Ignoring
    // errors makes that second pass harmless, and cancelling the timer leaves the loop nothing to
    // wait for.
    beast::error_code ignored;
    read_timer_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void ArmReadTimer() {
    // Setting a new expiry cancels the wait in progress; its handler then gets an error and does
    // nothing, so just the latest deadline can close the connection.
    read_timer_.expires_after(options_.read_limit);
    read_timer_.async_wait([this](beast::error_code ec) {
      if (!ec) Close();
    });
  }

  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      if (ec) return Close();
      if (ws_.got_text() || ws_.got_binary()) {
        if (auto event = DecodeCreditsMessage(beast::buffers_to_string(buffer_.data()))) {
          (void)events_.TrySend(std::move(*event));
        }
      }
      // The next read appends to the buffer, so without this the following message would be
      // decoded together with this one.
      buffer_.consume(buffer_.size());
      Read();
    });
  }

  Stream& ws_;
  const CreditsEndpoint& ep_;
  const CreditsFeedOptions& options_;
  std::function<void()> on_open_;
  base::Channel<CreditsEvent>& events_;
  asio::steady_timer read_timer_;
  beast::flat_buffer buffer_;
};

}  // namespace

std::optional<CreditsEndpoint> CreditsEndpointFor(std::string_view base_url, int64_t workspace_id,
                                                  std::string_view token) {
  auto parts = ParseURL(base_url);
  if (!parts) return std::nullopt;
  CreditsEndpoint ep;
  ep.origin = parts->scheme + "://" + parts->hostport;
  ep.tls = !IsLoopbackHost(parts->host);
  ep.host = parts->host;
  ep.port = !parts->port.empty() ? parts->port : (ep.tls ? "443" : "80");
  auto query = ParseQuery(parts->query);
  // Replaces a token already present in the base URL's query instead of sending two.
  query.insert_or_assign("token", std::string(token));
  ep.target = fmt::format("/code/api/v1/workspaces/{}/events?{}", workspace_id, EncodeForm(query));
  ep.url = std::string(ep.tls ? "wss://" : "ws://") + parts->hostport + ep.target;
  return ep;
}

std::optional<CreditsEvent> DecodeCreditsMessage(std::string_view text) {
  if (text.size() > kMaxCreditsMessage) return std::nullopt;
  auto parsed = base::json::Parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::string type;
  if (!base::json::ReadString(*parsed, "message_type", type) || type != "credits_changed") {
    return std::nullopt;
  }
  const auto* detail = base::json::Field(*parsed, "detail");
  const auto* changed = detail != nullptr && detail->is_object()
                            ? base::json::Field(*detail, "credits_changed")
                            : nullptr;
  CreditsEvent event;
  // A change without details still counts as news: the event goes out with default credits and an
  // empty change_type.
  if (changed == nullptr || changed->is_null()) return event;
  if (!changed->is_object()) return std::nullopt;
  if (!base::json::ReadString(*changed, "change_type", event.change_type)) return std::nullopt;
  const auto* balance = base::json::Field(*changed, "credits_balance");
  // The balance may be absent or null, but one that is present must carry both total and status,
  // or the whole message is skipped.
  if (balance != nullptr && !balance->is_null()) {
    if (!balance->is_object()) return std::nullopt;
    if (!base::json::ReadDouble(*balance, "total", event.credits.total) ||
        !base::json::ReadString(*balance, "status", event.credits.status)) {
      return std::nullopt;
    }
  }
  return event;
}

CreditsSubscription::CreditsSubscription(const AccountAPI& account, int64_t workspace_id,
                                         TokenSource token_source, CreditsFeedOptions options)
    : account_(account),
      workspace_id_(workspace_id),
      token_source_(std::move(token_source)),
      options_(options),
      events_(std::make_shared<base::Channel<CreditsEvent>>(8)),
      stop_(base::WithCancel(base::Context::Background())) {
  thread_ = std::jthread([this] { Loop(); });
}

CreditsSubscription::~CreditsSubscription() { Stop(); }

// The signal must come before the join, or Loop would keep reconnecting. Do not call this from the
// token source, which runs on the thread being joined.
void CreditsSubscription::Stop() {
  stop_.second();
  if (thread_.joinable()) thread_.join();
}

// Failed and finished attempts are treated alike: both lead to the same pause, which a stop cuts
// short. The queue closes last, so a consumer can still read what was sent.
void CreditsSubscription::Loop() {
  while (!stop_.first.Done()) {
    RunConnection();
    (void)stop_.first.WaitFor(options_.retry_delay);
  }
  events_->Close();
}

void CreditsSubscription::RunConnection() {
  // Without a token source the connection is tried with an empty token; a source that fails ends
  // this attempt, and the next one asks again.
  auto token = token_source_ ? token_source_() : base::Result<std::string>(std::string());
  if (!token) return;
  auto ep = CreditsEndpointFor(account_.BaseURL(), workspace_id_, *token);
  if (!ep) return;

  asio::io_context io;
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto addresses = resolver.resolve(ep->host, ep->port, ec);
  // The lookup blocks, so a stop that arrived meanwhile is noticed here before connecting.
  if (ec || stop_.first.Done()) return;

  // Offers the balance read when the connection opens.
  auto on_open = [this, token = *token] {
    auto balance = account_.GetCreditsBalance(token, workspace_id_);
    if (balance && balance->total > 0) {
      (void)events_->TrySend(CreditsEvent{.credits = *balance, .change_type = "sync"});
    }
  };

  // Shared by the plain and TLS paths; `start` queues the first operation, without which io.run()
  // would return at once.
  const auto converse = [&](auto& ws, auto start) {
    using Stream = std::remove_reference_t<decltype(ws)>;
    Conversation<Stream> conversation(io, ws, *ep, options_, on_open, *events_);
    auto [conn_ctx, end_conn] = base::WithCancel(stop_.first);
    // Closes this connection as soon as the subscription stops; ends with it.
    // The loop is stopped as well: a failed handshake leaves the stream's
    // own timer armed, which would otherwise hold the loop (and Stop) until
    // the handshake limit ran out.
    std::jthread watcher([&, conn_ctx = conn_ctx] {
      // Wakes for a stop or for end_conn(), since the context derives from the stop signal; only a
      // stop needs the close.
      conn_ctx.Wait();
      if (stop_.first.Done()) {
        asio::post(io, [&] {
          conversation.Close();
          io.stop();
        });
      }
    });
    // One limit covers the TCP connect and the TLS handshake together; the WebSocket handshake
    // then gets a fresh limit of the same length.
    beast::get_lowest_layer(ws).expires_after(options_.handshake_limit);
    start(conversation);
    io.run();
    // Must precede the join: after a normal end nothing else would wake the watcher.
    end_conn();
    watcher.join();
  };

  if (!ep->tls) {
    websocket::stream<beast::tcp_stream> ws(io);
    converse(ws, [&](auto& conversation) {
      beast::get_lowest_layer(ws).async_connect(addresses,
                                                [&](beast::error_code cec, const tcp::endpoint&) {
                                                  if (cec) return conversation.Close();
                                                  conversation.Handshake();
                                                });
    });
    return;
  }
  if (!platform::tls::Open()) return;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  tls.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                  asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  // Sends the host name in the TLS handshake, so a server with several certificates can pick the
  // matching one.
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), ep->host.c_str())) return;
  // Chain verification alone would accept a valid certificate issued for another host; this also
  // ties it to the name being connected to.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(ep->host));
  converse(ws, [&](auto& conversation) {
    beast::get_lowest_layer(ws).async_connect(addresses, [&](beast::error_code cec,
                                                             const tcp::endpoint&) {
      if (cec) return conversation.Close();
      ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&](beast::error_code hec) {
        if (hec) return conversation.Close();
        conversation.Handshake();
      });
    });
  });
}

}  // namespace zedod::cli::auth
