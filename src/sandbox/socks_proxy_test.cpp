// The SOCKS5 proxy against real curl and nc on loopback: names reach the
// filter and the dial unresolved, addresses are filtered in text form,
// local answers are refused, the parent proxy carries connections, and
// Close leaves open relays running.
#include "sandbox/socks_proxy.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "sandbox/http_proxy.h"
#include "sandbox/proxy_test_support.h"

namespace zedod::sandbox {
namespace {

using testing::Curl;
using testing::EchoServer;
using testing::LoopbackDialer;
using testing::LoopbackOrigin;
using testing::RawClient;

const std::string kOriginAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A filter that admits `allowed` and records every host and port it is asked about.
struct RecordingFilter {
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> asked;
  std::shared_ptr<DomainFilter> filter;
  explicit RecordingFilter(std::vector<std::string> allowed) {
    filter = std::make_shared<DomainFilter>(
        std::vector<std::string>{}, std::vector<std::string>{},
        [this, allowed](const base::Context&, const std::string& host, int64_t port) {
          std::lock_guard lock(mu);
          asked.emplace_back(host, port);
          return std::find(allowed.begin(), allowed.end(), host) != allowed.end();
        });
  }
  std::vector<std::pair<std::string, int64_t>> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }
};

std::unique_ptr<SOCKSProxy> StartSocks(std::shared_ptr<const DomainFilter> filter,
                                       const std::vector<ProxyOption>& options = {}) {
  auto proxy = SOCKSProxy::Start(std::move(filter), options);
  EXPECT_TRUE(proxy.has_value()) << proxy.error().What();
  return proxy ? std::move(*proxy) : nullptr;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Greets, sends a CONNECT for a name and returns the reply code (-1 when
// the connection ended first).
int ConnectByName(RawClient& client, const std::string& name, uint16_t port) {
  client.Send(Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name +
              Bytes({port >> 8, port & 0xff}));
  const std::string got = client.Read(2 + 10);
  return got.size() >= 4 ? static_cast<uint8_t>(got[3]) : -1;
}

TEST(SandboxSocksProxy, CurlByNameReachesFilterAndDialUnresolved) {
  LoopbackOrigin origin(kOriginAnswer);
  auto dialer = std::make_shared<LoopbackDialer>(origin.port());
  RecordingFilter rec({"origin.test"});
  auto proxy = StartSocks(rec.filter, {WithDialer(dialer)});
  auto run = Curl("--socks5-hostname 127.0.0.1:" + std::to_string(proxy->Port()) +
                  " http://origin.test:8080/s");
  EXPECT_EQ(run.output, "ok");
  EXPECT_EQ(rec.Asked(), (std::vector<std::pair<std::string, int64_t>>{{"origin.test", 8080}}));
  // The dial sees the name, not an address.
  EXPECT_EQ(dialer->asked(), std::vector<std::string>{"origin.test:8080"});
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_TRUE(origin.requests()[0].head.starts_with("GET /s HTTP/1.1\r\n"));
}

TEST(SandboxSocksProxy, NetcatRelaysToLiteralAddress) {
  EchoServer echo;
  RecordingFilter rec({"127.0.0.1"});
  auto proxy = StartSocks(rec.filter);
  auto run = testing::RunShell(
      "/", "printf 'through socks' | timeout 30 nc -N -X 5 -x 127.0.0.1:" +
               std::to_string(proxy->Port()) + " 127.0.0.1 " + std::to_string(echo.port()) +
               "; printf 'then quit' | timeout 30 nc -X 5 -x 127.0.0.1:" +
               std::to_string(proxy->Port()) + " 127.0.0.1 " + std::to_string(echo.port()));
  // The first client half-closes after sending; its answer still arrives.
  // The second waits for the server to close.
  EXPECT_EQ(run.output, "through socksthen bye");
  EXPECT_EQ(rec.Asked(), (std::vector<std::pair<std::string, int64_t>>{
                            {"127.0.0.1", echo.port()}, {"127.0.0.1", echo.port()}}));
}

TEST(SandboxSocksProxy, RepliesForRefusalsAndUnsafeOrFailedDials) {
  RecordingFilter rec({"localhost", "127.0.0.1", "::1"});
  auto proxy = StartSocks(rec.filter);
  struct Case {
    std::string request;  // after the greeting
    int reply;
    std::pair<std::string, int64_t> asked;
  };
  const std::vector<Case> cases = {
      // Refused by the filter.
      {Bytes({5, 1, 0, 3, 11}) + "denied.test" + Bytes({0, 80}), 2, {"denied.test", 80}},
      // Control bytes in the name: the filter refuses before asking.
      {Bytes({5, 1, 0, 3, 3}) + "a\nb" + Bytes({0, 80}), 2, {}},
      {Bytes({5, 1, 0, 3, 0}) + Bytes({0, 80}), 2, {}},
      // Admitted, but the name resolves to loopback only.
      {Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 80}), 4, {"localhost", 80}},
      // A literal address is dialled: nothing listens on port 1.
      {Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 1}), 5, {"127.0.0.1", 1}},
      {Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), 5, {"::1", 1}},
      // Port 0 is no destination.
      {Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), 4, {"127.0.0.1", 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const size_t before = rec.Asked().size();
    RawClient client(proxy->Port());
    ASSERT_TRUE(client.Send(Bytes({5, 1, 0}) + c.request));
    const std::string got = client.ReadAll();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(static_cast<int>(got[3]), c.reply);
    const auto asked = rec.Asked();
    if (c.asked.first.empty()) {
      EXPECT_EQ(asked.size(), before);
    } else {
      ASSERT_EQ(asked.size(), before + 1);
      EXPECT_EQ(asked.back(), c.asked);
    }
  }
}

