/*
 * Tests endpoint building and message decoding directly, and the subscription against a real
 * loopback server. AccountService plays both the balance API and the event stream, with a per-test
 * script deciding what each WebSocket does. The fixture points a token store and account API at
 * that server and starts the subscription, whose results are seen through its queue, the server's
 * connection count and the process's thread count. Most waits are bounded at 60 s, so a broken
 * feed fails a test instead of hanging it.
 */
#include "cli/auth/credits_feed.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <list>

#include "cli/localenv/test_util.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using localenv::testing::TempDir;
using WsStream = websocket::stream<tcp::socket>;

// The account API and its event stream on one loopback port: plain GETs get
// the credit balance, upgrades run `script` on the WebSocket and then drop
// the connection. Every connection is served on a thread of its own; Stop()
// closes them all and joins every thread.
class AccountService {
 public:
  using Script = std::function<void(WsStream&)>;

  explicit AccountService(Script script, double balance = 10)
      : script_(std::move(script)), balance_(balance) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    // Port 0 lets the system pick a free port, which is read back below for BaseUrl().
    acceptor_.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::jthread([this] { AcceptLoop(); });
  }
  ~AccountService() { Stop(); }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Connections() const {
    std::lock_guard lock(mu_);
    return ws_connections_;
  }
  // Counts upgrade requests as they arrive, before they are accepted, so a return does not mean
  // that the client's handshake has finished.
  bool WaitForConnections(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return ws_connections_ >= n; });
  }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }
  std::vector<std::string> Origins() const {
    std::lock_guard lock(mu_);
    return origins_;
  }

  // The order matters: mark as stopped, wake the blocked reads, wake and join the acceptor so that
  // no thread is added any more, then join the serving threads. A second call returns early.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (auto* s : sockets_) {
        beast::error_code ignored;
        // Shut down rather than closed, because the serving thread still owns the socket; its
        // blocked read returns and the thread cleans up.
        s->shutdown(tcp::socket::shutdown_both, ignored);
      }
    }
    beast::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_thread_.join();
    acceptor_.close(ignored);
    // The threads are moved out and joined without the lock, since each needs mu_ to unregister
    // its socket before it can end.
    std::list<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    threads.clear();
  }

 private:
  void AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      // stopped_ is checked under the same lock that Stop() sets it under, so no thread is started
      // after the stop.
      if (ec || stopped_) return;
      threads_.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }

  void Serve(tcp::socket socket) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      // Registered so that Stop() can interrupt a read on it; the pointer has to be removed before
      // the socket goes away.
      sockets_.push_back(&socket);
    }
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    beast::error_code ec;
    // The request is read as plain HTTP first, which lets balance GETs and WebSocket upgrades
    // share one port.
    bhttp::read(socket, buffer, req, ec);
    if (!ec && websocket::is_upgrade(req)) {
      WsStream ws(std::move(socket));
      {
        std::lock_guard lock(mu_);
        // The socket now lives inside ws, so the registered pointer has to follow it for Stop() to
        // reach the live connection.
        std::erase(sockets_, &socket);
        sockets_.push_back(&ws.next_layer());
        targets_.emplace_back(req.target());
        origins_.emplace_back(req[bhttp::field::origin]);
        ++ws_connections_;
      }
      changed_.notify_all();
      ws.accept(req, ec);
      if (!ec) script_(ws);
      std::lock_guard lock(mu_);
      // Unregistered before ws is destroyed on return, which is also what drops the connection
      // once the script ends.
      std::erase(sockets_, &ws.next_layer());
      return;
    }
    if (!ec) {
      bhttp::response<bhttp::string_body> res{bhttp::status::ok, 11};
      res.set(bhttp::field::content_type, "application/json");
      // Doubled braces are literal ones in the format string; a balance of 10 gives
      // {"code":0,"data":{"credits":10}}.
      res.body() = fmt::format(R"({{"code":0,"data":{{"credits":{}}}}})", balance_);
      // Serve handles one request per connection, so the client is told not to reuse it.
      res.keep_alive(false);
      res.prepare_payload();
      bhttp::write(socket, res, ec);
    }
    std::lock_guard lock(mu_);
    std::erase(sockets_, &socket);
  }

  Script script_;
  double balance_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<tcp::socket*> sockets_;
  std::list<std::jthread> threads_;
  std::vector<std::string> targets_;
  std::vector<std::string> origins_;
  int ws_connections_ = 0;
  bool stopped_ = false;
  std::jthread acceptor_thread_;
};

