// A TCP listener on loopback for end-to-end tests that prove a connection
// was never made: it counts the connections made to it, accepting and closing
// each so that a client never waits on it. Header-only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace zedod::e2e {

class LoopbackSink {
 public:
  LoopbackSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++connections_;
          ::close(c);
        }
      }
    });
  }
  ~LoopbackSink() {
    thread_ = {};
    ::close(fd_);
  }
  int port() const { return port_; }
  // Connections so far, counting one still waiting in the backlog.
  int Connections() const {
    pollfd p{fd_, POLLIN, 0};
    return connections_ + (::poll(&p, 1, 0) > 0 ? 1 : 0);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

}  // namespace zedod::e2e
