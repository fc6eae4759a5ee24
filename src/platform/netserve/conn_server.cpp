#include "platform/netserve/conn_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "platform/os/spawn.h"

namespace zedod::platform::netserve {

namespace asio = boost::asio;

namespace detail {

struct TcpListener {
  asio::ip::tcp::acceptor acceptor;
};
struct UnixListener {
  asio::local::stream_protocol::acceptor acceptor;
  std::string path;
  uint64_t id = 0;  // its entry in ConnServer::Impl::unix_paths
};

// One accepted connection and the thread serving it.
struct Connection {
  int fd = -1;  // -1 once the handler returned and the socket was closed
  bool done = false;
  std::jthread thread;
};

}  // namespace detail

using detail::Connection;
using detail::TcpListener;
using detail::UnixListener;

struct ConnServer::Impl {
  explicit Impl(Handler h) : handler(std::move(h)), root(base::WithCancel(base::Context::Background())) {
    io_thread = std::jthread([this] { io.run(); });
  }

  // Runs `fn` on the accept thread and waits for it; directly once that
  // thread has stopped.
  template <class Fn>
  auto OnIo(Fn fn) -> decltype(fn()) {
    std::lock_guard lock(io_mu);
    if (io_stopped) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  template <class Acceptor>
  void Accept(Acceptor& acceptor) {
    acceptor.async_accept([this, &acceptor](const boost::system::error_code& ec, auto socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
        LetGo(acceptor);  // its last handler has run
        return;
      }
      if (!ec) {
        boost::system::error_code ignored;
        os::SetCloseOnExec(socket.native_handle());
        socket.non_blocking(false, ignored);
        Start(socket.release(ignored));
      }
      Accept(acceptor);
    });
  }

  // Starts the thread of a newly accepted connection, joining finished ones.
  void Start(int fd) {
    std::list<Connection> finished;
    std::lock_guard lock(conns_mu);
    for (auto it = conns.begin(); it != conns.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), conns, it);
      it = next;
    }
    if (stopping) {
      ::close(fd);
    } else {
      auto& conn = conns.emplace_back();
      conn.fd = fd;
      conn.thread = std::jthread([this, &conn, fd] {
        handler(ctx, fd);
        std::lock_guard l(conns_mu);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        conn.fd = -1;
        conn.done = true;
      });
    }
    // `finished` joins its threads here, after the lock is released: the
    // lock guard was declared after it, so it is destroyed first.
  }

  void CloseAll() {
    OnIo([this] {
      for (auto& l : listeners) {
        std::visit(
            [this](auto& listener) {
              boost::system::error_code ignored;
              listener.acceptor.close(ignored);
              if constexpr (std::is_same_v<std::decay_t<decltype(listener)>, UnixListener>) {
                ForgetUnix(listener.path, listener.id);
              }
            },
            l);
      }
      closed.splice(closed.end(), listeners);
    });
  }

  // Removes the socket file of the listener `id` at `path` unless it is
  // gone already (CloseUnix removed it).
  void ForgetUnix(const std::string& path, uint64_t id) {
    std::lock_guard lock(unix_mu);
    auto it = unix_paths.find(path);
    if (it == unix_paths.end() || it->second != id) return;
    unix_paths.erase(it);
    ::unlink(path.c_str());
  }

  // On the accept thread: drops the closed listener whose acceptor is
  // `acceptor`, once no handler of it is left to run.
  template <class Acceptor>
  void LetGo(const Acceptor& acceptor) {
    closed.remove_if([&](const auto& l) {
      return std::visit(
          [&](const auto& c) { return static_cast<const void*>(&c.acceptor) == &acceptor; }, l);
    });
  }

  // On the accept thread: closes the unix listener `id`, whose file is
  // removed already.
  void CloseUnixListener(uint64_t id) {
    for (auto it = listeners.begin(); it != listeners.end(); ++it) {
      auto* l = std::get_if<UnixListener>(&*it);
      if (l == nullptr || l->id != id) continue;
      boost::system::error_code ignored;
      l->acceptor.close(ignored);
      closed.splice(closed.end(), listeners, it);
      return;
    }
  }

  Handler handler;
  std::pair<base::Context, base::CancelFunc> root;  // every connection's context; ended at Shutdown
  const base::Context& ctx = root.first;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::list<std::variant<TcpListener, UnixListener>> listeners;  // accept thread only
  // Closed listeners stay until their last accept handler has run: an
  // accept that completed just before the close still has its handler
  // queued, and that handler asks the acceptor whether it is open, then lets
  // the listener go.
  std::list<std::variant<TcpListener, UnixListener>> closed;  // accept thread only
  std::mutex io_mu;  // guards io_stopped; held while a listener is made
  bool io_stopped = false;
  // The files of the unix listeners not closed yet, each with its
  // listener's id: a listener is made and its file removed on the caller's
  // thread, without waiting for the accept thread.
  std::mutex unix_mu;  // guards unix_paths, next_unix_id
  std::map<std::string, uint64_t> unix_paths;
  uint64_t next_unix_id = 0;

  mutable std::mutex conns_mu;  // guards conns (and each Connection's fd and done), stopping
  std::list<Connection> conns;
  bool stopping = false;

  std::jthread io_thread;  // last: stops before the members it uses go
};

ConnServer::ConnServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