void SendText(WsStream& ws, std::string_view text) {
  // A write error is ignored because the client may already have dropped the connection, as it
  // does after an oversized message.
  beast::error_code ec;
  ws.text(true);
  ws.write(asio::buffer(text.data(), text.size()), ec);
}

// Reads until the peer goes away.
void Drain(WsStream& ws) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!ec) {
    // Reading also processes control frames, so this is what delivers a pong to the script's
    // callback.
    ws.read(buffer, ec);
    buffer.consume(buffer.size());
  }
}

// Relies on Linux listing one entry per thread of the process in this directory; the dot entries
// are not threads.
int ThreadCount() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// Gives nullopt when the queue has ended or when nothing arrives within 60 s.
std::optional<CreditsEvent> Next(CreditsSubscription& sub) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto event = sub.Events().Receive(ctx);
  cancel();
  return event;
}

// Whether the events queue ends (closed) once what is queued is read.
bool EndsAfterDraining(CreditsSubscription& sub) {
  // Up to eight events can be queued, so the ninth read at the latest must find the end.
  for (int i = 0; i <= 8; ++i) {
    if (!Next(sub)) return true;
  }
  return false;
}

std::string Changed(double total, std::string_view type) {
  return fmt::format(
      R"({{"message_type":"credits_changed","detail":{{"credits_changed":{{"credits_balance":{{"total":{},"status":"normal"}},"change_type":"{}"}}}}}})",
      total, type);
}

class CreditsFeedTest : public ::testing::Test {
 protected:
  // The old subscription goes first, because its thread still uses the account and token store
  // that are replaced below.
  void Start(AccountService& service,
             CreditsFeedOptions options = {.retry_delay = std::chrono::milliseconds(10)}) {
    sub_.reset();
    base_url_ = service.BaseUrl();
    // Every variable looked up gets the service's URL, so whichever setting names the backend
    // leads to the fake server.
    tokens_.emplace(TokenStoreOptions{.home = home_.path(),
                                      .getenv = [this](std::string_view) { return base_url_; }});
    account_.emplace(*tokens_);
    sub_.emplace(
        *account_, 42, [] { return base::Result<std::string>("tok en"); }, options);
  }

  TempDir home_;
  std::string base_url_;
  std::optional<TokenStore> tokens_;
  std::optional<AccountAPI> account_;
  // Declared last and so destroyed first: its thread is joined before the account and token store
  // it uses go away.
  std::optional<CreditsSubscription> sub_;
};

