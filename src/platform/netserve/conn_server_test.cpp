#include "platform/netserve/conn_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>

namespace zedod::platform::netserve {
namespace {

int DialTCP(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int DialUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Echoes one line back, prefixed.
void EchoLine(const base::Context&, int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  const std::string out = "echo:" + line;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

TEST(ConnServer, ServesTcpAndUnixListenersEachConnectionOnItsOwnThread) {
  std::string dir = (std::filesystem::temp_directory_path() / "netserve-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string sock = dir + "/proxy.sock";
  {
    ConnServer server(EchoLine);
    auto port = server.ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().What();
    ASSERT_TRUE(server.ListenUnix(sock).has_value());
    EXPECT_EQ(std::filesystem::status(sock).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A second listener on the same path is refused.
    EXPECT_FALSE(server.ListenUnix(sock).has_value());

    // Both held open at once: one slow client does not hold up the other.
    const int a = DialTCP(*port);
    const int b = DialUnix(sock);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_EQ(::send(b, "unix\n", 5, 0), 5);
    EXPECT_EQ(ReadAll(b), "echo:unix");
    ASSERT_EQ(::send(a, "tcp\n", 4, 0), 4);
    EXPECT_EQ(ReadAll(a), "echo:tcp");
    ::close(a);
    ::close(b);

    server.CloseListeners();
    EXPECT_LT(DialTCP(*port), 0);
    EXPECT_FALSE(std::filesystem::exists(sock));
  }
  std::filesystem::remove_all(dir);
}

TEST(ConnServer, CloseListenersKeepsConnectionsAndShutdownEndsThem) {
  std::latch entered(1);
  std::atomic<bool> saw_cancel{false};
  ConnServer server([&](const base::Context& ctx, int fd) {
    entered.count_down();
    char c;
    while (::recv(fd, &c, 1, 0) == 1) (void)::send(fd, &c, 1, MSG_NOSIGNAL);
    saw_cancel = ctx.Done();
  });
  auto port = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  const int fd = DialTCP(*port);
  ASSERT_GE(fd, 0);
  entered.wait();
  server.CloseListeners();
  EXPECT_LT(DialTCP(*port), 0);
  // The open connection still works.
  ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  char c = 0;
  ASSERT_EQ(::recv(fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(server.ActiveConnections(), 1u);
  server.Shutdown();  // returns only once the handler has
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(server.ActiveConnections(), 0u);
  EXPECT_EQ(ReadAll(fd), "");
  ::close(fd);
}

// One unix listener closes alone; its accepted connection and the other
// listeners go on.
// Connections that arrive as the listeners close: an accept may complete
// just before the close, and its queued handler must find its acceptor.
TEST(ConnServer, ConnectionsRacingTheCloseOfTheirListener) {
  for (int round = 0; round < 100; ++round) {
    ConnServer server([](const base::Context&, int) {});
    auto port = server.ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value());
    std::vector<int> fds;
    for (int i = 0; i < 4; ++i) fds.push_back(DialTCP(*port));
    server.CloseListeners();
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST(ConnServer, CloseUnixClosesOneListener) {
  std::string dir = (std::filesystem::temp_directory_path() / "netserve-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string one = dir + "/one.sock", two = dir + "/two.sock";
  {
    std::latch accepted(1);
    std::atomic<int> connections{0};
    ConnServer server([&](const base::Context& ctx, int fd) {
      if (connections++ == 0) accepted.count_down();
      EchoLine(ctx, fd);
    });
    ASSERT_TRUE(server.ListenUnix(one).has_value());
    ASSERT_TRUE(server.ListenUnix(two).has_value());
    const int early = DialUnix(one);
    ASSERT_GE(early, 0);
    accepted.wait();  // closing a listener drops connections it has not accepted
    server.CloseUnix(one);
    server.CloseUnix(dir + "/unknown.sock");
    EXPECT_FALSE(std::filesystem::exists(one));
    EXPECT_LT(DialUnix(one), 0);
    ASSERT_EQ(::send(early, "a\n", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(ReadAll(early), "echo:a");
    ::close(early);
    const int b = DialUnix(two);
    ASSERT_GE(b, 0);
    ASSERT_EQ(::send(b, "b\n", 2, MSG_NOSIGNAL), 2);
    EXPECT_EQ(ReadAll(b), "echo:b");
    ::close(b);
    // The path may be listened on again.
    EXPECT_TRUE(server.ListenUnix(one).has_value());
  }
  std::filesystem::remove_all(dir);
}

// A server that serves one unix socket per command for a whole session lets
// each closed listener go once its accept has wound up.
TEST(ConnServer, ClosedListenersAreLetGo) {
  std::string dir = (std::filesystem::temp_directory_path() / "netserve-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  {
    ConnServer server([](const base::Context& ctx, int fd) { EchoLine(ctx, fd); });
    ASSERT_TRUE(server.ListenTCP("127.0.0.1", 0).has_value());
    for (int i = 0; i < 200; ++i) {
      const std::string path = dir + "/s" + std::to_string(i) + ".sock";
      ASSERT_TRUE(server.ListenUnix(path).has_value());
      if (i % 50 == 0) {  // one with a connection accepted just before its close
        const int fd = DialUnix(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
      }
      server.CloseUnix(path);
    }
    bool settled = false;
    for (int i = 0; i < 500 && !settled; ++i) {
      settled = server.HeldListeners() == 1;  // the TCP listener
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(server.HeldListeners(), 1u);
    server.CloseListeners();
  }
  std::filesystem::remove_all(dir);
}

TEST(ConnServer, ListenErrors) {
  ConnServer server([](const base::Context&, int) {});
  EXPECT_FALSE(server.ListenTCP("not-an-address", 0).has_value());
  EXPECT_FALSE(server.ListenTCP("127.0.0.1", 70000).has_value());
  EXPECT_FALSE(server.ListenUnix("/nonexistent-folder/x.sock").has_value());
  auto port = server.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  EXPECT_FALSE(server.ListenTCP("127.0.0.1", *port).has_value());
}

}  // namespace
}  // namespace zedod::platform::netserve
