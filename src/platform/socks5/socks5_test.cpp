/*
 * Runs Serve over Unix socket pairs and compares the raw bytes it answers. FdStream adapts one end
 * of a pair to Stream, while the test plays the client on the other end. Most cases go through
 * Exchange with RecordingHooks, whose dial notes the address and then fails, so they stop before
 * the relay. The relay test brings its own dial hook and a second socket pair as upstream, and the
 * last test calls Serve on its own thread with a deadline that has already passed.
 */
#include "platform/socks5/socks5.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace zedod::platform::socks5 {
namespace {

// A stream over one end of a socketpair (blocking reads, deadlines by poll).
class FdStream final : public Stream {
 public:
  // Takes ownership of the descriptor. Close only shuts the socket down, which wakes a Read
  // blocked on another thread while the number stays valid; the destructor releases it.
  explicit FdStream(int fd) : fd_(fd) {}
  ~FdStream() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<char> buf) override {
    std::optional<TimePoint> until;
    {
      // The lock is dropped before poll, so a waiting Read does not block SetDeadline. A changed
      // deadline takes effect at the next Read.
      std::lock_guard lock(mu_);
      until = deadline_;
    }
    int timeout = -1;
    if (until) {
      // A deadline in the past is clamped to 0, which makes poll return at once; a negative
      // timeout would wait forever.
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now())
                 .count()));
    }
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, timeout) == 0) return base::Fail(base::Error("i/o timeout"));
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return base::Fail(base::Error("read failed"));
    // A count of 0 is passed on as the end of the stream.
    return static_cast<size_t>(n);
  }
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the test process. send may take only part of the data, hence the loop.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return base::Fail(base::Error("write failed"));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  void SetDeadline(std::optional<TimePoint> deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
  }
  std::optional<Address> LocalAddress() const override { return local; }

  // Set by a test before the stream is handed over; Serve puts it in the success reply.
  std::optional<Address> local;

 private:
  int fd_;
  std::mutex mu_;
  std::optional<TimePoint> deadline_;
};

// Everything the peer sends until it closes.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Blocks while the peer stays open, so a caller gets its result only once Serve has closed the
    // client.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The hooks fill this on the server thread under `mu`. The tests read it without the lock, after
// Exchange has joined that thread.
struct Recorded {
  std::mutex mu;
  std::vector<std::string> resolved;
  std::vector<Request> allowed;
  std::vector<std::string> dialled;
};

// Runs Serve on one end of a socketpair, writes `input` from the other end,
// half-closes it and returns all the server wrote.
std::string Exchange(const std::string& input, const Hooks& hooks) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::jthread server([&] {
    FdStream s(sv[0]);
    Serve(base::Context::Background(), s, hooks);
  });
  // The half-close that follows makes truncated input show up as an end of stream, instead of
  // leaving Serve waiting for the handshake limit.
  EXPECT_EQ(::send(sv[1], input.data(), input.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(input.size()));
  ::shutdown(sv[1], SHUT_WR);
  std::string out = ReadAll(sv[1]);
  server.join();
  ::close(sv[1]);
  return out;
}

// The hooks hold `rec` by reference, so it must outlive them; the rule's answer and the dial error
// are copied.
Hooks RecordingHooks(Recorded& rec, bool allow, std::optional<base::Error> dial_error) {
  Hooks h;
  h.resolve = [&rec](const base::Context&, const std::string& name) -> base::Result<std::string> {
    std::lock_guard lock(rec.mu);
    rec.resolved.push_back(name);
    // An empty text keeps the name unresolved, so the later hooks still see it as sent.
    return std::string();
  };
  h.allow = [&rec, allow](const base::Context&, const Request& req) {
    std::lock_guard lock(rec.mu);
    rec.allowed.push_back(req);
    return allow;
  };
  h.dial = [&rec, dial_error](const base::Context&, std::string_view, std::string_view address,
                              const Request&) -> base::Result<std::unique_ptr<Stream>> {
    {
      std::lock_guard lock(rec.mu);
      rec.dialled.emplace_back(address);
    }
    if (dial_error) return base::Fail(*dial_error);
    return base::Fail(base::Error("unused"));
  };
  return h;
}

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Version 5 offering one method, 0; the answer to it picks that method.
const std::string kHello = Bytes({5, 1, 0});
const std::string kChose = Bytes({5, 0});