TEST(CreditsEndpointTest, SchemeHostAndQuery) {
  struct Case {
    std::string base;
    std::string url;
    std::string origin;
  } cases[] = {
      {"http://localhost:8080", "ws://localhost:8080/code/api/v1/workspaces/7/events?token=a%2Bb",
       "http://localhost:8080"},
      {"https://127.0.0.1:9/x?z=1&a=2",
       "ws://127.0.0.1:9/code/api/v1/workspaces/7/events?a=2&token=a%2Bb&z=1",
       "https://127.0.0.1:9"},
      {"http://[::1]:8080", "ws://[::1]:8080/code/api/v1/workspaces/7/events?token=a%2Bb",
       "http://[::1]:8080"},
      {"http://api.example.com",
       "wss://api.example.com/code/api/v1/workspaces/7/events?token=a%2Bb",
       "http://api.example.com"},
  };
  // The token a+b must arrive as a%2Bb, since a bare plus would be read as a space. The cases also
  // show that loopback wins over https, that the path /x is dropped, and that query keys come out
  // sorted.
  for (const auto& c : cases) {
    auto ep = CreditsEndpointFor(c.base, 7, "a+b");
    ASSERT_TRUE(ep) << c.base;
    EXPECT_EQ(ep->url, c.url);
    EXPECT_EQ(ep->origin, c.origin);
  }
  // The default port follows the use of TLS, not the URL's scheme, hence 443 for an http URL.
  EXPECT_EQ(CreditsEndpointFor("http://api.example.com", 7, "t")->port, "443");
  EXPECT_EQ(CreditsEndpointFor("http://localhost", 7, "t")->port, "80");
  EXPECT_FALSE(CreditsEndpointFor("no url", 7, "t"));
}

TEST(CreditsMessageTest, OnlyWellFormedChangesPass) {
  auto ok = DecodeCreditsMessage(Changed(0, "usage"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->credits.total, 0);
  EXPECT_EQ(ok->credits.status, "normal");
  EXPECT_EQ(ok->change_type, "usage");
  // The nested case is about 40,000 characters, below the 65,536 limit, so it is the parser that
  // has to reject its depth. The trailing NUL checks that text after a complete object is not
  // overlooked.
  const std::string skipped[] = {
      R"({"message_type":"hello"})",
      "not json",
      std::string(R"({"message_type":"credits_changed"})") + std::string(1, '\0'),
      R"({"message_type":"credits_changed","detail":{"credits_changed":{"credits_balance":{"total":"many"}}}})",
      "{\"message_type\":\"credits_changed\",\"detail\":" + std::string(20000, '[') +
          std::string(20000, ']') + "}",
      "\xff\xfe",
  };
  for (const auto& m : skipped) EXPECT_FALSE(DecodeCreditsMessage(m)) << m.substr(0, 40);
}

TEST_F(CreditsFeedTest, SyncThenChangesAndPingsAreAnswered) {
  // Written on a server thread; it may be read only after service.Stop() has joined that thread.
  std::string pong;
  AccountService service([&](WsStream& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    beast::error_code ec;
    ws.ping(websocket::ping_data("p1"), ec);
    SendText(ws, R"({"message_type":"other"})");
    SendText(ws, "garbage");
    SendText(ws, Changed(4.5, "usage"));
    SendText(ws, Changed(0, "usage"));
    Drain(ws);
  });
  Start(service);
  auto sync = Next(*sub_);
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->change_type, "sync");
  EXPECT_EQ(sync->credits.total, 10);
  auto first = Next(*sub_);
  ASSERT_TRUE(first);
  // The first change after the sync is 4.5, which shows that the other type and the garbage were
  // skipped without ending the connection.
  EXPECT_EQ(first->credits.total, 4.5);
  auto zero = Next(*sub_);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->credits.total, 0);  // passed on, unlike a zero sync
  sub_->Stop();
  service.Stop();
  EXPECT_EQ(pong, "p1");
  EXPECT_EQ(service.Targets()[0], "/code/api/v1/workspaces/42/events?token=tok+en");
  EXPECT_EQ(service.Origins()[0], service.BaseUrl());
}

TEST_F(CreditsFeedTest, ZeroBalanceSendsNoSyncAndOversizedMessagesDropTheConnection) {
  AccountService service(
      [&](WsStream& ws) {
        // The wrapper adds 8 characters to 65,536, so the message is just over the limit.
        SendText(ws, "{\"x\":\"" + std::string(kMaxCreditsMessage, 'a') + "\"}");
        SendText(ws, Changed(2, "after-oversized"));
        Drain(ws);
      },
      0);
  Start(service);
  ASSERT_TRUE(service.WaitForConnections(2));  // the oversized message ended the first
  // Joins the subscription's thread, so the queue can no longer change when it is checked.
  sub_->Stop();
  // Nothing reached the queue: no zero sync, no oversized message, and the
  // connection ended before the message after it was read.
  EXPECT_FALSE(sub_->Events().TryReceive());
}