ConnServer::~ConnServer() { Shutdown(); }

base::Result<int> ConnServer::ListenTCP(std::string_view host, int port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return base::Fail(base::Errorf("listen tcp {}: invalid address", host));
  if (port < 0 || port > 65535) return base::Fail(base::Errorf("listen tcp: invalid port {}", port));
  return impl_->OnIo([&]() -> base::Result<int> {
    auto fail = [&](std::string_view op) {
      return base::Fail(base::Errorf("listen tcp {}:{}: {}: {}", host, port, op, ec.message()));
    };
    asio::ip::tcp::acceptor acceptor(impl_->io);
    const asio::ip::tcp::endpoint endpoint(addr, static_cast<unsigned short>(port));
    if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket");
    os::SetCloseOnExec(acceptor.native_handle());
    // A fixed port is free again at once, though connections this server
    // closed still linger in TIME_WAIT.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("socket");
    if (acceptor.bind(endpoint, ec); ec) return fail("bind");
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
    const int bound = acceptor.local_endpoint(ec).port();
    if (ec) return fail("address");
    auto& l = std::get<TcpListener>(
        impl_->listeners.emplace_back(TcpListener{.acceptor = std::move(acceptor)}));
    if (impl_->io_stopped) return base::Fail(base::Error("listen tcp: server shut down"));
    impl_->Accept(l.acceptor);
    return bound;
  });
}

// The socket is made, bound and listening on the caller's thread (the
// socket queues connections from then on); only accepting is handed to the
// accept thread, without a wait for it: a command's listeners cost no round
// trip to that thread.
base::Status ConnServer::ListenUnix(const std::string& path) {
  boost::system::error_code ec;
  auto fail = [&](std::string_view op) {
    return base::Fail(base::Errorf("listen unix {}: {}: {}", path, op, ec.message()));
  };
  std::lock_guard lock(impl_->io_mu);
  if (impl_->io_stopped) return base::Fail(base::Error("listen unix: server shut down"));
  asio::local::stream_protocol::acceptor acceptor(impl_->io);
  const asio::local::stream_protocol::endpoint endpoint(path);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("socket");
  os::SetCloseOnExec(acceptor.native_handle());
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (::chmod(path.c_str(), 0600) != 0) {
    ec.assign(errno, boost::system::system_category());
    ::unlink(path.c_str());
    return fail("chmod");
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    ::unlink(path.c_str());
    return fail("listen");
  }
  uint64_t id = 0;
  {
    std::lock_guard paths(impl_->unix_mu);
    id = ++impl_->next_unix_id;
    impl_->unix_paths[path] = id;
  }
  asio::post(impl_->io, [impl = impl_.get(), path, id,
                         acceptor = std::make_shared<decltype(acceptor)>(std::move(acceptor))] {
    auto& l = std::get<UnixListener>(impl->listeners.emplace_back(
        UnixListener{.acceptor = std::move(*acceptor), .path = path, .id = id}));
    impl->Accept(l.acceptor);
  });
  return base::Ok();
}

// The file goes at once, so that nothing can connect any more; the accept
// thread closes the socket when it comes to it, without a wait for it.
void ConnServer::CloseUnix(const std::string& path) {
  uint64_t id = 0;
  {
    std::lock_guard paths(impl_->unix_mu);
    auto it = impl_->unix_paths.find(path);
    if (it == impl_->unix_paths.end()) return;
    id = it->second;
    impl_->unix_paths.erase(it);
    ::unlink(path.c_str());
  }
  std::lock_guard lock(impl_->io_mu);
  if (impl_->io_stopped) {
    impl_->CloseUnixListener(id);
  } else {
    asio::post(impl_->io, [impl = impl_.get(), id] { impl->CloseUnixListener(id); });
  }
}

void ConnServer::CloseListeners() { impl_->CloseAll(); }

void ConnServer::Shutdown() {
  impl_->CloseAll();
  {
    std::lock_guard lock(impl_->io_mu);
    if (!impl_->io_stopped) {
      impl_->work.reset();
      impl_->io.stop();
      impl_->io_thread.join();
      impl_->io_stopped = true;
    }
  }
  {
    // Listeners whose start the stopped accept thread never came to.
    std::lock_guard paths(impl_->unix_mu);
    for (const auto& [path, id] : impl_->unix_paths) ::unlink(path.c_str());
    impl_->unix_paths.clear();
  }
  impl_->root.second();
  std::list<Connection> all;
  {
    std::lock_guard lock(impl_->conns_mu);
    impl_->stopping = true;
    for (auto& c : impl_->conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // The threads take the lock as they end, so they are joined without it.
  // Nothing adds to the list any more (the accept thread has stopped).
  for (auto& c : impl_->conns) {
    if (c.thread.joinable()) c.thread.join();
  }
  std::lock_guard lock(impl_->conns_mu);
  impl_->conns.clear();
}

size_t ConnServer::ActiveConnections() const {
  std::lock_guard lock(impl_->conns_mu);
  size_t n = 0;
  for (const auto& c : impl_->conns) n += c.done ? 0 : 1;
  return n;
}

size_t ConnServer::HeldListeners() const {
  return impl_->OnIo([impl = impl_.get()] { return impl->listeners.size() + impl->closed.size(); });
}

}  // namespace zedod::platform::netserve
