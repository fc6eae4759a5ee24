/*
 * Serves SOCKS5 on each accepted socket and makes the decisions through hooks: resolve leaves
 * names alone, allow asks the domain filter, dial opens the outgoing connection. Start fills one
 * Impl and only then listens; the hooks and the server's callback reach it by raw pointer, so it
 * must outlive the server's threads. Each connection passes through ServeConn, and its request
 * through allow and then Dial. Both take the destination from the request in the same way, so what
 * was judged is what gets dialled.
 */
#include "sandbox/socks_proxy.h"

#include "platform/netserve/conn_server.h"

namespace zedod::sandbox {

namespace {

// A sandbox connection as the SOCKS5 server's stream.
class ConnAsStream final : public platform::socks5::Stream {
 public:
  explicit ConnAsStream(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  base::Result<size_t> Read(std::span<char> buf) override { return conn_->Read(buf); }
  base::Status Write(std::string_view data) override { return conn_->Write(data); }
  void Close() override { conn_->Close(); }
  bool CloseWrite() override { return conn_->CloseWrite(); }
  void SetDeadline(std::optional<TimePoint> deadline) override { conn_->SetDeadline(deadline); }
  std::optional<platform::socks5::Address> LocalAddress() const override {
    auto local = conn_->LocalAddress();
    if (!local) return std::nullopt;
    return platform::socks5::Address{.fqdn = {}, .ip = local->first, .port = local->second};
  }

 private:
  std::unique_ptr<Conn> conn_;
};

}  // namespace

struct SOCKSProxy::Impl {
  std::shared_ptr<const DomainFilter> filter;
  ProxyOptions options;
  platform::socks5::Hooks hooks;
  // Set after listening has begun, which is fine because the connection threads do not read it.
  int port = 0;

  void ServeConn(const base::Context& ctx, int fd) {
    // The descriptor stays the caller's to close; closing it here too could hit a number already
    // reused.
    ConnAsStream client(ConnFromSocket(fd, "client", /*owns_fd=*/false));
    // A copy for each connection, since the shared hooks are read by other threads and the
    // listener path differs between sockets.
    platform::socks5::Hooks own = hooks;
    own.allow = [this, listener = UnixListenerPath(fd)](const base::Context& c,
                                                        const platform::socks5::Request& req) {
      if (AllowSOCKSRequest(*filter, c, req)) return true;
      // The request is present, so the empty address goes unused.
      const auto [host, port] = RequestDest(&req, {});
      options.ReportRefusal(listener, host, port);
      return false;
    };
    platform::socks5::Serve(ctx, client, own);
  }

  base::Result<std::unique_ptr<platform::socks5::Stream>> Dial(
      const base::Context& ctx, std::string_view network, std::string_view address,
      const platform::socks5::Request& req) {
    const auto [host, port] = RequestDest(&req, address);
    // Parent and dialer are fetched once per dial, so a SetParentProxy during it cannot mix two
    // settings, and the local keeps the dialer for the raw pointer passed below.
    const auto parent = options.ParentProxyValue();
    const auto dialer = options.DialerValue();
    std::optional<ProxyURL> url;
    // A parent with neither URL leaves this empty and the dial goes direct.
    if (parent) url = parent->https_url ? parent->https_url : parent->http_url;
    // The test of url comes first because parent may be absent, and *parent is valid only when url
    // was set from it.
    base::Result<std::unique_ptr<Conn>> conn =
        !url || ShouldBypassParentProxy(*parent, host)
            ? DirectDialHost(ctx, dialer.get(), network, host, port)
            : ConnectViaParentProxy(ctx, dialer.get(), *url, host, port, options.ca_file);
    if (!conn) return base::Fail(conn.error());
    return std::unique_ptr<platform::socks5::Stream>(
        std::make_unique<ConnAsStream>(std::move(*conn)));
  }

