/*
 * Provides TCP connections with deadlines and cross-thread closing, and the dialer that opens
 * them. Sockets are non-blocking: Read and Write try the system call first and sleep in poll only
 * when the kernel reports that it would block. TcpDialer splits the address, resolves it and hands
 * each result to ConnectOne until one connects, with one time limit for the whole dial.
 * ConnFromSocket wraps an existing descriptor in the same class, and BufferedConn replays bytes
 * already taken from a connection before reading on.
 */
#include "sandbox/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include "platform/os/os_error.h"

namespace zedod::sandbox {

const base::Error kErrIOTimeout = base::Error::Sentinel("i/o timeout");

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `until` for poll(), rounded up; -1 without a limit.
int PollTimeout(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// A connected, non-blocking TCP socket. Close shuts the socket down so a
// Read or Write blocked on another thread returns; the descriptor itself is
// released by the destructor.
class TcpConn final : public Conn {
 public:
  TcpConn(int fd, std::string remote, bool owns_fd = true)
      : fd_(fd), remote_(std::move(remote)), owns_fd_(owns_fd) {}
  ~TcpConn() override {
    if (owns_fd_) ::close(fd_);
  }

  // Returns as soon as some bytes are there, up to the size of `buf`; 0 for a non-empty buffer
  // means the peer has finished sending. The deadline is consulted only in Wait, so data that has
  // already arrived is returned even after it has passed.
  base::Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      if (closed_.load()) return base::Fail(Closed("read"));
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(OpError("read", errno));
      if (auto waited = Wait(POLLIN, "read"); !waited) return base::Fail(waited.error());
    }
  }

  // Loops until everything is sent, as send may take only part of the data. After an error, some
  // of the bytes may already have gone out, and the caller is not told how many.
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return base::Fail(Closed("write"));
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE,
      // which would end the process by default.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(OpError("write", errno));
      if (auto waited = Wait(POLLOUT, "write"); !waited) return waited;
    }
    return base::Ok();
  }

  void Close() override {
    // The flag is set before the shutdown so that a thread woken from poll finds it and reports a
    // closed connection; otherwise its next recv would look like a normal end of stream. The
    // exchange makes repeated calls harmless.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  // Ends only the sending direction. `closed_` stays false, so Read can still collect the peer's
  // remaining data.
  bool CloseWrite() override { return !closed_.load() && ::shutdown(fd_, SHUT_WR) == 0; }

  // Takes effect at the next Wait; one already in progress keeps the deadline it loaded. The raw
  // tick count is stored, and Wait rebuilds the time point from it, so both must use the same
  // clock.
  void SetDeadline(std::optional<TimePoint> deadline) override {
    deadline_ns_.store(deadline ? deadline->time_since_epoch().count() : kNoDeadline);
  }
  int NativeHandle() const override { return fd_; }
  std::optional<std::pair<std::string, uint16_t>> LocalAddress() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
      return std::pair{std::string(buf), ntohs(in->sin_port)};
    }
    if (ss.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
      return std::pair{std::string(buf), ntohs(in6->sin6_port)};
    }
    // Other families, such as unix sockets, have no host and port to report.
    return std::nullopt;
  }

 private:
  // Reserving one value for "no deadline" lets a single atomic hold both the state and the time.
  static constexpr int64_t kNoDeadline = INT64_MAX;

  base::Error OpError(std::string_view op, int code) const {
    return base::Wrap(platform::os::SyscallError(op, code), fmt::format("{} tcp {}", op, remote_));
  }
  base::Error Closed(std::string_view op) const {
    return base::Errorf("{} tcp {}: use of closed network connection", op, remote_);
  }

  // Keeps the limit as a fixed point in time, so a retry after EINTR waits only for what is left.
  // Error and hang-up events also count as ready: the caller's next recv or send then reports the
  // actual cause.
  base::Status Wait(short events, std::string_view op) {
    const int64_t ns = deadline_ns_.load();
    std::optional<Clock::time_point> until;
    if (ns != kNoDeadline) until = Clock::time_point(Clock::duration(ns));
    while (true) {
      pollfd p{.fd = fd_, .events = events, .revents = 0};
      const int rc = ::poll(&p, 1, PollTimeout(until));
      if (rc > 0) return base::Ok();
      if (rc == 0) {
        return base::Fail(base::Wrap(kErrIOTimeout, fmt::format("{} tcp {}", op, remote_)));
      }
      if (errno != EINTR) return base::Fail(OpError("poll", errno));
    }
  }

  const int fd_;
  const std::string remote_;
  const bool owns_fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{kNoDeadline};
};