TEST_F(CreditsFeedTest, ServerThatStopsPingingIsDroppedAndReconnected) {
  AccountService service([&](WsStream& ws) { Drain(ws); });
  Start(service, {.retry_delay = std::chrono::milliseconds(10),
                  .read_limit = std::chrono::milliseconds(100)});
  // The server sends no pings, so each connection lasts about 100 ms; a third one needs two
  // expired deadlines and two reconnects.
  EXPECT_TRUE(service.WaitForConnections(3));
}

TEST_F(CreditsFeedTest, ReconnectsLeaveNoThreadsBehind) {
  // Taken before the service and subscription exist, so both must be gone for the count to match
  // again.
  const int before = ThreadCount();
  AccountService service([&](WsStream&) {});  // accepted, then dropped at once
  Start(service);
  // With 50 connections, even one thread left behind by each would far exceed the margin of two.
  ASSERT_TRUE(service.WaitForConnections(50));
  service.Stop();
  // The subscription's own thread, and at most one watcher of an attempt
  // under way: each watcher ended with its connection.
  EXPECT_LE(ThreadCount(), before + 2);
  sub_->Stop();
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_TRUE(EndsAfterDraining(*sub_));
}

TEST_F(CreditsFeedTest, StopClosesTheOpenConnectionAndEndsThePause) {
  AccountService service([&](WsStream& ws) { Drain(ws); });
  // With an hour between attempts, Stop() can return promptly only if it interrupts the pause as
  // well as the connection.
  Start(service, {.retry_delay = std::chrono::hours(1)});
  ASSERT_TRUE(service.WaitForConnections(1));
  ASSERT_TRUE(Next(*sub_));  // the sync event: the connection is open
  sub_->Stop();              // closes it at once, no close handshake
  EXPECT_TRUE(sub_->Events().Closed());

  // Stopped during the pause: no further attempt.
  AccountService dropping([&](WsStream&) {});
  Start(dropping, {.retry_delay = std::chrono::hours(1)});
  ASSERT_TRUE(dropping.WaitForConnections(1));
  sub_->Stop();
  // A second connection would mean that the stop led to another attempt instead of ending the
  // loop.
  EXPECT_EQ(dropping.Connections(), 1);
  EXPECT_TRUE(EndsAfterDraining(*sub_));
}

TEST_F(CreditsFeedTest, StopDoesNotWaitOutADeclinedUpgrade) {
  fakegateway::FakeGateway plain;  // answers the upgrade with 404
  plain.SetHandler(
      [](const fakegateway::RecordedRequest&) { return fakegateway::Response::Error(404, "no"); });
  // Repeats the steps of Start(), which accepts only an AccountService.
  base_url_ = plain.BaseUrl();
  tokens_.emplace(TokenStoreOptions{.home = home_.path(),
                                    .getenv = [this](std::string_view) { return base_url_; }});
  account_.emplace(*tokens_);
  sub_.emplace(
      *account_, 42, [] { return base::Result<std::string>("tok"); },
      CreditsFeedOptions{.retry_delay = std::chrono::hours(1),
                         .handshake_limit = std::chrono::seconds(60)});
  // Waits until the attempt has reached the server, so the stop does not come before there is
  // anything to interrupt.
  ASSERT_TRUE(plain.WaitForRequests(1, std::chrono::seconds(60)));
  const auto start = std::chrono::steady_clock::now();
  sub_->Stop();
  // Far below the handshake limit the declined attempt would hold it for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(EndsAfterDraining(*sub_));
}

}  // namespace
}  // namespace zedod::cli::auth
