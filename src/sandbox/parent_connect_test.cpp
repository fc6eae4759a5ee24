// The CONNECT tunnel against a loopback parent proxy written with Boost.Beast:
// plain and TLS, answering 200 with bytes behind the head, 407, garbage, an
// endless head, or nothing at all.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <latch>
#include <thread>

#include "base/strconv.h"
#include "sandbox/parent_proxy.h"
#include "sandbox/test_support.h"

namespace zedod::sandbox {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using base::Context;

// After its answer the proxy reads until the client closes, echoing only for kTunnel; kSilent goes
// straight to that read, so the client waits for a head that does not come.
enum class Answer { kTunnel, kAuthRequired, kGarbage, kSilent, kEndlessHead };

// What the proxy saw of one connection.
struct Seen {
  std::string head;                        // the request head, byte for byte
  std::string method, target, host, auth;  // as Beast parsed them
  // Also set when the handshake or the reading of the request fails.
  bool client_closed = false;
  std::string error;
};

struct TlsFiles {
  std::string cert, key;
};

// A proxy on a loopback port that one background thread serves, a connection at a time, with
// blocking calls. What it saw of the first connection reaches the test through a promise; the
// latch tells that a request head has arrived.
class FakeParentProxy {
 public:
  explicit FakeParentProxy(Answer answer, const TlsFiles* tls = nullptr)
      : answer_(answer), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls != nullptr) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->cert);
      ssl_->use_private_key_file(tls->key, asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    seen_future_ = seen_.get_future();
    // Started last: Serve uses the TLS context, and port_ and the future are set before a second
    // thread exists.
    thread_ = std::jthread([this] { Serve(); });
  }
  ~FakeParentProxy() {
    // Set before the wake-up connection, because Serve looks at the flag as soon as accept
    // returns; the other way round it could take that connection for a client's, and the join
    // would wait on it.
    stopping_ = true;
    // Wake the accept with one connection of our own.
    boost::system::error_code ec;
    tcp::socket wake(ioc_);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  int port() const { return port_; }
  // The first connection, once the proxy has finished with it.
  Seen Wait() {
    EXPECT_EQ(seen_future_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return seen_future_.get();
  }
  // Counts down when the first request head has arrived.
  std::latch request_arrived{1};

 private:
  void Serve() {
    bool first = true;
    while (!stopping_) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_ || ec) break;
      // A safety net: no read waits for ever on a client that forgot to close.
      timeval tv{.tv_sec = 60, .tv_usec = 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Seen seen;
      if (ssl_) {
        asio::ssl::stream<tcp::socket&> stream(socket, *ssl_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A failed handshake leaves head empty, which is how UntrustedCertificateFails knows that
        // no request was sent.
        if (ec) {
          seen.error = ec.message();
          seen.client_closed = true;
        } else {
          Handle(stream, seen);
        }
      } else {
        Handle(socket, seen);
      }
      // A promise takes one value and a second set_value would throw, so later connections are
      // served but not reported.
      if (first) {
        first = false;
        seen_.set_value(std::move(seen));
      }
    }
  }

  template <class Stream>
  void Handle(Stream& stream, Seen& seen) {
    boost::system::error_code ec;
    // read_until may read past the empty line; n counts up to and including it, and the resize
    // below cuts off the rest.
    const size_t n = asio::read_until(stream, asio::dynamic_buffer(seen.head), "\r\n\r\n", ec);
    if (ec) {
      seen.error = ec.message();
      seen.client_closed = true;
      return;
    }
    seen.head.resize(n);
    http::request_parser<http::empty_body> parser;
    parser.put(asio::buffer(seen.head), ec);
    if (!ec && parser.is_header_done()) {
      const auto& req = parser.get();
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      seen.host = std::string(req[http::field::host]);
      seen.auth = std::string(req[http::field::proxy_authorization]);
    } else {
      seen.error = "beast: " + ec.message();
    }
    // The latch starts at 1 and must not be counted below zero, so only the first request counts
    // it down.
    if (!arrived_) {
      arrived_ = true;
      request_arrived.count_down();
    }
    switch (answer_) {
      case Answer::kTunnel:
        // HELLO goes out in one write with the head, so the client can receive both in one read
        // and has to keep what lies behind the head.
        asio::write(
            stream,
            asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\nHELLO")), ec);
        break;
      case Answer::kAuthRequired:
        asio::write(stream,
                    asio::buffer(std::string_view(
                        "HTTP/1.1 407 Proxy Authentication Required\r\n"
                        "Proxy-Authenticate: Basic realm=\"corp\"\r\nContent-Length: 0\r\n\r\n")),
                    ec);
        break;
      case Answer::kGarbage:
        // The first line has no space, so the client fails where it splits the status line; the
        // empty line is needed for the head to count as complete.
        asio::write(stream, asio::buffer(std::string_view("SSH-2.0-OpenSSH_9.2\r\n\r\n")), ec);
        break;
      case Answer::kSilent:
        break;
      case Answer::kEndlessHead: {
        asio::write(stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\n")), ec);
        const std::string line = "X-Filler: " + std::string(1000, 'y') + "\r\n";
        // Each line is 10 + 1000 + 2 = 1012 bytes, so 5000 make 5060000, well over the client's
        // limit of 1048576. No empty line is sent, and the loop ends early once the client has
        // closed and a write fails.
        for (int i = 0; i < 5000 && !ec; ++i) asio::write(stream, asio::buffer(line), ec);
        break;
      }
    }
    // Echo (in tunnel mode) until the client closes.
    char buf[4096];
    while (true) {
      const size_t got = stream.read_some(asio::buffer(buf), ec);
      if (ec) break;
      if (answer_ == Answer::kTunnel) asio::write(stream, asio::buffer(buf, got), ec);
    }
    // A close with unread data can arrive as a reset, and a TLS peer that closes without a
    // close_notify as stream_truncated; all three count as closed, other errors do not.
    seen.client_closed = ec == asio::error::eof || ec == asio::error::connection_reset ||
                         ec == asio::ssl::error::stream_truncated;
  }

  const Answer answer_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::unique_ptr<asio::ssl::context> ssl_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  bool arrived_ = false;  // the serving thread's own
  std::promise<Seen> seen_;
  std::future<Seen> seen_future_;
  std::jthread thread_;
};

ProxyURL Url(const std::string& text) {
  auto url = ParseParentProxyURL(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(ProxyURL{});
}

std::string ReadExactly(Conn& conn, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    // Never asks for more than is still wanted, so bytes behind the first n stay for the next
    // call. An error or the end of the stream gives a short string, which the caller's comparison
    // catches.
    auto got = conn.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(SandboxParentConnect, TunnelRequestAndEarlyBytes) {
  struct Case {
    std::string userinfo, host;
    int64_t port;
    std::string head;
  };
  // A user with a password, a user without one, and no user at all, where the authorization header
  // is left out. The host keeps its case and an IPv6 literal its brackets; 65535 is the highest
  // port accepted.
  const Case cases[] = {
      {"user:pass@", "Example.COM", 443,
       "CONNECT Example.COM:443 HTTP/1.1\r\nHost: Example.COM:443\r\n"
       "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
      {"user@", "[2001:db8::1]", 8443,
       "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
       "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"", "10.0.0.1", 65535, "CONNECT 10.0.0.1:65535 HTTP/1.1\r\nHost: 10.0.0.1:65535\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    FakeParentProxy proxy(Answer::kTunnel);
    const ProxyURL url = Url("http://" + c.userinfo + "127.0.0.1:" + std::to_string(proxy.port()));
    {
      auto conn = ConnectViaParentProxy(Context::Background(), nullptr, url, c.host, c.port);
      ASSERT_TRUE(conn.has_value()) << conn.error().What();
      // Bytes sent with the 200 answer come first, then the tunnel carries data.
      EXPECT_EQ(ReadExactly(**conn, 5), "HELLO");
      ASSERT_TRUE((*conn)->Write("ping").has_value());
      EXPECT_EQ(ReadExactly(**conn, 4), "ping");
    }
    // The block above has ended, so the connection is destroyed; Wait gets its value only after
    // the proxy has finished with it.
    const Seen seen = proxy.Wait();
    EXPECT_EQ(seen.head, c.head);
    EXPECT_EQ(seen.method, "CONNECT");
    EXPECT_EQ(seen.host, seen.target);
    EXPECT_TRUE(seen.client_closed);
  }
}

TEST(SandboxParentConnect, FailedAnswersCloseTheConnection) {
  struct Case {
    Answer answer;
    std::string error;
  };
  const Case cases[] = {
      {Answer::kAuthRequired, "parent proxy CONNECT failed: 407 Proxy Authentication Required"},
      {Answer::kGarbage, "malformed HTTP response \"SSH-2.0-OpenSSH_9.2\""},
      {Answer::kEndlessHead, "parent proxy CONNECT answer: head larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    FakeParentProxy proxy(c.answer);
    auto conn =
        ConnectViaParentProxy(Context::Background(), nullptr,
                              Url("127.0.0.1:" + std::to_string(proxy.port())), "example.com", 443);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().What(), c.error);
    EXPECT_TRUE(proxy.Wait().client_closed);
  }
}

TEST(SandboxParentConnect, RefusesBadDestinationsBeforeDialing) {
  // Nothing listens on the proxy's port: an error about the destination
  // proves no connection was attempted.
  const ProxyURL url = Url("http://127.0.0.1:1");
  // The string with a NUL needs its length given, or it would end at the NUL. From "[]x" only the
  // leading bracket is taken off, since ']' is not last, and "]x" is refused; the message still
  // quotes the host as given.
  for (const std::string& host :
       {std::string("a\r\nHost: evil"), std::string(""), std::string("x/y"), std::string(256, 'a'),
        std::string("a\0b", 3), std::string("fe80::1%eth0"), std::string("[]x")}) {
    auto conn = ConnectViaParentProxy(Context::Background(), nullptr, url, host, 443);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().What(), "invalid destination host for CONNECT: " + base::Quote(host));
  }
  // 0 and 65536 lie just outside the accepted range. The check has to see the full 64 bits: cut to
  // 16, INT64_MAX would pass as 65535.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, INT64_MAX}) {
    auto conn = ConnectViaParentProxy(Context::Background(), nullptr, url, "example.com", port);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().What(), "invalid destination port for CONNECT: " + std::to_string(port));
  }
  // The counter-check: a good destination does get as far as dialling, so the errors above came
  // before it.
  auto refused = ConnectViaParentProxy(Context::Background(), nullptr, url, "example.com", 443);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

// A dialer that records where it was asked to connect and refuses.
class RecordingDialer final : public ContextDialer {
 public:
  std::vector<std::string> addresses;
  base::Result<std::unique_ptr<Conn>> DialContext(const Context&, std::string_view network,
                                                  std::string_view address) override {
    addresses.push_back(std::string(network) + " " + std::string(address));
    return base::Fail(base::Error("refused by the test"));
  }
};

TEST(SandboxParentConnect, GivenDialerReachesTheProxyAddress) {
  struct Case {
    const char* url;
    const char* dialled;
  };
  // Without a port the scheme decides: 80 for http, 443 for https; a given port and IPv6 brackets
  // stay. The dialer fails before TLS begins, so the https case needs no certificate.
  const Case cases[] = {
      {"http://proxy.corp", "tcp proxy.corp:80"},
      {"https://proxy.corp", "tcp proxy.corp:443"},
      {"http://[fd00::1]:3128", "tcp [fd00::1]:3128"},
  };
  for (const Case& c : cases) {
    RecordingDialer dialer;
    auto conn = ConnectViaParentProxy(Context::Background(), &dialer, Url(c.url), "example.com", 1);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().What(), "refused by the test");  // returned unchanged
    // Exactly one entry: the proxy is dialled once, and the destination example.com:1 is not.
    EXPECT_EQ(dialer.addresses, std::vector<std::string>{c.dialled});
  }
}

TEST(SandboxParentConnect, ContextEndsAWaitingTunnel) {
  {
    FakeParentProxy proxy(Answer::kSilent);
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    // The call blocks until the cancel below, so it needs a thread of its own; ctx = ctx gives it
    // a copy of the context.
    auto pending = std::async(std::launch::async, [&, ctx = ctx] {
      return ConnectViaParentProxy(ctx, nullptr, Url("127.0.0.1:" + std::to_string(proxy.port())),
                                   "example.com", 443);
    });
    // By now the request is written, so the cancel meets a client that waits for the answer and is
    // not still dialling.
    proxy.request_arrived.wait();
    cancel();
    auto conn = pending.get();
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(base::Is(conn.error(), base::kCanceled)) << conn.error().What();
    EXPECT_TRUE(proxy.Wait().client_closed);
  }
  {
    FakeParentProxy proxy(Answer::kSilent);
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto conn = ConnectViaParentProxy(
        ctx, nullptr, Url("127.0.0.1:" + std::to_string(proxy.port())), "example.com", 443);
    cancel();
    ASSERT_FALSE(conn.has_value());
    // The connection's deadline and the context's fall at the same moment. If the read times out
    // before the context reports itself done, the error is the I/O timeout.
    EXPECT_TRUE(base::Is(conn.error(), base::kDeadlineExceeded) ||
                base::Is(conn.error(), kErrIOTimeout))
        << conn.error().What();
  }
}

class SandboxParentConnectTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::ScratchDir();
    auto made = testing::RunShell(
        dir_->path(),
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    ASSERT_EQ(made.status, 0) << made.output;
    // The certificate is self-signed, so the same file serves as the proxy's certificate and as
    // the client's CA file. Both paths lie in dir_, which has to live until the suite ends.
    files_ = TlsFiles{.cert = *dir_ / "cert.pem", .key = *dir_ / "key.pem"};
  }
  static void TearDownTestSuite() { delete dir_; }
  static inline testing::ScratchDir* dir_ = nullptr;
  static inline TlsFiles files_;
};

TEST_F(SandboxParentConnectTls, TunnelThroughHttpsProxy) {
  for (const char* name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    FakeParentProxy proxy(Answer::kTunnel, &files_);
    const ProxyURL url =
        Url(std::string("https://u:p@") + name + ":" + std::to_string(proxy.port()));
    {
      auto conn = ConnectViaParentProxy(Context::Background(), nullptr, url, "example.com", 443,
                                        files_.cert);
      ASSERT_TRUE(conn.has_value()) << conn.error().What();
      Conn& c = **conn;
      EXPECT_EQ(ReadExactly(c, 5), "HELLO");
      // One thread waits in Read while another writes: the tunnel carries
      // both directions at once.
      auto reader = std::async(std::launch::async, [&c] { return ReadExactly(c, 8); });
      ASSERT_TRUE(c.Write("ping").has_value());
      ASSERT_TRUE(c.Write("pong").has_value());
      ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
      EXPECT_EQ(reader.get(), "pingpong");
    }
    const Seen seen = proxy.Wait();
    EXPECT_EQ(seen.head,
              "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n");
  }
}

TEST_F(SandboxParentConnectTls, UntrustedCertificateFails) {
  FakeParentProxy proxy(Answer::kTunnel, &files_);
  auto conn = ConnectViaParentProxy(Context::Background(), nullptr,
                                    Url("https://localhost:" + std::to_string(proxy.port())),
                                    "example.com", 443);  // the system's roots only
  ASSERT_FALSE(conn.has_value());
  EXPECT_NE(conn.error().What().find("certificate"), std::string::npos) << conn.error().What();
  EXPECT_TRUE(proxy.Wait().head.empty());  // no CONNECT went out
}

}  // namespace
}  // namespace zedod::sandbox
