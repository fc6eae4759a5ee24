// A connection server: listening sockets (TCP and unix stream) whose accepted
// connections are each handed to a handler on a thread of their own.
//
// Used by the sandbox's HTTP and SOCKS5 proxies. One internal thread accepts
// on every listener; each connection thread runs the handler once and ends.
// Nothing is detached: finished threads are joined as new connections come
// in, and Shutdown joins the rest after ending them.
//
// THREAD-SAFETY: every method may be called from any thread. The handler
// runs on the connection's thread; it must not close the descriptor it is
// given (the server closes it after the handler returns, so that Shutdown can
// never reach a descriptor number already reused).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zedod::platform::netserve {

// Serves one accepted connection. `ctx` ends at Shutdown; `fd` is the
// connected socket (blocking mode, close-on-exec).
using Handler = std::function<void(const base::Context& ctx, int fd)>;

class ConnServer {
 public:
  explicit ConnServer(Handler handler);
  // Shutdown.
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // Listens for TCP on `host` (an address literal) and `port` (0: one the
  // system chooses); the port listened on. The address may be reused at
  // once after an earlier listener on it closed.
  base::Result<int> ListenTCP(std::string_view host, int port);
  // Listens on a new unix stream socket at `path` (mode 0600). An existing
  // file at `path` is an error.
  base::Status ListenUnix(const std::string& path);

  // Stops accepting on the unix socket at `path` and removes its file;
  // connections already accepted on it run on. An unknown path is no error.
  void CloseUnix(const std::string& path);

  // Stops accepting on every listener (a unix socket's file is removed).
  // Connections already accepted run on. Safe to call twice.
  void CloseListeners();
  // CloseListeners, then ends every connection (its context is cancelled
  // and its socket shut down) and joins every thread.
  void Shutdown();

  // Connections whose handler has not returned.
  size_t ActiveConnections() const;
  // Listeners held, open or closed with an accept still to wind up (tests).
  size_t HeldListeners() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zedod::platform::netserve
