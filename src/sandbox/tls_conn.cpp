// TLS over a TCP connection of the built-in dialer. The socket stays
// non-blocking: each OpenSSL call runs under the lock and never waits, and
// the waits for the socket happen outside it, so one thread can read while
// another writes (a tunnel carries both directions at once).
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>

#include "platform/os/os_error.h"
#include "platform/os/pipe_write.h"
#include "platform/tls/tls.h"
#include "sandbox/conn.h"

namespace zedod::sandbox {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Empties the calling thread's OpenSSL error queue, oldest entry first, joined with "; ". The
// result is empty when nothing was queued, which the write and handshake paths turn into
// "connection closed".
std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Waits for `events` on `fd` (and for the end of `ctx` when given) until
// `until`. Fails with kErrIOTimeout past it, with the context's error when it
// ended.
base::Status WaitSocket(int fd, short events, std::optional<SteadyClock::time_point> until,
                        const base::Context* ctx, std::string_view op) {
  // The timeout is worked out anew each round, so a wait broken by a signal goes on with the time
  // left instead of starting over.
  while (true) {
    // Without a context the second descriptor is -1 and the count passed to poll drops to 1.
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = ctx ? ctx->CancelFd() : -1, .events = POLLIN, .revents = 0}};
    int timeout = -1;
    if (until) {
      // Rounded up so the wait cannot end before the deadline: 0.4 ms left becomes 1, where
      // rounding down would give 0 and an early timeout. A deadline already past gives 0, which
      // still polls once, so a socket that is ready then counts as ready.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
      timeout = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
    }
    const int rc = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    // Looked at before the poll result, so an ended context wins over both a timeout and a ready
    // socket.
    if (ctx && ctx->Done()) return base::Fail(*ctx->Err());
    if (rc == 0) return base::Fail(base::Wrap(kErrIOTimeout, fmt::format("tls: {}", op)));
    if (rc < 0) return base::Fail(base::Errorf("tls: {}: poll failed", op));
    // Error and hangup bits count as ready too; the OpenSSL call the caller then repeats finds out
    // what happened.
    if (fds[0].revents != 0) return base::Ok();
  }
}

// Read and Write share one pattern: try the OpenSSL call under mu_, release the lock, wait for the
// direction OpenSSL asked for, then try again.
class TlsConn final : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> inner, std::unique_ptr<SSL_CTX, SslCtxFree> ctx,
          std::unique_ptr<SSL, SslFree> ssl)
      : inner_(std::move(inner)),
        fd_(inner_->NativeHandle()),
        ctx_(std::move(ctx)),
        ssl_(std::move(ssl)) {}

  base::Result<size_t> Read(std::span<char> buf) override {
    while (true) {
      if (closed_.load()) return base::Fail(base::Error("tls: use of closed connection"));
      size_t n = 0;
      int code;
      {
        std::lock_guard lock(mu_);
        // SSL_get_error also looks at this thread's error queue, so an entry left by an earlier
        // call would make a plain "try again" look like a failure.
        ERR_clear_error();
        const platform::os::SigpipeBlock no_sigpipe;  // reading may answer the peer
        // Zeroed so that a nonzero value after the call comes from the call; this is what tells a
        // reset from a plain end of the stream below.
        errno = 0;
        if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) return n;
        const int sys_errno = errno;
        code = SSL_get_error(ssl_.get(), 0);
        if (code == SSL_ERROR_SSL) {
          return base::Fail(base::Errorf("tls: read: {}", OpenSslErrors()));
        }
        // A socket failure (a reset) is an error; a plain end of the stream
        // without the peer's closing message counts as its end.
        if (code == SSL_ERROR_SYSCALL && sys_errno != 0 && sys_errno != EAGAIN) {
          return base::Fail(base::Errorf("tls: read: {}", platform::os::ErrnoText(sys_errno)));
        }
      }
      if (code == SSL_ERROR_ZERO_RETURN || code == SSL_ERROR_SYSCALL) return size_t{0};
      // A read can need the socket writable, for instance to send a protocol answer, so the event
      // follows OpenSSL's code and not the method's direction.
      const short events = code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
      if (auto st = WaitSocket(fd_, events, Deadline(), nullptr, "read"); !st) {
        return base::Fail(st.error());
      }
    }
  }

  // Sends all of data or fails, possibly after part of it went out. With partial writes on, each
  // success may cover one record: 40000 bytes can go as 16384, 16384 and 7232. After a wait the
  // same pointer and length are passed again, as OpenSSL requires of a retried write, so one
  // writer at a time is expected.
  base::Status Write(std::string_view data) override {
    while (!data.empty()) {
      if (closed_.load()) return base::Fail(base::Error("tls: use of closed connection"));
      size_t n = 0;
      int code;
      {
        std::lock_guard lock(mu_);
        ERR_clear_error();
        const platform::os::SigpipeBlock no_sigpipe;  // a gone peer is an error, not a signal
        if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) {
          data.remove_prefix(n);
          continue;
        }
        code = SSL_get_error(ssl_.get(), 0);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
          std::string detail = OpenSslErrors();
          return base::Fail(
              base::Errorf("tls: write: {}", detail.empty() ? "connection closed" : detail));
        }
      }
      const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (auto st = WaitSocket(fd_, events, Deadline(), nullptr, "write"); !st) return st;
    }
    return base::Ok();
  }

  // Shuts the socket down, which also wakes a Read or Write waiting on it.
  void Close() override {
    // Set before the socket is shut down, so a thread woken by that sees the flag on its next
    // round. mu_ is not taken.
    closed_.store(true);
    inner_->Close();
  }
  void SetDeadline(std::optional<TimePoint> deadline) override {
    // INT64_MAX stands for no deadline; Deadline() turns it back into nullopt.
    deadline_ns_.store(deadline ? deadline->time_since_epoch().count() : INT64_MAX);
  }
  std::optional<std::pair<std::string, uint16_t>> LocalAddress() const override {
    return inner_->LocalAddress();
  }

 private:
  std::optional<SteadyClock::time_point> Deadline() const {
    const int64_t ns = deadline_ns_.load();
    if (ns == INT64_MAX) return std::nullopt;
    return SteadyClock::time_point(SteadyClock::duration(ns));
  }

  // Declared before fd_, which is initialised from it, and before ssl_, so the socket's owner is
  // destroyed after the SSL object using it.
  std::unique_ptr<Conn> inner_;
  const int fd_;
  std::mutex mu_;  // one OpenSSL call at a time on ssl_
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{INT64_MAX};
};

}  // namespace

