// Inside the HTTP proxy: the state its connection threads share with Close.
// Only http_proxy.cpp (the lifecycle) and http_proxy_serve.cpp (the
// connections) include this.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "platform/netserve/conn_server.h"
#include "sandbox/conn.h"
#include "sandbox/http_proxy.h"

namespace zedod::sandbox {

struct HTTPProxy::Impl {
  enum class ConnState { kIdle, kActive, kTunnel };

  std::shared_ptr<const DomainFilter> filter;
  ProxyOptions options;
  int port = 0;

  // Marks `conn` idle (waiting for a request head); false once the proxy
  // is closing, when the connection should end instead.
  bool EnterIdle(Conn* conn);
  void SetState(Conn* conn, ConnState state);
  void Forget(Conn* conn);

  // Serves one client connection (http_proxy_serve.cpp).
  void ServeConn(const base::Context& ctx, int fd);

  std::mutex mu;  // guards conns, closing
  std::condition_variable changed;
  std::map<Conn*, ConnState> conns;
  bool closing = false;

  // Last: shut down (its threads joined) before the members they use go.
  std::unique_ptr<platform::netserve::ConnServer> server;
};

}  // namespace zedod::sandbox
