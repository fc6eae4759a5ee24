// Test helpers for the sandbox proxies: a loopback origin server (plain or
// TLS) that records what reaches it, an echo server, a dialer that sends
// every name to one loopback port, a raw client, and curl and nc runs.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netserve/conn_server.h"
#include "platform/os/pipe_write.h"
#include "sandbox/conn.h"
#include "sandbox/test_support.h"

namespace zedod::sandbox::testing {

// Makes every blocking read of `fd` give up after 30 s, a safety net for a
// test that would otherwise hang.
inline void ReadLimit(int fd) {
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A self-signed certificate for localhost and 127.0.0.1 in a scratch folder.
struct TestCert {
  ScratchDir dir;
  std::string cert = dir / "cert.pem";
  std::string key = dir / "key.pem";
  TestCert() {
    auto made = RunShell(dir.path(),
                         "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
                         "-addext subjectAltName=DNS:localhost,DNS:origin.test,IP:127.0.0.1");
    EXPECT_EQ(made.status, 0) << made.output;
  }
};

// An HTTP origin: reads one request (head and a Content-Length or chunked
// body), records it, writes `answer` and closes.
class LoopbackOrigin {
 public:
  struct Request {
    std::string head;
    std::string body;
  };
  explicit LoopbackOrigin(std::string answer, const TestCert* tls = nullptr)
      : answer_(std::move(answer)),
        server_([this](const base::Context&, int fd) { Serve(fd); }) {
    if (tls != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, tls->cert.c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, tls->key.c_str(), SSL_FILETYPE_PEM), 1);
    }
    port_ = server_.ListenTCP("127.0.0.1", 0).value_or(0);
  }
  ~LoopbackOrigin() {
    server_.Shutdown();
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(int fd) {
    // The proxy may hang up first; the TLS library's writes then fail quietly.
    const platform::os::SigpipeBlock no_sigpipe;
    ReadLimit(fd);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto read = [&](char* buf, size_t n) -> ssize_t {
      if (ssl == nullptr) return ::recv(fd, buf, n, 0);
      const int got = SSL_read(ssl, buf, static_cast<int>(n));
      return got > 0 ? got : 0;
    };
    std::string data;
    char buf[4096];
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    Request req;
    if (head_end != std::string::npos) {
      req.head = data.substr(0, head_end + 4);
      req.body = data.substr(head_end + 4);
      std::string lower = req.head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      size_t want = 0;
      bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
      if (const size_t cl = lower.find("content-length: "); cl != std::string::npos) {
        want = std::stoul(lower.substr(cl + 16));
      }
      while ((chunked ? req.body.find("0\r\n\r\n") == std::string::npos : req.body.size() < want)) {
        const ssize_t n = read(buf, sizeof buf);
        if (n <= 0) break;
        req.body.append(buf, static_cast<size_t>(n));
      }
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (ssl == nullptr) {
      (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    } else {
      SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  const std::string answer_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex mu_;  // guards requests_
  std::vector<Request> requests_;
  platform::netserve::ConnServer server_;
  int port_ = 0;
};

// Echoes what it reads; a read ending in "quit" is echoed without it,
// followed by "bye", and the server closes.
class EchoServer {
 public:
  EchoServer()
      : server_([](const base::Context&, int fd) {
          ReadLimit(fd);
          char buf[65536];
          ssize_t n;
          while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            const std::string_view got(buf, static_cast<size_t>(n));
            if (got.ends_with("quit")) {
              const std::string out = std::string(got.substr(0, got.size() - 4)) + "bye";
              (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
              return;
            }
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
          }
        }) {
    port_ = server_.ListenTCP("127.0.0.1", 0).value_or(0);
  }
  int port() const { return port_; }

 private:
  platform::netserve::ConnServer server_;
  int port_ = 0;
};

// Sends every destination to 127.0.0.1:port, recording the addresses asked for.
class LoopbackDialer final : public ContextDialer {
 public:
  explicit LoopbackDialer(int port) : port_(port) {}
  base::Result<std::unique_ptr<Conn>> DialContext(const base::Context& ctx, std::string_view network,
                                                  std::string_view address) override {
    {
      std::lock_guard lock(mu_);
      asked_.emplace_back(address);
    }
    return DefaultDialer().DialContext(ctx, network, "127.0.0.1:" + std::to_string(port_));
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  const int port_;
  std::mutex mu_;  // guards asked_
  std::vector<std::string> asked_;
};

// A connected TCP client of 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ReadLimit(fd_);
  }
  // A client of the unix stream socket at `path`.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ReadLimit(fd_);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Exactly n bytes (fewer if the stream ends first).
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // Everything until the peer closes (or the 30 s safety net).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    ssize_t got;
    while ((got = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(got));
    return out;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// curl with no proxy from the environment and a time limit; stdout and
// stderr together.
inline ShellResult Curl(const std::string& args) {
  return RunShell("/", "env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u "
                       "ALL_PROXY -u all_proxy -u NO_PROXY -u no_proxy curl -sS --max-time 30 " +
                           args);
}

}  // namespace zedod::sandbox::testing
