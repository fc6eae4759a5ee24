// The HTTP proxy's lifecycle: start, further listeners, Close and shutdown.
#include "sandbox/http_proxy.h"

#include "sandbox/http_proxy_impl.h"

namespace zedod::sandbox {

bool HTTPProxy::Impl::EnterIdle(Conn* conn) {
  std::lock_guard lock(mu);
  // Checked under the same lock that Close holds while it sets the flag and closes idle
  // connections, so no connection can turn idle unnoticed after that sweep. On false the
  // connection is not recorded as idle.
  if (closing) return false;
  conns[conn] = ConnState::kIdle;
  changed.notify_all();
  return true;
}

void HTTPProxy::Impl::SetState(Conn* conn, ConnState state) {
  std::lock_guard lock(mu);
  conns[conn] = state;
  changed.notify_all();
}

// Close calls through the stored pointers, so a connection must be forgotten before its object is
// destroyed.
void HTTPProxy::Impl::Forget(Conn* conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
  changed.notify_all();
}

HTTPProxy::HTTPProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The handler uses the Impl through a raw pointer, so the server is shut down while the Impl is
// still whole.
HTTPProxy::~HTTPProxy() { impl_->server->Shutdown(); }

base::Result<std::unique_ptr<HTTPProxy>> HTTPProxy::Start(std::shared_ptr<const DomainFilter> filter,
                                                          const std::vector<ProxyOption>& options) {
  auto impl = std::make_unique<Impl>();
  // A null filter is replaced by a default-constructed one.
  impl->filter = filter ? std::move(filter) : std::make_shared<const DomainFilter>();
  Impl* raw = impl.get();
  impl->server = std::make_unique<platform::netserve::ConnServer>(
      [raw](const base::Context& ctx, int fd) { raw->ServeConn(ctx, fd); });
  // Options are applied before listening, so the first connection already sees them.
  for (const auto& option : options) option(impl->options);
  auto port = impl->server->ListenTCP("127.0.0.1", 0);
  if (!port) return base::Fail(port.error());
  impl->port = *port;
  return std::unique_ptr<HTTPProxy>(new HTTPProxy(std::move(impl)));
}

int HTTPProxy::Port() const { return impl_->port; }

base::Status HTTPProxy::ListenUnix(const std::string& path) {
  return impl_->server->ListenUnix(path);
}

void HTTPProxy::CloseUnix(const std::string& path) { impl_->server->CloseUnix(path); }

base::Status HTTPProxy::Close() {
  impl_->server->CloseListeners();
  std::unique_lock lock(impl_->mu);
  impl_->closing = true;
  for (const auto& [conn, state] : impl_->conns) {
    if (state == Impl::ConnState::kIdle) conn->Close();
  }
  // Waiting releases the mutex, which lets connections change state or be forgotten; each such
  // change wakes the check. Only active ones hold it back.
  const bool settled =
      impl_->changed.wait_for(lock, std::chrono::seconds(1), [this] {
        for (const auto& [conn, state] : impl_->conns) {
          if (state == Impl::ConnState::kActive) return false;
        }
        return true;
      });
  // After a timeout the listeners stay closed and the closing flag stays set.
  if (!settled) return base::Fail(base::kDeadlineExceeded);
  return base::Ok();
}

void HTTPProxy::SetParentProxy(std::optional<ResolvedParentProxy> parent) {
  impl_->options.SetParentProxy(std::move(parent));
}

ProxyOptions& HTTPProxy::Options() { return impl_->options; }

}  // namespace zedod::sandbox