TEST(SandboxSocksProxy, ParentProxyCarriesSocksConnections) {
  EchoServer echo;
  auto to_echo = std::make_shared<LoopbackDialer>(echo.port());
  auto parent = HTTPProxy::Start(
      std::make_shared<DomainFilter>(std::vector<std::string>{"echo.test"},
                                     std::vector<std::string>{}, nullptr),
      {WithDialer(to_echo)});
  ASSERT_TRUE(parent.has_value());
  ResolvedParentProxy resolved;
  resolved.http_url = ParseParentProxyURL("127.0.0.1:" + std::to_string((*parent)->Port()));
  RecordingFilter rec({"echo.test"});
  auto proxy = StartSocks(rec.filter, {WithParentProxy(resolved)});
  RawClient client(proxy->Port());
  ASSERT_EQ(ConnectByName(client, "echo.test", 7), 0);
  ASSERT_TRUE(client.Send("via parent"));
  EXPECT_EQ(client.Read(10), "via parent");
  EXPECT_EQ(to_echo->asked(), std::vector<std::string>{"echo.test:7"});

  // Without the parent the same name goes direct, where it does not resolve.
  proxy->SetParentProxy(std::nullopt);
  RawClient direct(proxy->Port());
  EXPECT_EQ(ConnectByName(direct, "echo.test", 7), 4);
  // The open relay stays on the parent.
  ASSERT_TRUE(client.Send("again"));
  EXPECT_EQ(client.Read(5), "again");
}

TEST(SandboxSocksProxy, BlockingQuestionAndCloseWithRelayOpen) {
  EchoServer echo;
  std::latch asked(1), answer(1);
  auto filter = std::make_shared<DomainFilter>(
      std::vector<std::string>{"127.0.0.1"}, std::vector<std::string>{},
      [&](const base::Context&, const std::string&, int64_t) {
        asked.count_down();
        answer.wait();
        return false;
      });
  auto proxy = StartSocks(filter);
  const int port = proxy->Port();
  int slow_reply = -1;
  std::jthread slow([&] {
    RawClient client(port);
    slow_reply = ConnectByName(client, "slow.test", 443);
  });
  asked.wait();
  // Another connection relays while the question waits.
  RawClient relay(port);
  relay.Send(Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8,
                                        echo.port() & 0xff}));
  const std::string reply = relay.Read(12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(reply.substr(0, 6), Bytes({5, 0, 5, 0, 0, 1}));
  EXPECT_EQ(reply.substr(6, 4), Bytes({127, 0, 0, 1}));  // the upstream's local address
  answer.count_down();
  slow.join();
  EXPECT_EQ(slow_reply, 2);

  EXPECT_TRUE(proxy->Close().has_value());
  EXPECT_FALSE(RawClient(port).connected());
  ASSERT_TRUE(relay.Send("after close"));
  EXPECT_EQ(relay.Read(11), "after close");
  proxy.reset();  // ends the relay and joins its threads
  EXPECT_EQ(relay.ReadAll(), "");
}

TEST(SandboxSocksProxy, UnixSocketListenerServesTheSameProxy) {
  EchoServer echo;
  testing::ScratchDir dir;
  auto proxy = StartSocks(std::make_shared<DomainFilter>(std::vector<std::string>{"127.0.0.1"},
                                                         std::vector<std::string>{}, nullptr));
  const std::string sock = dir / "socks.sock";
  ASSERT_TRUE(proxy->ListenUnix(sock).has_value());
  RawClient client(sock);
  ASSERT_TRUE(client.connected());
  client.Send(Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 1, echo.port() >> 8,
                                         echo.port() & 0xff}));
  ASSERT_EQ(client.Read(12).substr(0, 2), Bytes({5, 0}));
  ASSERT_TRUE(client.Send("over unix"));
  EXPECT_EQ(client.Read(9), "over unix");
}

// Refusals are reported with the socket the client came in on: the unix
// socket's path, or nothing for the TCP port.
TEST(SandboxSocksProxy, RefusalsNameTheirListener) {
  testing::ScratchDir dir;
  std::mutex mu;
  std::vector<std::string> seen;
  auto proxy = StartSocks(std::make_shared<DomainFilter>(),
                          {WithRefusalObserver([&](const std::string& listener,
                                                   const std::string& host, int64_t port) {
                            std::lock_guard lock(mu);
                            seen.push_back(listener + "|" + host + "|" + std::to_string(port));
                          })});
  const std::string sock = dir / "socks.sock";
  ASSERT_TRUE(proxy->ListenUnix(sock).has_value());
  {
    RawClient over_unix(sock);
    EXPECT_EQ(ConnectByName(over_unix, "denied.test", 443), 2);
    RawClient over_tcp(proxy->Port());
    EXPECT_EQ(ConnectByName(over_tcp, "other.test", 80), 2);
  }
  proxy->CloseUnix(sock);
  EXPECT_FALSE(RawClient(sock).connected());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{sock + "|denied.test|443", "|other.test|80"}));
}

}  // namespace
}  // namespace zedod::sandbox