  // Last: shut down (its threads joined) before the members they use go.
  std::unique_ptr<platform::netserve::ConnServer> server;
};

bool AllowSOCKSRequest(const DomainFilter& filter, const base::Context& ctx,
                       const platform::socks5::Request& req) {
  // Both branches are strings inside req, so the reference copies nothing and stays valid for the
  // call.
  const std::string& host = req.dest.fqdn.empty() ? req.dest.ip : req.dest.fqdn;
  return filter.Check(ctx, host, req.dest.port);
}

std::pair<std::string, int64_t> RequestDest(const platform::socks5::Request* req,
                                            std::string_view address) {
  if (req != nullptr) {
    return {req->dest.fqdn.empty() ? req->dest.ip : req->dest.fqdn, req->dest.port};
  }
  auto split = SplitHostPort(address);
  if (!split) return {std::string(address), 0};
  const std::string& host = split->first;
  // A host with colons needs its brackets back, or its port could not be told apart: ::1 and 443
  // become [::1]:443.
  const std::string rejoined = host.find(':') != std::string::npos
                                   ? "[" + host + "]:" + split->second
                                   : host + ":" + split->second;
  return {host, PortFromHostPort(rejoined, 0)};
}

SOCKSProxy::SOCKSProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends the connection threads while all of Impl is still whole. The server is set here, as Start
// builds the proxy only once it listens.
SOCKSProxy::~SOCKSProxy() { impl_->server->Shutdown(); }

base::Result<std::unique_ptr<SOCKSProxy>> SOCKSProxy::Start(
    std::shared_ptr<const DomainFilter> filter, const std::vector<ProxyOption>& options) {
  auto impl = std::make_unique<Impl>();
  // A null filter becomes a default one, so the hooks can dereference it unchecked.
  impl->filter = filter ? std::move(filter) : std::make_shared<const DomainFilter>();
  for (const auto& option : options) option(impl->options);
  // Moving the unique_ptr later does not move the Impl, so this pointer stays good.
  Impl* raw = impl.get();
  // Names stay names: the filter and the dial see what the client sent.
  impl->hooks.resolve = [](const base::Context&, const std::string&) -> base::Result<std::string> {
    return std::string();
  };
  // ServeConn replaces this in its copy with one that also reports refusals.
  impl->hooks.allow = [raw](const base::Context& ctx, const platform::socks5::Request& req) {
    return AllowSOCKSRequest(*raw->filter, ctx, req);
  };
  impl->hooks.dial = [raw](const base::Context& ctx, std::string_view network,
                           std::string_view address, const platform::socks5::Request& req) {
    return raw->Dial(ctx, network, address, req);
  };
  impl->server = std::make_unique<platform::netserve::ConnServer>(
      [raw](const base::Context& ctx, int fd) { raw->ServeConn(ctx, fd); });
  // Clients may connect as soon as this succeeds, so filter, options and hooks must be complete
  // above.
  auto port = impl->server->ListenTCP("127.0.0.1", 0);
  if (!port) return base::Fail(port.error());
  impl->port = *port;
  // The constructor is private, out of make_unique's reach.
  return std::unique_ptr<SOCKSProxy>(new SOCKSProxy(std::move(impl)));
}

int SOCKSProxy::Port() const { return impl_->port; }

base::Status SOCKSProxy::ListenUnix(const std::string& path) {
  return impl_->server->ListenUnix(path);
}

void SOCKSProxy::CloseUnix(const std::string& path) { impl_->server->CloseUnix(path); }

// Closes the listeners only; ending open relays is left to the destructor.
base::Status SOCKSProxy::Close() {
  impl_->server->CloseListeners();
  return base::Ok();
}

void SOCKSProxy::SetParentProxy(std::optional<ResolvedParentProxy> parent) {
  impl_->options.SetParentProxy(std::move(parent));
}

// The reference is to the live options and ends with the proxy.
ProxyOptions& SOCKSProxy::Options() { return impl_->options; }

}  // namespace zedod::sandbox