// Takes over raw, closing it on each failure, and returns only once the handshake is done or has
// failed. The context's deadline and cancellation bound the handshake's waits; later reads and
// writes use SetDeadline instead.
base::Result<std::unique_ptr<Conn>> TlsClient(const base::Context& ctx, std::unique_ptr<Conn> raw,
                                              std::string_view server_name,
                                              std::string_view ca_file) {
  auto fail = [&](base::Error err) {
    raw->Close();
    return base::Fail(std::move(err));
  };
  const int fd = raw->NativeHandle();
  if (fd < 0) return fail(base::Error("tls: the connection has no socket"));
  if (auto st = platform::tls::Open(); !st) return fail(st.error());
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ssl_ctx(SSL_CTX_new(TLS_client_method()));
  if (!ssl_ctx) return fail(base::Errorf("tls: {}", OpenSslErrors()));
  SSL_CTX_set_min_proto_version(ssl_ctx.get(), TLS1_2_VERSION);
  // With no callback, a certificate that fails the check ends the handshake, and the reason is
  // read back after SSL_connect fails.
  SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ssl_ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
  // A given ca_file replaces the default roots rather than adding to them.
  const int roots = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ssl_ctx.get())
                                    : SSL_CTX_load_verify_locations(
                                          ssl_ctx.get(), std::string(ca_file).c_str(), nullptr);
  if (roots != 1) return fail(base::Errorf("tls: load trusted roots: {}", OpenSslErrors()));

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ssl_ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return fail(base::Errorf("tls: {}", OpenSslErrors()));
  const std::string name(server_name);
  // A name is sent for SNI and checked as a name; an address only checked.
  unsigned char addr_buf[16];
  const bool is_ip = inet_pton(AF_INET, name.c_str(), addr_buf) == 1 ||
                     inet_pton(AF_INET6, name.c_str(), addr_buf) == 1;
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }

  // No lock is needed here, as no other thread has the SSL object yet.
  while (true) {
    ERR_clear_error();
    // The lambda keeps the SIGPIPE block to the call itself, so it is not in force during the
    // wait.
    const int rc = [&] {
      const platform::os::SigpipeBlock no_sigpipe;
      return SSL_connect(ssl.get());
    }();
    if (rc == 1) break;
    const int code = SSL_get_error(ssl.get(), rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const short events = code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (auto st = WaitSocket(fd, events, ctx.Deadline(), &ctx, "handshake"); !st) {
        return fail(st.error());
      }
      continue;
    }
    // Asked first because it names the certificate problem, such as an expired one, more exactly
    // than the queued handshake error.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      return fail(base::Errorf("tls: failed to verify certificate: {}",
                               X509_verify_cert_error_string(verify)));
    }
    std::string detail = OpenSslErrors();
    return fail(base::Errorf("tls: handshake: {}", detail.empty() ? "connection closed" : detail));
  }
  return std::unique_ptr<Conn>(
      std::make_unique<TlsConn>(std::move(raw), std::move(ssl_ctx), std::move(ssl)));
}

}  // namespace zedod::sandbox