// Sends small writes at once (a relay's writes are what the peer wrote);
// a no-op on a unix socket.
void NoDelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects one address within `until` and the context.
base::Result<std::unique_ptr<Conn>> ConnectOne(const base::Context& ctx, const addrinfo& ai,
                                               const std::string& address,
                                               Clock::time_point until) {
  // Setting both flags at creation leaves no gap in which another thread could fork and exec a
  // child that inherits the descriptor.
  const int fd =
      ::socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return base::Fail(platform::os::SyscallError("socket", errno));
  // Takes ownership at once, so each return below closes the socket unless the connection is
  // handed out.
  auto owned = std::make_unique<TcpConn>(fd, address);
  NoDelay(fd);
  auto fail = [&](std::string_view op, int code) {
    return base::Fail(
        base::Wrap(platform::os::SyscallError(op, code), fmt::format("dial tcp {}", address)));
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return std::unique_ptr<Conn>(std::move(owned));
  if (errno != EINPROGRESS) return fail("connect", errno);
  while (true) {
    // The second entry wakes the poll when the context is cancelled; it is left out when the
    // context has no descriptor for that.
    pollfd fds[2] = {{.fd = fd, .events = POLLOUT, .revents = 0},
                     {.fd = ctx.CancelFd(), .events = POLLIN, .revents = 0}};
    const int rc = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, PollTimeout(until));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail("poll", errno);
    // Checked before the timeout and the result, so a cancelled dial reports the context's error
    // even if the limit has passed or the connection has just completed.
    if (ctx.Done()) return base::Fail(base::Wrap(*ctx.Err(), fmt::format("dial tcp {}", address)));
    if (rc == 0) return base::Fail(base::Wrap(kErrIOTimeout, fmt::format("dial tcp {}", address)));
    if (fds[0].revents == 0) continue;
    // Becoming writable means only that the attempt has ended. SO_ERROR tells how: 0 for
    // connected, otherwise the errno of the failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail("getsockopt", errno);
    if (err != 0) return fail("connect", err);
    return std::unique_ptr<Conn>(std::move(owned));
  }
}

class TcpDialer final : public ContextDialer {
 public:
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) override {
    if (network != "tcp") return base::Fail(base::Errorf("dial {}: unknown network", network));
    if (ctx.Done()) return base::Fail(*ctx.Err());
    auto split = SplitHostPort(address);
    if (!split) return base::Fail(base::Wrap(split.error(), fmt::format("dial tcp {}", address)));
    // At most 30 seconds, or less if the context ends sooner: a deadline 5 seconds away gives 5,
    // one 60 seconds away gives 30. It is set before the lookup, so time spent resolving counts
    // too.
    auto until = Clock::now() + std::chrono::seconds(30);
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo could list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string addr(address);
    if (const int rc = ::getaddrinfo(split->first.c_str(), split->second.c_str(), &hints, &res);
        rc != 0) {
      return base::Fail(
          base::Errorf("dial tcp {}: lookup {}: {}", addr, split->first, ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, &::freeaddrinfo);
    std::optional<base::Error> last;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      auto conn = ConnectOne(ctx, *ai, addr, until);
      if (conn) return conn;
      last = conn.error();
      // The limit is shared by all addresses, so after a timeout the remaining ones would have no
      // time left. Other failures, such as a refused connection, move on to the next address.
      if (ctx.Done() || base::Is(*last, kErrIOTimeout)) break;
    }
    return base::Fail(last ? *last : base::Errorf("dial tcp {}: no address", addr));
  }
};

}  // namespace

// Read and Write reach Wait only through EAGAIN, so a blocking descriptor would ignore deadlines.
// The flag belongs to the open file description: duplicates of the descriptor see it too, and it
// stays set after an unowned connection is destroyed.
std::unique_ptr<Conn> ConnFromSocket(int fd, std::string remote, bool owns_fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  NoDelay(fd);
  return std::make_unique<TcpConn>(fd, std::move(remote), owns_fd);
}

// The shared dialer has no members, so concurrent dials do not affect each other through it.
ContextDialer& DefaultDialer() {
  static TcpDialer dialer;
  return dialer;
}

// Never mixes the two sources in one call: with 5 bytes pending and a 3-byte buffer, successive
// reads give 3, then 2, and only then go to the inner connection. This way, buffered data is never
// held back by a blocking read.
base::Result<size_t> BufferedConn::Read(std::span<char> buf) {
  if (offset_ < pending_.size()) {
    const size_t n = std::min(buf.size(), pending_.size() - offset_);
    std::copy_n(pending_.data() + offset_, n, buf.data());
    offset_ += n;
    if (offset_ == pending_.size()) {
      pending_.clear();
      offset_ = 0;
    }
    return n;
  }
  return inner_->Read(buf);
}

// Splits at the last colon, so "[::1]:443" gives "::1" and "443", while a bare "::1:443" is
// refused because its host part still holds colons. The port is returned as text, unchecked, and
// either part may be empty.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("address {}: {}", hostport, why));
  };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = hostport.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return bad("missing ']' in address");
    // The host starts with "[" and ends with "]" here, so it has at least two characters and the
    // subtraction cannot wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return bad("unexpected '[' or ']'");
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

}  // namespace zedod::sandbox
