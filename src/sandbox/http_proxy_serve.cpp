// The HTTP proxy's connections: request heads read with Beast's parser,
// plain requests forwarded with their bodies streamed both ways, and CONNECT
// tunnels. Runs on the connection threads of HTTPProxy.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/http/urlform.h"
#include "sandbox/http_headers.h"
#include "sandbox/http_proxy_impl.h"

namespace zedod::sandbox {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

// Size of each copy buffer, for tunnels and for bodies in both directions. A body held in one
// buffer becomes at most one chunk, so a full one is written with the size line "10000" (65536 in
// hex).
constexpr size_t kBodyChunk = 64 * 1024;
// Answers from upstream may carry heads up to this size.
constexpr size_t kMaxAnswerHeadBytes = 10 << 20;

// A Conn as Beast's synchronous read stream.
class ConnReadStream {
 public:
  explicit ConnReadStream(Conn& conn) : conn_(conn) {}

  // Fills just the first non-empty buffer of the sequence, since Beast accepts short reads. A
  // timeout and other read failures become different error codes, which Run treats alike: the
  // connection ends without an answer.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, ErrorCode& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      auto n = conn_.Read(std::span<char>(static_cast<char*>(b.data()), b.size()));
      if (!n) {
        ec = base::Is(n.error(), kErrIOTimeout) ? asio::error::timed_out
                                                : asio::error::connection_reset;
        return 0;
      }
      // A read of zero bytes is the orderly end of the stream and must become eof. Beast needs
      // that code to finish an answer that has neither a length nor chunks; a reset there fails
      // the transfer instead.
      if (*n == 0) ec = asio::error::eof;
      return *n;
    }
    // Reached when every buffer is empty: nothing is read and no error is set.
    return 0;
  }
  // The throwing overload completes Beast's synchronous read stream requirements; the calls here
  // pass an error code.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    ErrorCode ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Conn& conn_;
};

// Copies each field line into strings of its own, so repeated names stay separate entries and the
// list does not depend on the parser's storage.
HeaderList FieldsOf(const bhttp::fields& fields) {
  HeaderList out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

// Beast names a code it does not know "<unknown-status>". That becomes an empty reason, so a code
// such as 299 goes out as "299 " followed by the line end.
std::string ReasonFor(unsigned code) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(code));
  return reason == "<unknown-status>" ? std::string() : std::string(reason.data(), reason.size());
}

// The plain-text error answer: the message and a line feed.
void WriteError(Conn& client, bool is11, unsigned code, std::string_view message, bool close) {
  const std::string body = std::string(message) + "\n";
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", is11 ? 1 : 0, code, ReasonFor(code));
  out += "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  out += fmt::format("Content-Length: {}\r\n", body.size());
  if (close) out += "Connection: close\r\n";
  out += "\r\n" + body;
  (void)client.Write(out);
}

// What a malformed head gets: the status line and its text, then the end.
void WriteBadHead(Conn& client, unsigned code) {
  // The text serves as both status line and body, as in "400 Bad Request". No Content-Length is
  // sent, so the end of the connection marks the end of the body, and the caller must stop serving
  // afterwards.
  const std::string status = fmt::format("{} {}", code, ReasonFor(code));
  (void)client.Write(fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, status));
}

// Five bytes "hello" become "5\r\nhello\r\n". Empty data would come out as "0\r\n\r\n", which ends
// the whole body, so callers skip empty pieces.
void WriteChunk(std::string& out, std::string_view data) {
  out += fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
}

// Copies `from` into `to` until either ends or fails.
void Pump(Conn& from, Conn& to) {
  std::vector<char> buf(kBodyChunk);
  while (true) {
    // An end of stream, a read error and a failed write all just return. Closing is left to the
    // caller, which must do it to wake the pump running the other way.
    auto n = from.Read(buf);
    if (!n || *n == 0) return;
    if (!to.Write(std::string_view(buf.data(), *n))) return;
  }
}

// A destination read from a request: the URL pieces and the filter's view.
struct Destination {
  std::string scheme;    // "http" or "https"
  // Also sent upstream as the Host header, and used to build the absolute target for a parent
  // proxy.
  std::string hostport;  // as the URL (or Host header) gives it
  std::string host;      // without port and brackets
  // -1 marks an invalid port, which ReadDestination turns into a 400 before the value can reach
  // the filter or a dialer.
  int64_t port = 0;
  std::string target;  // origin form: path and query
};

