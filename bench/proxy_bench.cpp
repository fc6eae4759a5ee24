// The sandbox proxies on loopback: tunnel throughput through an HTTP CONNECT
// tunnel and a SOCKS5 relay (goal: at least 500 MB/s each), and the time
// each proxy adds to opening a new connection over a direct one (goal: at
// most 300 µs). Printed beside the goals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/netserve/conn_server.h"
#include "sandbox/http_proxy.h"
#include "sandbox/socks_proxy.h"
#include "smoke.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace zedod;

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void ReadExactly(int fd, size_t n) {
  char buf[256];
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
    if (r <= 0) std::abort();
    n -= static_cast<size_t>(r);
  }
}

// Opens a tunnel to 127.0.0.1:target on `fd`, a fresh connection to a proxy.
void HttpConnect(int fd, int target) {
  const std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  SendAll(fd, req.data(), req.size());
  ReadExactly(fd, 39);  // "HTTP/1.1 200 Connection Established\r\n\r\n"
}
void SocksConnect(int fd, int target) {
  const unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                               static_cast<unsigned char>(target >> 8),
                               static_cast<unsigned char>(target & 0xff)};
  SendAll(fd, reinterpret_cast<const char*>(req), sizeof req);
  ReadExactly(fd, 2 + 10);
}

// MB/s of `total` bytes sent through a tunnel to the sink, which answers one
// byte once it has read them all.
double Throughput(int proxy_port, int sink_port, void (*open)(int, int), size_t total) {
  const int fd = Dial(proxy_port);
  open(fd, sink_port);
  std::vector<char> chunk(1 << 20, 'x');
  uint64_t len = total;
  const auto start = Clock::now();
  SendAll(fd, reinterpret_cast<const char*>(&len), sizeof len);
  for (size_t sent = 0; sent < total;) {
    const size_t n = std::min(chunk.size(), total - sent);
    SendAll(fd, chunk.data(), n);
    sent += n;
  }
  ReadExactly(fd, 1);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return static_cast<double>(total) / 1e6 / secs;
}

// Median microseconds from connect to the greeter's first byte.
double OpenMedian(int rounds, const std::function<void()>& once) {
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

}  // namespace

int main() {
  const size_t total = bench::SmokeOr<size_t>(size_t{2} << 30, size_t{1} << 20);
  const int rounds = bench::SmokeOr(400, 5);

  // Reads a length, then that many bytes, then answers one byte.
  platform::netserve::ConnServer sink([](const base::Context&, int fd) {
    uint64_t want = 0;
    if (::recv(fd, &want, sizeof want, MSG_WAITALL) != sizeof want) return;
    std::vector<char> buf(1 << 20);
    while (want > 0) {
      const ssize_t r = ::recv(fd, buf.data(), std::min<uint64_t>(want, buf.size()), 0);
      if (r <= 0) return;
      want -= static_cast<uint64_t>(r);
    }
    (void)::send(fd, "k", 1, MSG_NOSIGNAL);
  });
  // Writes one byte to every new connection.
  platform::netserve::ConnServer greeter([](const base::Context&, int fd) {
    (void)::send(fd, "g", 1, MSG_NOSIGNAL);
    char c;
    (void)::recv(fd, &c, 1, 0);
  });
  const int sink_port = sink.ListenTCP("127.0.0.1", 0).value();
  const int greeter_port = greeter.ListenTCP("127.0.0.1", 0).value();

  auto filter = std::make_shared<sandbox::DomainFilter>(std::vector<std::string>{"127.0.0.1"},
                                                        std::vector<std::string>{}, nullptr);
  auto http = sandbox::HTTPProxy::Start(filter).value();
  auto socks = sandbox::SOCKSProxy::Start(filter).value();

  const double connect_mbs = Throughput(http->Port(), sink_port, HttpConnect, total);
  const double socks_mbs = Throughput(socks->Port(), sink_port, SocksConnect, total);

  const double direct = OpenMedian(rounds, [&] {
    const int fd = Dial(greeter_port);
    ReadExactly(fd, 1);
    ::close(fd);
  });
  const double via_http = OpenMedian(rounds, [&] {
    const int fd = Dial(http->Port());
    HttpConnect(fd, greeter_port);
    ReadExactly(fd, 1);
    ::close(fd);
  });
  const double via_socks = OpenMedian(rounds, [&] {
    const int fd = Dial(socks->Port());
    SocksConnect(fd, greeter_port);
    ReadExactly(fd, 1);
    ::close(fd);
  });

  std::printf("sandbox proxies on loopback (%zu MiB per tunnel, %d connections each)\n",
              total >> 20, rounds);
  std::printf("CONNECT tunnel throughput: %8.0f MB/s   goal >= 500 MB/s\n", connect_mbs);
  std::printf("SOCKS5 relay throughput:   %8.0f MB/s   goal >= 500 MB/s\n", socks_mbs);
  std::printf("new connection, direct:      %6.1f us (median)\n", direct);
  std::printf("added by the HTTP proxy:     %6.1f us   goal <= 300 us\n", via_http - direct);
  std::printf("added by the SOCKS5 proxy:   %6.1f us   goal <= 300 us\n", via_socks - direct);
  return 0;
}
