// The exec helper's loopback relays: 127.0.0.1 ports inside the sandbox's
// network, each connection carried to a proxy's unix socket. Included by
// main.cpp only.
#pragma once

#include "sandbox/exechelper/sys.h"

namespace zedod::sandbox::exechelper {

// Copies both ways between `a` and `b` until both directions have ended.
void Pump(int a, int b) {
  bool a_open = true, b_open = true;
  char buf[16384];
  while (a_open || b_open) {
    pollfd p[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                   {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    const long ready = Sys(__NR_ppoll, L(p), 2, 0, 0, 8);
    if (ready == -EINTR) continue;
    if (ready < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const int from = i == 0 ? a : b;
      const int to = i == 0 ? b : a;
      const long n = Sys(__NR_read, from, L(buf), sizeof buf);
      if (n == -EINTR) continue;
      if (n <= 0) {
        (i == 0 ? a_open : b_open) = false;
        Sys(__NR_shutdown, to, kShutWr);
        continue;
      }
      for (long off = 0; off < n;) {
        const long w = Sys(__NR_write, to, L(buf + off), n - off);
        if (w == -EINTR) continue;
        if (w < 0) return;
        off += w;
      }
    }
  }
}

int ConnectUnix(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = kAfUnix;
  const size_t len = Len(path);
  if (len >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path, len);
  const int fd = static_cast<int>(Sys(__NR_socket, kAfUnix, kSockStream | O_CLOEXEC, 0));
  if (fd < 0) return -1;
  if (Sys(__NR_connect, fd, L(&addr), sizeof addr) != 0) {
    Close(fd);
    return -1;
  }
  return fd;
}

// A child of the calling process (fork).
long Fork() { return Sys(__NR_clone, SIGCHLD, 0, 0, 0, 0); }

constexpr int kMaxRelays = 16;

// The relay process: accepts on every listener and serves each connection
// in a child of its own. Never returns.
[[noreturn]] void RunRelay(const int* listeners, const char* const* sockets, int count) {
  // Children are reaped by the system.
  struct {
    unsigned long handler, flags, restorer, mask;
  } ignore{reinterpret_cast<unsigned long>(SIG_IGN), 0, 0, 0};
  Sys(__NR_rt_sigaction, SIGCHLD, L(&ignore), 0, sizeof ignore.mask);
  pollfd fds[kMaxRelays];
  for (int i = 0; i < count; ++i) fds[i] = {listeners[i], POLLIN, 0};
  for (;;) {
    const long ready = Sys(__NR_ppoll, L(fds), count, 0, 0, 8);
    if (ready == -EINTR) continue;
    if (ready < 0) Exit(1);
    for (int i = 0; i < count; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int client = static_cast<int>(Sys(__NR_accept4, fds[i].fd, 0, 0, O_CLOEXEC));
      if (client < 0) continue;
      if (Fork() == 0) {
        for (int k = 0; k < count; ++k) Close(listeners[k]);
        const int up = ConnectUnix(sockets[i]);
        if (up >= 0) Pump(client, up);
        Exit(0);
      }
      Close(client);
    }
  }
}

int ListenLoopback(int port) {
  const int fd = static_cast<int>(Sys(__NR_socket, kAfInet, kSockStream | O_CLOEXEC, 0));
  if (fd < 0) return fd;
  const int one = 1;
  Sys(__NR_setsockopt, fd, kSolSocket, kSoReuseAddr, L(&one), sizeof one);
  sockaddr_in addr{};
  addr.sin_family = kAfInet;
  addr.sin_port = static_cast<unsigned short>(((port & 0xff) << 8) | ((port >> 8) & 0xff));
  addr.sin_addr.s_addr = 0x0100007f;  // 127.0.0.1, in network order
  long rc = Sys(__NR_bind, fd, L(&addr), sizeof addr);
  if (rc == 0) rc = Sys(__NR_listen, fd, 128);
  if (rc != 0) {
    Close(fd);
    return static_cast<int>(rc);
  }
  return fd;
}

// "<port>=<unix socket path>".
bool ParseRelay(const char* spec, int& port, const char*& socket) {
  const char* eq = spec;
  while (*eq != '\0' && *eq != '=') ++eq;
  if (*eq != '=' || !ParseNumber<int>(spec, static_cast<size_t>(eq - spec), 65535, port) ||
      port < 1) {
    return false;
  }
  socket = eq + 1;
  return true;
}

}  // namespace zedod::sandbox::exechelper