// A refusal as Serve sends it: the code, then address type 1 with a zero address and port.
std::string Reply(int code) { return Bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

TEST(Socks5Serve, MalformedInputEndsTheConnectionWithTheProtocolAnswer) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  // substr(3) cuts version, command and reserved byte, so the bind and udp cases can put their own
  // command before the same address.
  const std::string domain_req = Bytes({5, 1, 0, 3, 11}) + "example.com" + Bytes({0, 80});
  // Input that breaks off gets no reply for the missing part: a truncated request yields only the
  // method choice, kChose.
  const std::vector<Case> cases = {
      {"socks4 greeting", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ""},
      {"no methods", Bytes({5, 0}), Bytes({5, 0xff})},
      {"only user/password", Bytes({5, 1, 2}), Bytes({5, 0xff})},
      {"truncated methods", Bytes({5, 3, 0}), ""},
      {"request with version 4", kHello + Bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), kChose},
      {"unknown address type", kHello + Bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), kChose + Reply(8)},
      {"truncated name", kHello + Bytes({5, 1, 0, 3, 200}) + "short", kChose},
      {"truncated port", kHello + Bytes({5, 1, 0, 1, 1, 2, 3, 4, 0}), kChose},
      {"unknown command", kHello + Bytes({5, 9, 0, 1, 1, 2, 3, 4, 0, 80}), kChose + Reply(7)},
      {"bind", kHello + Bytes({5, 2, 0}) + domain_req.substr(3), kChose + Reply(7)},
      {"udp associate", kHello + Bytes({5, 3, 0}) + domain_req.substr(3), kChose + Reply(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded rec;
    EXPECT_EQ(Exchange(c.input, RecordingHooks(rec, true, base::Error("x"))), c.want);
    // The rule allows everything here, so it is Serve itself that keeps these requests, bind and
    // udp associate included, from being dialled.
    EXPECT_TRUE(rec.dialled.empty());
  }
}

TEST(Socks5Serve, NameReachesRuleAndDialUnresolved) {
  Recorded rec;
  // A name with a NUL byte and invalid UTF-8 is carried as sent; the rule
  // decides about it.
  const std::string name = std::string("a\0b\xff.example", 12);
  // The length byte is 12 and counts the NUL; 0x01, 0xbb is port 443.
  const std::string input = kHello + Bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name +
                            Bytes({0x01, 0xbb});
  EXPECT_EQ(Exchange(input, RecordingHooks(rec, false, std::nullopt)), kChose + Reply(2));
  ASSERT_EQ(rec.allowed.size(), 1u);
  EXPECT_EQ(rec.allowed[0].dest.fqdn, name);
  EXPECT_EQ(rec.allowed[0].dest.port, 443);
  // The resolver is asked before the rule, so the name is recorded even though the request is
  // denied.
  EXPECT_EQ(rec.resolved, std::vector<std::string>{name});
  EXPECT_TRUE(rec.dialled.empty());
}