// Serves one client connection on its own thread, one request at a time. Run reads a head, then
// either hands the connection to HandleConnect for good or lets Forward relay one request and say
// whether another may follow. Bytes read too far stay in buf_, which outlives the parser of each
// request, so pipelined requests and early tunnel data are not lost.
class Connection {
 public:
  Connection(HTTPProxy::Impl& proxy, const base::Context& ctx, Conn& client, std::string listener)
      : proxy_(proxy),
        ctx_(ctx),
        client_(client),
        client_stream_(client),
        listener_(std::move(listener)) {}

  void Run() {
    // A new parser is made in each round because a Beast parser handles a single message.
    while (proxy_.EnterIdle(&client_)) {
      bhttp::request_parser<bhttp::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kProxyMaxHeadBytes));
      // Beast 1.74 compares an empty limit as smaller than every length,
      // so "no limit" is the largest one.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // The deadline covers waiting for the head as well as reading it, so a kept connection that
      // sends no further request also runs into it. It is lifted right after, because a filter
      // question, a long body or a tunnel may take longer.
      client_.SetDeadline(std::chrono::steady_clock::now() + kProxyHeadTimeout);
      ErrorCode ec;
      bhttp::read_header(client_stream_, buf_, parser, ec);
      client_.SetDeadline(std::nullopt);
      // Only a head the parser rejects gets an answer: 431 when too large, 400 for other parse
      // errors. A client that closed, before or within a head, or that timed out is dropped
      // silently. The category test separates parser errors from those of the stream.
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          WriteBadHead(client_, 431);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          WriteBadHead(client_, 400);
        }
        return;
      }
      // Leaves the idle state before the request is worked on, so that closing the proxy can tell
      // this connection from one merely waiting for a head.
      proxy_.SetState(&client_, HTTPProxy::Impl::ConnState::kActive);
      if (parser.get().method() == bhttp::verb::connect) {
        HandleConnect(parser);
        // After a CONNECT the bytes belong to the tunnel, so the connection can't return to
        // reading request heads.
        return;
      }
      if (!Forward(parser)) return;
    }
  }

 private:
  // Beast stores the version as major times ten plus minor: HTTP/1.1 is 11 and HTTP/1.0 is 10.
  bool Is11(const bhttp::request_parser<bhttp::buffer_body>& parser) const {
    return parser.get().version() >= 11;
  }

  // The CONNECT tunnel.
  void HandleConnect(bhttp::request_parser<bhttp::buffer_body>& parser) {
    const bool is11 = Is11(parser);
    const std::string target(parser.get().target());
    // Must come before the port is read: PortFromHostPort gives its fallback for a bad port, so
    // "h:70000" would otherwise be taken as port 443.
    if (HasInvalidPort(target)) {
      WriteError(client_, is11, 400, "sandbox proxy: invalid destination port", true);
      return;
    }
    const std::string host = HostWithoutPort(target);
    const int64_t port = PortFromHostPort(target, 443);
    // The filter decides before anything is dialled, and it may block on a question. That holds up
    // this connection's thread alone.
    if (!proxy_.filter->Check(ctx_, host, port)) {
      proxy_.options.ReportRefusal(listener_, host, port);
      WriteError(client_, is11, 403, "sandbox proxy: host denied", true);
      return;
    }
    // The dial is finished before the 200 goes out, because a failure can be reported as a 502
    // only until then.
    auto upstream = DialTunnel(host, port);
    if (!upstream) {
      WriteError(client_, is11, 502, upstream.error().What(), true);
      return;
    }
    std::unique_ptr<Conn> up = std::move(*upstream);
    // Set before the 200 is written, so a client that has seen the answer is already counted as a
    // tunnel when the proxy closes.
    proxy_.SetState(&client_, HTTPProxy::Impl::ConnState::kTunnel);
    (void)client_.Write("HTTP/1.1 200 Connection Established\r\n\r\n");

    std::once_flag once;
    // Either pump or a cancelled context may end the tunnel, possibly at the same moment; the once
    // flag makes a single one of them do the closing. Both ends are closed together so that a pump
    // blocked on the other one wakes up.
    auto close_both = [&] {
      std::call_once(once, [&] {
        client_.Close();
        up->Close();
      });
    };
    auto on_cancel = ctx_.OnCancel(close_both);
    {
      // Upstream to client runs on a second thread, client to upstream on this one. Leaving the
      // block joins the thread, so `up` and the closures it refers to are still alive while it
      // runs.
      std::jthread back([&] {
        Pump(*up, client_);
        close_both();
      });
      // The bytes the client sent behind the head go first, in order.
      const auto pending = buf_.data();
      // The parser may have read past the head into tunnel data, as when "ping" arrives together
      // with the CONNECT. If passing that on fails, the pump is skipped and closing both ends
      // releases the other thread.
      bool ok = true;
      if (pending.size() > 0) {
        ok = up->Write(std::string_view(static_cast<const char*>(pending.data()), pending.size()))
                 .has_value();
        buf_.consume(pending.size());
      }
      if (ok) Pump(client_, *up);
      close_both();
    }
    // The callback refers to locals of this call, so it is stopped before they go.
    on_cancel.Stop();
  }

  base::Result<std::unique_ptr<Conn>> DialTunnel(const std::string& host, int64_t port) {
    const auto parent = proxy_.options.ParentProxyValue();
    const auto dialer = proxy_.options.DialerValue();
    std::optional<ProxyURL> url;
    // A tunnel prefers the parent's https_url and falls back to http_url. The options are read
    // anew for each dial, so a changed parent affects later tunnels and leaves open ones alone.
    if (parent) url = parent->https_url ? parent->https_url : parent->http_url;
    if (url && !ShouldBypassParentProxy(*parent, host)) {
      return ConnectViaParentProxy(ctx_, dialer.get(), *url, host, port, proxy_.options.ca_file);
    }
    return DirectDialAddr(ctx_, dialer.get(), "tcp", JoinHostPortNum(host, port));
  }

  // Where a plain request goes; nullopt after a 400 answer.
  std::optional<Destination> ReadDestination(const bhttp::request<bhttp::buffer_body>& req,
                                             bool is11, bool& keep) {
    Destination d;
    const std::string_view target(req.target().data(), req.target().size());
    const std::string host_header(req[bhttp::field::host]);
    // Origin form names no host, so the Host header supplies it: "/only/path" with "Host:
    // b.test:81" gives host b.test and port 81.
    if (target.starts_with('/') || target == "*") {
      d.scheme = "http";
      d.hostport = host_header;
      d.target = std::string(target);
      const size_t hash = d.target.find('#');
      if (hash != std::string::npos) d.target.resize(hash);
      d.host = HostWithoutPort(host_header);
      d.port = PortFromHostPort(host_header, 80);
      // Overrides the fallback of 80 that an invalid port has just received.
      if (HasInvalidPort(host_header)) d.port = -1;
    } else {
      // In absolute form the URL alone decides the destination; the client's Host header is
      // ignored.
      auto url = platform::http::ParseURL(target);
      if (!url || (url->scheme != "http" && url->scheme != "https")) {
        WriteError(client_, is11, 400, "sandbox proxy: unsupported request target", true);
        keep = false;
        return std::nullopt;
      }
      d.scheme = url->scheme;
      d.hostport = url->hostport;
      d.host = HostWithoutPort(url->hostport);
      d.port = PortFromHostPort(url->hostport, 0);
      if (d.port <= 0) d.port = d.scheme == "https" ? 443 : 80;
      if (HasInvalidPort(url->hostport)) d.port = -1;
      // "?" kept as sent, even with an empty query; a fragment never goes.
      const std::string_view before_fragment = target.substr(0, target.find('#'));
      // The '?' is looked for in front of the fragment only: "/y?" stays "/y?", while "/x#a?b"
      // becomes "/x". An empty path becomes "/".
      d.target = (url->path.empty() ? "/" : url->path) +
                 (before_fragment.find('?') == std::string_view::npos ? "" : "?" + url->query);
    }
    if (d.port < 0) {
      WriteError(client_, is11, 400, "sandbox proxy: invalid destination port", true);
      keep = false;
      return std::nullopt;
    }
    return d;
  }

  // Opens the upstream connection of a plain request; the request target to
  // send and any Proxy-Authorization value come back beside it.
  base::Result<std::unique_ptr<Conn>> DialForward(const Destination& d, std::string& target,
                                                  std::string& proxy_auth) {
    const auto parent = proxy_.options.ParentProxyValue();
    const auto dialer = proxy_.options.DialerValue();
    const bool https = d.scheme == "https";
    const std::string& ca = proxy_.options.ca_file;
    std::optional<ProxyURL> url;
    // An https URL prefers https_url and falls back to http_url; a plain http URL uses http_url
    // alone.
    if (parent) url = https && parent->https_url ? parent->https_url : parent->http_url;
    target = d.target;
    if (!url || ShouldBypassParentProxy(*parent, d.host)) {
      auto conn = DirectDialAddr(ctx_, dialer.get(), "tcp", JoinHostPortNum(d.host, d.port));
      if (!conn || !https) return conn;
      // For an https URL the proxy itself is the TLS client of the origin, while the client sent
      // its request to the proxy without TLS.
      return TlsClient(ctx_, std::move(*conn), d.host, ca);
    }
    // The parent is asked for a tunnel and TLS runs inside it to the origin, so the target stays
    // in origin form and proxy_auth stays empty.
    if (https) {
      auto conn = ConnectViaParentProxy(ctx_, dialer.get(), *url, d.host, d.port, ca);
      if (!conn) return conn;
      return TlsClient(ctx_, std::move(*conn), d.host, ca);
    }
    ContextDialer& dial = dialer ? *dialer : DefaultDialer();
    auto conn = dial.DialContext(ctx_, "tcp", CanonicalProxyAddress(*url));
    if (!conn) return conn;
    if (url->scheme == "https") {
      auto tls = TlsClient(ctx_, std::move(*conn), url->host, ca);
      if (!tls) return tls;
      conn = std::move(*tls);
    }
    target = "http://" + d.hostport + d.target;
    proxy_auth = ProxyAuthHeader(url);
    return conn;
  }

  // Forwards one plain request and copies its answer back; whether the
  // client connection may carry another request.
  bool Forward(bhttp::request_parser<bhttp::buffer_body>& parser) {
    auto& req = parser.get();
    const bool is11 = Is11(parser);
    bool keep = req.keep_alive();
    // Taken before anything reads the body: right after the head, the parser is done only if no
    // body follows.
    const bool has_body = !parser.is_done();
    std::optional<Destination> dest = ReadDestination(req, is11, keep);
    if (!dest) return false;
    if (!proxy_.filter->Check(ctx_, dest->host, dest->port)) {
      proxy_.options.ReportRefusal(listener_, dest->host, dest->port);
      // With a body still unread the connection has to close, since its bytes would be parsed as
      // the next request head. A refused request without a body may keep the connection.
      WriteError(client_, is11, 403, "sandbox proxy: host denied", has_body || !keep);
      return keep && !has_body;
    }
    std::string target;
    std::string proxy_auth;
    auto dialed = DialForward(*dest, target, proxy_auth);
    if (!dialed) {
      WriteError(client_, is11, 502, dialed.error().What(), has_body || !keep);
      return keep && !has_body;
    }
    std::unique_ptr<Conn> up = std::move(*dialed);
    // Closing the upstream connection is what gets a blocked Exchange moving when the context is
    // cancelled.
    auto on_cancel = ctx_.OnCancel([&up] { up->Close(); });
    const bool ok = Exchange(parser, *dest, target, proxy_auth, *up, keep);
    on_cancel.Stop();
    up->Close();
    // Exchange takes `keep` by reference and may clear it, so it is read after the call.
    return ok && keep;
  }

  // Sends the request upstream and its answer to the client. False ends the
  // client connection.
  bool Exchange(bhttp::request_parser<bhttp::buffer_body>& parser, const Destination& dest,
                const std::string& target, const std::string& proxy_auth, Conn& up, bool& keep) {
    auto& req = parser.get();
    const bool is11 = Is11(parser);
    const bool chunked_in = parser.chunked();
    const bool has_body = !parser.is_done();
    HeaderList headers = FieldsOf(req);
    // Host is written anew from the destination, and Expect is dropped because the proxy answers
    // it itself further down.
    std::erase_if(headers, [](const auto& h) {
      return CanonicalHeaderKey(h.first) == "Host" || CanonicalHeaderKey(h.first) == "Expect";
    });
    const bool expect_continue = !HeaderValues(FieldsOf(req), "Expect").empty();
    RemoveHopHeaders(headers);
    HeaderList out_headers;
    CopyHeader(out_headers, headers);

    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", std::string(req.method_string()), target,
                                   dest.hostport);
    for (const auto& [k, v] : out_headers) head += k + ": " + v + "\r\n";
    // Transfer-Encoding was removed as a hop header and is put back only if the client used
    // chunks. Otherwise the client's Content-Length passes through and the body follows unframed.
    if (chunked_in) head += "Transfer-Encoding: chunked\r\n";
    if (!proxy_auth.empty()) head += "Proxy-Authorization: " + proxy_auth + "\r\n";
    // Each request has an upstream connection of its own, so the origin is told to close it after
    // answering.
    head += "Connection: close\r\n\r\n";
    if (!up.Write(head)) return (void)WriteError(client_, is11, 502, "upstream write failed", true), false;

    if (has_body) {
      if (expect_continue && is11) (void)client_.Write("HTTP/1.1 100 Continue\r\n\r\n");
      std::vector<char> chunk(kBodyChunk);
      while (!parser.is_done()) {
        req.body().data = chunk.data();
        req.body().size = chunk.size();
        ErrorCode ec;
        bhttp::read(client_stream_, buf_, parser, ec);
        // need_buffer means that the piece is full, which is no failure. Beast lowers body().size
        // to the room left, so 13 bytes read leave 65523 and n is 65536 - 65523 = 13.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return false;
        const size_t n = chunk.size() - req.body().size;
        if (n == 0) continue;
        std::string out;
        if (chunked_in) {
          WriteChunk(out, std::string_view(chunk.data(), n));
        } else {
          out.assign(chunk.data(), n);
        }
        if (!up.Write(out)) return false;
      }
      if (chunked_in && !up.Write("0\r\n\r\n")) return false;
    }

    // The answer, past any interim ones.
    ConnReadStream up_stream(up);
    beast::flat_buffer up_buf;
    std::optional<bhttp::response_parser<bhttp::buffer_body>> rp;
    while (true) {
      // Interim answers are skipped, and each head needs a fresh parser; up_buf is kept across
      // them because it may already hold the start of the next one.
      rp.emplace();
      rp->header_limit(static_cast<std::uint32_t>(kMaxAnswerHeadBytes));
      rp->body_limit(std::numeric_limits<std::uint64_t>::max());
      // An answer to HEAD may state a length but has no body; without this the parser would wait
      // for bytes that don't come.
      if (req.method() == bhttp::verb::head) rp->skip(true);
      ErrorCode ec;
      bhttp::read_header(up_stream, up_buf, *rp, ec);
      if (ec) {
        WriteError(client_, is11, 502, fmt::format("upstream answer: {}", ec.message()), true);
        return false;
      }
      const unsigned code = rp->get().result_int();
      // 100 and 103 go round again. 101 ends the loop like a final answer.
      if (code < 100 || code >= 200 || code == 101) break;
    }
    auto& res = rp->get();
    const unsigned code = res.result_int();
    HeaderList answer = FieldsOf(res);
    RemoveHopHeaders(answer);
    HeaderList to_client;
    CopyHeader(to_client, answer);
    const bool no_body = req.method() == bhttp::verb::head || code == 204 || code == 304 ||
                         (code >= 100 && code < 200);
    const bool has_length = !HeaderValues(to_client, "Content-Length").empty();
    bool chunked_out = false;
    bool until_close = false;
    // Without a length the client needs another sign of the end: chunks for HTTP/1.1, the closing
    // connection for HTTP/1.0. Answers that have no body get neither, as an end marker would be
    // read as part of the next answer.
    if (!no_body && !has_length) {
      if (is11) {
        chunked_out = true;
      } else {
        until_close = true;
      }
    }
    if (until_close) keep = false;
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", is11 ? 1 : 0, code, ReasonFor(code));
    for (const auto& [k, v] : to_client) out += k + ": " + v + "\r\n";
    if (chunked_out) out += "Transfer-Encoding: chunked\r\n";
    if (!keep) out += "Connection: close\r\n";
    out += "\r\n";
    if (!client_.Write(out)) return false;

    std::vector<char> chunk(kBodyChunk);
    while (!rp->is_done()) {
      res.body().data = chunk.data();
      res.body().size = chunk.size();
      ErrorCode ec;
      bhttp::read(up_stream, up_buf, *rp, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return false;  // the transfer ends; the client sees the connection close
      const size_t n = chunk.size() - res.body().size;
      if (n == 0) continue;
      std::string piece;
      if (chunked_out) {
        WriteChunk(piece, std::string_view(chunk.data(), n));
      } else {
        piece.assign(chunk.data(), n);
      }
      if (!client_.Write(piece)) return false;
    }
    // Written only once the upstream answer is complete, so a client can tell one cut short from a
    // whole one.
    if (chunked_out && !client_.Write("0\r\n\r\n")) return false;
    return true;
  }

  // The references must outlive this object. client_stream_ wraps the same Conn as client_, so
  // reads through it and direct writes share one connection.
  HTTPProxy::Impl& proxy_;
  const base::Context& ctx_;
  Conn& client_;
  ConnReadStream client_stream_;
  const std::string listener_;  // the unix socket the client came in on, or empty
  beast::flat_buffer buf_;      // bytes read from the client past what was parsed
};

}  // namespace

void HTTPProxy::Impl::ServeConn(const base::Context& ctx, int fd) {
  std::unique_ptr<Conn> client = ConnFromSocket(fd, "client", /*owns_fd=*/false);
  {
    // The block ends the Connection, which refers to *client, before the client is forgotten and
    // freed.
    Connection conn(*this, ctx, *client, UnixListenerPath(fd));
    conn.Run();
  }
  // The map holds raw pointers, so the entry must go before `client` is destroyed at the end of
  // this function.
  Forget(client.get());
}

}  // namespace zedod::sandbox
