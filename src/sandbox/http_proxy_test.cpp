// The HTTP proxy against real curl and raw clients on loopback: forwarding,
// CONNECT tunnels to a TLS origin, the filter's and the dialer's answers,
// malformed heads, a blocking question, Close with a tunnel open and the
// parent proxy.
#include "sandbox/http_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <thread>

#include "sandbox/http_headers.h"
#include "sandbox/proxy_test_support.h"

namespace zedod::sandbox {
namespace {

using testing::Curl;
using testing::EchoServer;
using testing::LoopbackDialer;
using testing::LoopbackOrigin;
using testing::RawClient;

// Connection names X-Hop, so a proxy has to drop both headers; the Content-Length lets the answer
// pass on without chunks.
const std::string kHello =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close, X-Hop\r\nX-Hop: secret\r\n"
    "Content-Length: 5\r\n\r\nhello";

// Only the first list is filled. A host missing from it goes to `ask` if one is given and is
// refused otherwise.
std::shared_ptr<DomainFilter> Allow(std::vector<std::string> hosts, AskCallback ask = nullptr) {
  return std::make_shared<DomainFilter>(hosts, std::vector<std::string>{}, std::move(ask));
}

// Records a failure and returns null if the proxy does not start; the tests use the result without
// checking it again.
std::unique_ptr<HTTPProxy> StartProxy(std::shared_ptr<const DomainFilter> filter,
                                      const std::vector<ProxyOption>& options = {}) {
  auto proxy = HTTPProxy::Start(std::move(filter), options);
  EXPECT_TRUE(proxy.has_value()) << proxy.error().What();
  return proxy ? std::move(*proxy) : nullptr;
}

std::string ProxyArg(const HTTPProxy& p) { return "-x http://127.0.0.1:" + std::to_string(p.Port()); }

// Hop headers are checked in both directions: those the client sends must not reach the origin,
// and X-Hop in the origin's answer must not reach the client.
TEST(SandboxHttpProxy, ForwardsAbsoluteFormWithoutHopHeaders) {
  LoopbackOrigin origin(kHello);
  auto proxy = StartProxy(Allow({"127.0.0.1"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/p/a?q=1#frag";
  // X-Drop is an ordinary header that becomes a hop header because Connection names it. X-Keep is
  // the counterpart that has to survive.
  auto run = Curl(ProxyArg(*proxy) + " -i -H 'Connection: X-Drop' -H 'X-Drop: 1' -H 'X-Keep: 2' " +
                  "-H 'Proxy-Authorization: Basic c2VjcmV0' -H 'Upgrade: h2c' -d 'k=v' '" + url + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("HTTP/1.1 200 OK"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(run.output.find("X-Hop"), std::string::npos) << run.output;
  EXPECT_TRUE(run.output.ends_with("\r\n\r\nhello")) << run.output;

  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string& head = seen[0].head;
  // The origin must get the path in origin form, with Host taken from the URL including its port.
  EXPECT_TRUE(head.starts_with("POST /p/a?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(origin.port()) + "\r\n"))
      << head;
  EXPECT_NE(head.find("X-Keep: 2\r\n"), std::string::npos);
  // The credential's value is searched for as well as its header name, so that it can't slip
  // through under another name.
  for (const char* gone : {"X-Drop", "Proxy-Authorization", "Upgrade", "c2VjcmV0", "frag"}) {
    EXPECT_EQ(head.find(gone), std::string::npos) << gone << " in " << head;
  }
  EXPECT_EQ(seen[0].body, "k=v");
}

TEST(SandboxHttpProxy, RequestTargetsReachOriginInOriginForm) {
  struct Case {
    std::string target;  // after the origin's address
    std::string line;    // the request line the origin sees
  };
  // In "/x#a?b" the '?' belongs to the fragment and is no query. "/y?" keeps its empty query, and
  // "%41" must arrive without being decoded.
  const std::vector<Case> cases = {
      {"/x#a?b", "GET /x HTTP/1.1"},
      {"", "GET / HTTP/1.1"},
      {"/y?", "GET /y? HTTP/1.1"},
      {"/z?a=%41&b#c", "GET /z?a=%41&b HTTP/1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Every case gets a new origin, so exactly one recorded request is expected below.
    LoopbackOrigin origin(kHello);
    auto proxy = StartProxy(Allow({"127.0.0.1"}));
    RawClient client(proxy->Port());
    // A raw client is used so that the target reaches the proxy exactly as written. "Host:
    // ignored" shows that the URL wins, and "Connection: close" lets ReadAll come to an end.
    ASSERT_TRUE(client.Send("GET http://127.0.0.1:" + std::to_string(origin.port()) + c.target +
                            " HTTP/1.1\r\nHost: ignored\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(client.ReadAll().ends_with("hello"));
    const auto seen = origin.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with(c.line + "\r\nHost: 127.0.0.1:")) << seen[0].head;
  }
}

// The origin's answer has chunks and no length, so the proxy takes it apart and writes chunks of
// its own for the HTTP/1.1 client; curl joins "abc" and "de" to "abcde".
TEST(SandboxHttpProxy, ChunkedBodiesAndAnswersWithoutLengthAreReframed) {
  LoopbackOrigin origin("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto proxy = StartProxy(Allow({"127.0.0.1"}));
  // The proxy variables are removed from curl's environment so that the -x argument decides the
  // route.
  auto run = testing::RunShell(
      "/", "printf 'streamed body' | env -u http_proxy -u HTTP_PROXY curl -sS --max-time 30 " +
               ProxyArg(*proxy) + " -H 'Transfer-Encoding: chunked' --data-binary @- " +
               "http://127.0.0.1:" + std::to_string(origin.port()) + "/");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "abcde");
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // The recorded body is still in chunked form, so the text is searched for inside it and the end
  // marker is checked separately.
  EXPECT_NE(seen[0].body.find("streamed body"), std::string::npos) << seen[0].body;
  EXPECT_TRUE(seen[0].body.ends_with("0\r\n\r\n"));
}

TEST(SandboxHttpProxy, RefusalsAndDialFailuresAnswerPlainText) {
  EchoServer closed_soon;  // any open port for the literal-address case
  auto proxy = StartProxy(Allow({"127.0.0.1", "localhost"}));
  struct Case {
    std::string args;
    std::string want;  // status code, then the body
  };
  const std::vector<Case> cases = {
      {"http://denied.example/", "403 sandbox proxy: host denied\n"},
      {"-p https://denied.example/", ""},  // CONNECT refused: curl reports the 403
      {"http://localhost:1/", "502 resolved host localhost to unsafe address"},
      {"http://127.0.0.1:1/", "502 dial tcp 127.0.0.1:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Curl runs twice: first for the status code with the body thrown away, then for the body. The
    // joined output therefore starts with "502 " and has the message behind it.
    auto run = Curl(ProxyArg(*proxy) + " -w '%{http_code} ' -o /dev/null " + c.args +
                    " ; curl -sS " + ProxyArg(*proxy) + " --max-time 30 " + c.args);
    // When a CONNECT is refused curl prints an error of its own, so the test looks just for the
    // code in it.
    if (c.want.empty()) {
      EXPECT_NE(run.output.find("403"), std::string::npos) << run.output;
      continue;
    }
    // The first four characters are the code and its space, as in "403 "; the expected body starts
    // at index 4.
    const std::string code = c.want.substr(0, 4);
    EXPECT_TRUE(run.output.starts_with(code)) << run.output;
    EXPECT_NE(run.output.find(c.want.substr(4)), std::string::npos) << run.output;
  }
}

TEST(SandboxHttpProxy, PortsAsThePartsRead) {
  // The callback runs on the proxy's connection threads while the test reads the list, hence the
  // lock.
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> asked;
  // No host is listed, so each one comes to the callback. Its refusal means that nothing is
  // dialled and the test names need not exist.
  auto proxy = StartProxy(Allow({}, [&](const base::Context&, const std::string& host, int64_t port) {
    std::lock_guard lock(mu);
    asked.emplace_back(host, port);
    return false;
  }));
  struct Case {
    std::string request;
    std::string host;
    int64_t port;
  };
  // The host must reach the filter in lower case and without brackets. A missing port is 443 for
  // CONNECT and for https URLs, and 80 for http URLs and for a Host header.
  const std::vector<Case> cases = {
      {"CONNECT Example.COM HTTP/1.1\r\nHost: x\r\n\r\n", "example.com", 443},
      {"GET http://a.test/ HTTP/1.1\r\nHost: x\r\n\r\n", "a.test", 80},
      {"GET https://a.test/ HTTP/1.1\r\nHost: x\r\n\r\n", "a.test", 443},
      {"GET http://a.test:8080/ HTTP/1.1\r\nHost: x\r\n\r\n", "a.test", 8080},
      {"GET /only/path HTTP/1.1\r\nHost: b.test\r\n\r\n", "b.test", 80},
      {"GET /only/path HTTP/1.1\r\nHost: b.test:81\r\n\r\n", "b.test", 81},
      {"GET http://[2001:db8::1]:99/ HTTP/1.1\r\nHost: x\r\n\r\n", "2001:db8::1", 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(proxy->Port());
    ASSERT_TRUE(client.Send(c.request));
    // Only the status line: a refused plain request keeps the connection.
    EXPECT_EQ(client.Read(24), "HTTP/1.1 403 Forbidden\r\n");
    // The filter is asked before the 403 is written, so once the status line has been read the
    // entry is in the list.
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), std::pair(c.host, c.port));
  }
}

TEST(SandboxHttpProxy, MalformedHeadsEndOnlyTheirConnection) {
  LoopbackOrigin origin(kHello);
  auto proxy = StartProxy(Allow({"127.0.0.1"}));
  struct Case {
    std::string name;
    std::string request;
    std::string status;
  };
  // The NUL case gives its length, 42 bytes, because a string built from the literal alone would
  // stop at the NUL. The two cases with odd host bytes expect just "HTTP/1.1 4", which accepts a
  // parse error as well as a refusal.
  const std::vector<Case> cases = {
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"nul in a header", std::string("GET http://127.0.0.1/ HTTP/1.1\r\nX: a\0b\r\n\r\n", 42),
       "HTTP/1.1 400 Bad Request"},
      {"huge head", "GET http://127.0.0.1/ HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"port past 65535", "CONNECT 127.0.0.1:70000 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"port 0", "GET http://127.0.0.1:0/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"control byte in host", "CONNECT a\x01" "b.test:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 4"},
      {"invalid utf-8 host", "CONNECT \xff\xfe.test:443 HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 4"},
      {"unknown scheme", "GET ftp://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(proxy->Port());
    client.Send(c.request);  // the proxy may close before reading it all
    // ReadAll returns once the proxy closes the connection, so each case also checks that it does.
    const std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with(c.status)) << answer.substr(0, 200);
  }
  // The proxy serves on.
  auto run = Curl(ProxyArg(*proxy) + " http://127.0.0.1:" + std::to_string(origin.port()) + "/");
  EXPECT_EQ(run.output, "hello");
}

TEST(SandboxHttpProxy, UnfinishedHeadIsDroppedAfterTheTimeLimit) {
  auto proxy = StartProxy(Allow({"127.0.0.1"}));
  RawClient client(proxy->Port());
  // The head stops in the middle of the Host line and the client keeps the connection open, so the
  // time limit is what ends it.
  ASSERT_TRUE(client.Send("GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127"));
  const auto start = std::chrono::steady_clock::now();
  // The proxy closes without an answer here, unlike for a head it can parse and reject.
  EXPECT_EQ(client.ReadAll(), "");
  // The clock starts after the send, while the proxy's limit may have begun as soon as it waited
  // for the head. One second of slack covers that gap.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kProxyHeadTimeout - std::chrono::seconds(1));
}

// TLS runs between curl and the origin, with the proxy passing bytes along. That is why curl, and
// not the proxy, is given the certificate to trust.
TEST(SandboxHttpProxy, ConnectTunnelsToTlsOriginWithCurl) {
  testing::TestCert cert;
  LoopbackOrigin origin(kHello, &cert);
  auto proxy = StartProxy(Allow({"127.0.0.1"}));
  auto run = Curl(ProxyArg(*proxy) + " --cacert " + cert.cert + " https://127.0.0.1:" +
                  std::to_string(origin.port()) + "/secure");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "hello");
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("GET /secure HTTP/1.1\r\n")) << seen[0].head;
}

TEST(SandboxHttpProxy, ForwardsHttpsUrlsOverTls) {
  testing::TestCert cert;
  LoopbackOrigin origin(kHello, &cert);
  // Here the proxy makes the TLS connection, so the certificate goes into its options, and the raw
  // client sends an https URL without any TLS of its own.
  auto proxy = StartProxy(Allow({"127.0.0.1"}), {WithTLSRoots(cert.cert)});
  RawClient client(proxy->Port());
  ASSERT_TRUE(client.Send("GET https://127.0.0.1:" + std::to_string(origin.port()) +
                          "/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string answer = client.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("hello")) << answer;
}

TEST(SandboxHttpProxy, TunnelCarriesEarlyBytesInOrderAndCloseTravelsBothWays) {
  EchoServer echo;
  auto proxy = StartProxy(Allow({"127.0.0.1"}));
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.port()) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  {
    // Upstream closes: the client sees the end.
    RawClient client(proxy->Port());
    // Sending "early" in one write with the CONNECT lets it arrive along with the head, where the
    // parser's buffer may pick it up. It has to come back right after the 200 and ahead of
    // "later".
    ASSERT_TRUE(client.Send(connect + "early"));
    EXPECT_EQ(client.Read(established.size() + 5), established + "early");
    ASSERT_TRUE(client.Send("later"));
    EXPECT_EQ(client.Read(5), "later");
    // The echo server answers "quit" with "bye" and closes. ReadAll returns only if that close is
    // passed on to the client.
    ASSERT_TRUE(client.Send("quit"));
    EXPECT_EQ(client.ReadAll(), "bye");
  }
  {
    // The client closes: the tunnel ends and the proxy is free of it.
    RawClient client(proxy->Port());
    ASSERT_TRUE(client.Send(connect));
    EXPECT_EQ(client.Read(established.size()), established);
    // Ending the client's sending side makes its pump read zero bytes. The proxy then closes both
    // ends, so the client sees the end though the echo server did not close first.
    client.ShutdownWrite();
    EXPECT_EQ(client.ReadAll(), "");
  }
}

TEST(SandboxHttpProxy, BlockingQuestionHoldsOnlyItsOwnConnection) {
  LoopbackOrigin origin(kHello);
  // `asked` tells the test that the callback has been entered, and `answer` holds it there until
  // the other request is done.
  std::latch asked(1), answer(1);
  auto proxy = StartProxy(Allow({"127.0.0.1"}, [&](const base::Context&, const std::string& host,
                                                    int64_t port) {
    EXPECT_EQ(host, "slow.test");
    EXPECT_EQ(port, 80);
    asked.count_down();
    answer.wait();
    return false;
  }));
  std::string slow_answer;
  std::jthread slow([&] {
    RawClient client(proxy->Port());
    client.Send("GET http://slow.test/ HTTP/1.1\r\nHost: slow.test\r\n\r\n");
    // Reads exactly the 12 characters of "HTTP/1.1 403". The refused request keeps its connection
    // open, so reading to the end would wait for longer than needed.
    slow_answer = client.Read(12);
  });
  // Without this wait the curl request could finish before the slow one was blocked, and the test
  // would show nothing.
  asked.wait();
  auto run = Curl(ProxyArg(*proxy) + " http://127.0.0.1:" + std::to_string(origin.port()) + "/");
  EXPECT_EQ(run.output, "hello");
  answer.count_down();
  // The join comes before slow_answer is read, because the other thread writes it.
  slow.join();
  EXPECT_EQ(slow_answer, "HTTP/1.1 403");
}

TEST(SandboxHttpProxy, CloseKeepsOpenTunnelsAndRefusesNewConnections) {
  EchoServer echo;
  auto proxy = StartProxy(Allow({"127.0.0.1"}));
  const int port = proxy->Port();
  RawClient tunnel(port);
  ASSERT_TRUE(tunnel.Send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) +
                          " HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  ASSERT_EQ(tunnel.Read(established.size()), established);
  // This connection sends nothing, so it is still waiting for a request head when the proxy
  // closes.
  RawClient idle(port);
  ASSERT_TRUE(idle.connected());

  // Close has to return while the tunnel is open: it stops new connections and ends the idle one,
  // and the tunnel goes on echoing.
  EXPECT_TRUE(proxy->Close().has_value());
  EXPECT_FALSE(RawClient(port).connected());
  EXPECT_EQ(idle.ReadAll(), "");  // an idle connection is closed
  ASSERT_TRUE(tunnel.Send("still"));
  EXPECT_EQ(tunnel.Read(5), "still");
  // Destroying the proxy is what ends the tunnel that Close left running.
  proxy.reset();  // ends the tunnel and joins its threads
  EXPECT_EQ(tunnel.ReadAll(), "");
}

TEST(SandboxHttpProxy, NamesReachLoopbackThroughTheDialerSeam) {
  LoopbackOrigin origin(kHello);
  // The dialer notes each address it is asked for and connects to the origin's loopback port
  // instead, so neither origin.test nor port 8080 has to exist.
  auto dialer = std::make_shared<LoopbackDialer>(origin.port());
  auto proxy = StartProxy(Allow({"origin.test"}), {WithDialer(dialer)});
  auto run = Curl(ProxyArg(*proxy) + " http://origin.test:8080/x");
  EXPECT_EQ(run.output, "hello");
  // The dialer must be given the name itself and not an address resolved beforehand.
  EXPECT_EQ(dialer->asked(), std::vector<std::string>{"origin.test:8080"});
}

TEST(SandboxHttpProxy, ParentProxyCarriesRequestsAndTunnelsUntilRemoved) {
  // The parent is a second proxy of ours whose dialer sends every name to
  // the loopback origin (plain requests) or the echo server (tunnels).
  LoopbackOrigin origin(kHello);
  EchoServer echo;
  auto to_origin = std::make_shared<LoopbackDialer>(origin.port());
  // Each parent allows a single name, so traffic sent through the wrong one would be refused and
  // the test would fail.
  auto parent_for_http = StartProxy(Allow({"origin.test"}), {WithDialer(to_origin)});
  auto to_echo = std::make_shared<LoopbackDialer>(echo.port());
  auto parent_for_tunnels = StartProxy(Allow({"echo.test"}), {WithDialer(to_echo)});

  ResolvedParentProxy parent;
  // One parent URL carries credentials and the other is a bare address without a scheme; both
  // forms have to be accepted.
  parent.http_url = ParseParentProxyURL("http://u:p@127.0.0.1:" +
                                        std::to_string(parent_for_http->Port()));
  parent.https_url = ParseParentProxyURL("127.0.0.1:" + std::to_string(parent_for_tunnels->Port()));
  auto proxy = StartProxy(Allow({"origin.test", "echo.test"}), {WithParentProxy(parent)});

  auto run = Curl(ProxyArg(*proxy) + " http://origin.test/via-parent");
  EXPECT_EQ(run.output, "hello");
  EXPECT_EQ(to_origin->asked(), std::vector<std::string>{"origin.test:80"});

  RawClient tunnel(proxy->Port());
  // "ping" travels with the CONNECT, so early bytes are checked through two proxies in a row.
  ASSERT_TRUE(tunnel.Send("CONNECT echo.test:7 HTTP/1.1\r\nHost: echo.test:7\r\n\r\nping"));
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  EXPECT_EQ(tunnel.Read(established.size() + 4), established + "ping");
  EXPECT_EQ(to_echo->asked(), std::vector<std::string>{"echo.test:7"});

  // Taking the parent away must reach the running proxy at once for new requests, without touching
  // the tunnel opened before.
  proxy->SetParentProxy(std::nullopt);
  // New requests go direct: the name does not resolve here.
  run = Curl(ProxyArg(*proxy) + " -w ' %{http_code}' http://origin.test/direct");
  // The code is printed after the error text, so it is looked for at the end of the output.
  EXPECT_TRUE(run.output.ends_with(" 502")) << run.output;
  // The open tunnel stays on the parent.
  ASSERT_TRUE(tunnel.Send("pong"));
  EXPECT_EQ(tunnel.Read(4), "pong");
}

TEST(SandboxHttpProxy, UnixListenerServesPipelinedRequests) {
  LoopbackOrigin origin(kHello);
  testing::ScratchDir dir;
  auto proxy = StartProxy(Allow({"127.0.0.1"}));
  ASSERT_TRUE(proxy->ListenUnix(dir / "http.sock").has_value());
  RawClient client(dir / "http.sock");
  ASSERT_TRUE(client.connected());
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.port());
  // Both requests go out in one write without waiting for an answer. What is read past the first
  // head has to be kept for the second.
  ASSERT_TRUE(client.Send("GET " + url + "/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET " + url +
                          "/2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The origin's answer without Connection and X-Hop. No "Connection: close" is added either, as
  // the client connection stays open for the next request.
  const std::string one =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  // The connection is still open after two answers, so the test reads their exact length instead
  // of waiting for the end.
  EXPECT_EQ(client.Read(2 * one.size()), one + one);
  const auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The requests are handled one after the other, so the origin sees them in the order they were
  // sent.
  EXPECT_TRUE(seen[0].head.starts_with("GET /1 "));
  EXPECT_TRUE(seen[1].head.starts_with("GET /2 "));
}

TEST(SandboxHttpHeaders, HopHeadersAndCanonicalNames) {
  // The Connection value has stray spaces and empty items, which must be skipped, and it names
  // X-Custom in another case than the header uses.
  HeaderList h = {{"connection", "keep-alive, X-Custom , ,"},
                  {"X-CUSTOM", "1"},
                  {"x-other", "2"},
                  {"Te", "trailers"},
                  {"Proxy-Connection", "x"},
                  {"Keep-Alive", "5"},
                  {"trailer", "x"},
                  {"proxy-authenticate", "x"},
                  {"Transfer-Encoding", "chunked"}};
  RemoveHopHeaders(h);
  // The list starts with an X-Other entry to show that CopyHeader adds to it and replaces nothing,
  // and that "x-other" arrives in canonical spelling.
  HeaderList out = {{"X-Other", "1"}};
  CopyHeader(out, h);
  EXPECT_EQ(out, (HeaderList{{"X-Other", "1"}, {"X-Other", "2"}}));
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  // A name holding a character that is not allowed in header names, such as a space or a NUL,
  // comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("x y"), "x y");
  EXPECT_EQ(CanonicalHeaderKey(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(SandboxProxyHelpers, HostPortReading) {
  struct Case {
    std::string text;
    std::string host;
    int64_t port;  // with fallback 7
    bool invalid;
  };
  // An invalid port still reads as the fallback 7, so callers must ask HasInvalidPort as well.
  // "h:" has an empty port, which counts as absent and not as invalid. "::1" without brackets is a
  // host as a whole, and a number too big for any integer type here must not wrap into range.
  const std::vector<Case> cases = {
      {"example.com:443", "example.com", 443, false},
      {"example.com", "example.com", 7, false},
      {"[::1]:80", "::1", 80, false},
      {"[::1]", "::1", 7, false},
      {"::1", "::1", 7, false},
      {"h:0", "h", 7, true},
      {"h:65536", "h", 7, true},
      {"h:99999999999999999999", "h", 7, true},
      {"h:-1", "h", 7, true},
      {"h:", "h", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HostWithoutPort(c.text), c.host);
    EXPECT_EQ(PortFromHostPort(c.text, 7), c.port);
    EXPECT_EQ(HasInvalidPort(c.text), c.invalid);
  }
}

TEST(SandboxProxyHelpers, UnsafeAddressClasses) {
  struct Case {
    const char* ip;
    bool unsafe;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0.0", true},
                                         {"::", true},
                                         {"127.0.0.1", true},
                                         {"127.255.0.9", true},
                                         {"::1", true},
                                         {"::ffff:127.0.0.1", true},
                                         {"169.254.169.254", true},
                                         {"169.254.1.1", true},
                                         {"fe80::1", true},
                                         {"224.0.0.251", true},
                                         {"239.1.1.1", true},
                                         {"ff02::1", true},
                                         {"ff05::2", true},
                                         {"10.0.0.1", false},
                                         {"192.168.1.1", false},
                                         {"fd12::1", false},
                                         {"93.184.216.34", false},
                                         {"2606:4700::1", false}}) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(IsUnsafeResolvedIP(platform::http::IP::Parse(c.ip)), c.unsafe);
  }
  // An address that could not be parsed counts as unsafe, so a parse failure ends in a refusal.
  EXPECT_TRUE(IsUnsafeResolvedIP(std::nullopt));
}

TEST(SandboxProxyHelpers, DirectDialRefusals) {
  const auto ctx = base::Context::Background();
  // Makes a resolver that returns the given addresses for any name, which keeps the test off real
  // name lookup. The list is captured by value because the resolver outlives the call that makes
  // it.
  auto only = [](std::vector<std::string> ips) {
    return [ips](const base::Context&, const std::string&)
               -> base::Result<std::vector<platform::http::IP>> {
      std::vector<platform::http::IP> out;
      for (const auto& ip : ips) out.push_back(*platform::http::IP::Parse(ip));
      return out;
    };
  };
  struct Case {
    std::string host;
    int64_t port;
    std::vector<std::string> ips;
    std::string error;
  };
  // The port cases have no addresses either, yet expect the port error, so the port is checked
  // first. With two refused addresses the message names the last one, fe80::1, and the host is
  // shown as it was spelled.
  const std::vector<Case> cases = {
      {"x.test", 0, {}, "invalid destination port: 0"},
      {"x.test", 65536, {}, "invalid destination port: 65536"},
      {"x.test", 80, {}, "resolved host x.test has no usable addresses"},
      {"X.Test", 80, {"127.0.0.1", "fe80::1"}, "resolved host X.Test to unsafe address fe80::1"},
      {"x.test", 80, {"::1"}, "resolved host x.test to unsafe address ::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.error);
    auto conn = DirectDialHost(ctx, nullptr, "tcp", c.host, c.port, only(c.ips));
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().What(), c.error);
  }
  // A literal loopback address is dialled as is.
  EchoServer echo;
  auto conn = DirectDialAddr(ctx, nullptr, "tcp", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
  // An address without a port is an error here; no default is filled in.
  EXPECT_FALSE(DirectDialAddr(ctx, nullptr, "tcp", "no-port").has_value());
}

}  // namespace
}  // namespace zedod::sandbox