TEST(Socks5Serve, DialFailureTextChoosesTheReply) {
  struct Case {
    std::string error;
    int code;
  };
  // The third text contains neither phrase that ReplyForDialError looks for and falls through to
  // 4, host unreachable.
  for (const Case& c : std::vector<Case>{{"dial tcp 1.2.3.4:80: connect: connection refused", 5},
                                         {"connect: network is unreachable", 3},
                                         {"resolved host x to unsafe address 127.0.0.1", 4}}) {
    SCOPED_TRACE(c.error);
    Recorded rec;
    // Address type 4, sixteen bytes that spell ::1, then port 65535.
    const std::string input = kHello + Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 1, 0xff, 0xff});
    EXPECT_EQ(Exchange(input, RecordingHooks(rec, true, base::Error(c.error))),
              kChose + Reply(c.code));
    ASSERT_EQ(rec.dialled.size(), 1u);
    EXPECT_EQ(rec.dialled[0], "[::1]:65535");
    // A destination given as an address skips the resolver.
    EXPECT_TRUE(rec.resolved.empty());
  }
}

TEST(Socks5Serve, ConnectRelaysBothWaysAndRepliesTheLocalAddress) {
  int up[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, up), 0);
  Hooks hooks;
  // The stream takes over up[0], so this hook can serve a single dial. Resolver and rule are left
  // unset, which lets the request straight through.
  hooks.dial = [&](const base::Context&, std::string_view, std::string_view,
                   const Request&) -> base::Result<std::unique_ptr<Stream>> {
    auto s = std::make_unique<FdStream>(up[0]);
    s->local = Address{.fqdn = {}, .ip = "::1", .port = 4242};
    return std::unique_ptr<Stream>(std::move(s));
  };
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::jthread server([&] {
    FdStream s(sv[0]);
    Serve(base::Context::Background(), s, hooks);
  });
  // Payload travels in the same send as the request; it would be lost if the handshake read past
  // the port.
  const std::string req = kHello + Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}) + "early bytes";
  ASSERT_EQ(::send(sv[1], req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string got;
  const std::string want_reply =
      kChose + Bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x92});
  // Each recv is capped at what is left of the reply, so relayed bytes would not be swallowed
  // here.
  while (got.size() < want_reply.size()) {
    char buf[64];
    const ssize_t n = ::recv(sv[1], buf, std::min(sizeof buf, want_reply.size() - got.size()), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want_reply);
  std::string upstream;
  while (upstream.size() < 11) {
    char buf[64];
    const ssize_t n = ::recv(up[1], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    upstream.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(upstream, "early bytes");
  ASSERT_EQ(::send(up[1], "answer", 6, 0), 6);
  ::shutdown(up[1], SHUT_RDWR);  // upstream ends: the client side is closed too
  // FdStream keeps the default CloseWrite, which returns false, so the end of upstream closes the
  // client entirely after "answer" has been written.
  EXPECT_EQ(ReadAll(sv[1]), "answer");
  server.join();
  ::close(sv[1]);
  ::close(up[1]);
}

TEST(Socks5Serve, SilentClientIsDroppedAfterTheHandshakeTimeLimit) {
  // Only the limit's presence is checked: a stream whose deadline is already
  // past reports a timeout at once.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Swaps a deadline it is given for the current time, so the first Read without data times out
  // immediately.
  class PastDeadline final : public Stream {
   public:
    explicit PastDeadline(int fd) : inner_(fd) {}
    base::Result<size_t> Read(std::span<char> buf) override { return inner_.Read(buf); }
    base::Status Write(std::string_view d) override { return inner_.Write(d); }
    void Close() override { inner_.Close(); }
    void SetDeadline(std::optional<TimePoint> deadline) override {
      if (deadline) {
        // At most, not equal: the clock has moved on since Serve computed the deadline.
        EXPECT_LE(*deadline - std::chrono::steady_clock::now(), kHandshakeTimeout);
        deadline = std::chrono::steady_clock::now();
      }
      inner_.SetDeadline(deadline);
    }

   private:
    FdStream inner_;
  } s(sv[0]);
  Serve(base::Context::Background(), s, Hooks{});
  // `s` is still alive, so the end seen here comes from Serve closing the client, not from the
  // destructor. A timeout in the greeting sends no reply.
  EXPECT_EQ(ReadAll(sv[1]), "");
  ::close(sv[1]);
}

}  // namespace
}  // namespace zedod::platform::socks5
