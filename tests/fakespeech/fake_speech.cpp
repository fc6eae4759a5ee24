/*
 * Serves WebSocket clients one at a time on a thread that the Impl constructor starts. For each
 * connection Serve reads the HTTP upgrade request, runs the script on a WsPeer, drains what the
 * client still sends, and only then appends the Session to the list that Sessions and WaitSessions
 * read under a mutex. Until that append the Session belongs to the serving thread alone, so WsPeer
 * fills it without a lock. Stop raises a flag and connects to the server's own port, because a
 * blocked accept would not notice the flag.
 */
#include "fakespeech/fake_speech.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>

namespace zedod::fakespeech {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// No test waits this long for a client; it only bounds a broken one.
constexpr int kSocketLimitSeconds = 20;

// Refers to the stream and session local to Serve, so a script must not keep the Peer after it
// returns.
class WsPeer final : public FakeSpeech::Peer {
 public:
  WsPeer(websocket::stream<tcp::socket>& ws, Session& session) : ws_(ws), session_(session) {}

  std::optional<Frame> ReadFrame() override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    Frame f{.text = ws_.got_text(), .bytes = beast::buffers_to_string(buffer.data())};
    // Recorded before the script sees it, so frames that ReadAudio skips are kept too.
    session_.received.push_back(f);
    return f;
  }
  bool SendText(std::string_view text) override {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }
  bool SendBinary(std::string_view bytes) override {
    beast::error_code ec;
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

 private:
  websocket::stream<tcp::socket>& ws_;
  Session& session_;
};

}  // namespace

struct FakeSpeech::Impl {
  explicit Impl(Script s) : script(std::move(s)), acceptor(io) {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::fprintf(stderr, "fakespeech: listen: %s\n", ec.message().c_str());
      std::abort();
    }
    // The bind asked for port 0, so the number the system picked has to be read back.
    port = acceptor.local_endpoint().port();
    thread = std::jthread([this] { Loop(); });
  }

  void Loop() {
    while (!stopping) {
      tcp::socket sock(io);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      // Stop sets the flag before it connects, so its wake-up connection ends the loop here and
      // never becomes a session.
      if (ec || stopping) return;
      Serve(std::move(sock));
    }
  }

  void Serve(tcp::socket sock) {
    timeval limit{.tv_sec = kSocketLimitSeconds, .tv_usec = 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    beast::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    Session session;
    websocket::stream<tcp::socket> ws(std::move(sock));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    beast::error_code ec;
    // Read by hand rather than inside accept, so that the target and Authorization header can be
    // copied first.
    beast::http::read(ws.next_layer(), buffer, req, ec);
    if (!ec) {
      session.target = std::string(req.target());
      session.authorization = std::string(req[beast::http::field::authorization]);
      ws.accept(req, ec);
    }
    if (!ec) {
      WsPeer peer(ws, session);
      script(peer);
      // Until the client leaves (it closes when its call returns).
      beast::flat_buffer rest;
      // Frames read here are dropped, not added to the session. Reading on also lets the stream
      // answer the client's close.
      while (!stopping) {
        ws.read(rest, ec);
        if (ec) break;
        rest.consume(rest.size());
      }
    }
    // Reached after a failed handshake as well, so such a connection still counts towards
    // WaitSessions.
    std::lock_guard lock(mu);
    sessions.push_back(std::move(session));
    changed.notify_all();
  }

  Script script;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;  // guards sessions
  mutable std::condition_variable changed;
  std::vector<Session> sessions;
  std::jthread thread;
};

bool FakeSpeech::Peer::ReadAudio() {
  // Binary frames are passed over even if their bytes contain the marker.
  while (auto f = ReadFrame()) {
    if (f->text && f->bytes.find("\"voice_stop\"") != std::string::npos) return true;
  }
  return false;
}

FakeSpeech::FakeSpeech(Script script) : impl_(std::make_unique<Impl>(std::move(script))) {}

FakeSpeech::~FakeSpeech() { Stop(); }

std::string FakeSpeech::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<Session> FakeSpeech::Sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

bool FakeSpeech::WaitSessions(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->sessions.size() >= n; });
}

void FakeSpeech::Stop() {
  // The exchange lets one caller do the shutdown; a later call, such as the destructor's after an
  // explicit Stop, returns at once.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  // Wakes the blocked accept with a connection of our own.
  {
    asio::io_context io;
    tcp::socket wake(io);
    beast::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace zedod::fakespeech
