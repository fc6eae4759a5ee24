// What the sandbox's HTTP and SOCKS5 proxies share: their options (the
// parent proxy in force and a replacement dialer), the direct dialing that
// refuses names resolving to the machine itself or to multicast groups, and
// the host:port helpers of both.
//
// THREAD-SAFETY: ProxyOptions may be read from every connection thread while
// the manager swaps the parent proxy; each read takes a snapshot under the
// lock. The dial functions run on the calling connection's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/addr_guard.h"
#include "sandbox/conn.h"
#include "sandbox/parent_proxy.h"

namespace zedod::sandbox {

// Told of each destination the filter refused: the unix socket the client
// came in on (empty for the TCP port), the host and the port. Called on the
// connection's thread.
using RefusalObserver =
    std::function<void(const std::string& listener, const std::string& host, int64_t port)>;

class ProxyOptions {
 public:
  // The parent proxy for connections that start now; nullptr: direct only.
  std::shared_ptr<const ResolvedParentProxy> ParentProxyValue() const;
  // The dialer that replaces the built-in dialing, or nullptr.
  std::shared_ptr<ContextDialer> DialerValue() const;
  // Replaces the parent proxy for connections that start afterwards.
  void SetParentProxy(std::optional<ResolvedParentProxy> parent);
  void SetDialer(std::shared_ptr<ContextDialer> dialer);
  void SetRefusalObserver(RefusalObserver observer);
  // Tells the observer, when there is one, of a refused destination.
  void ReportRefusal(const std::string& listener, const std::string& host, int64_t port) const;

  // Trusted roots (a PEM file) for TLS to https origins and https parent
  // proxies; empty: the system's. Set before the proxy serves.
  std::string ca_file;

 private:
  mutable std::shared_mutex mu_;  // guards parent_, dialer_, refused_
  std::shared_ptr<const ResolvedParentProxy> parent_;
  std::shared_ptr<ContextDialer> dialer_;
  std::shared_ptr<const RefusalObserver> refused_;
};

// Applied in order to a fresh ProxyOptions before a proxy serves.
using ProxyOption = std::function<void(ProxyOptions&)>;
ProxyOption WithParentProxy(std::optional<ResolvedParentProxy> parent);
// Replaces the built-in dialing: direct destinations are handed to `dialer`
// by name, unresolved, and parent proxies are dialled with it.
ProxyOption WithDialer(std::shared_ptr<ContextDialer> dialer);
ProxyOption WithTLSRoots(std::string ca_file);
ProxyOption WithRefusalObserver(RefusalObserver observer);

// The path of the unix socket a connection was accepted on; empty for any
// other socket.
std::string UnixListenerPath(int fd);

// Whether a resolved address may not be dialled: unspecified, loopback,
// link-local (the cloud metadata address among them), link-local multicast
// and multicast. Private networks may.
bool IsUnsafeResolvedIP(const std::optional<platform::http::IP>& ip);

// A direct connection to "host:port".
base::Result<std::unique_ptr<Conn>> DirectDialAddr(const base::Context& ctx, ContextDialer* dialer,
                                                   std::string_view network,
                                                   std::string_view address);
// A direct connection to host and port (1 to 65535). An address literal is
// dialled as is; a name goes to `dialer` when set, else it is resolved with
// `lookup` (empty: the system resolver) and its addresses are tried in order,
// unsafe ones skipped.
base::Result<std::unique_ptr<Conn>> DirectDialHost(const base::Context& ctx, ContextDialer* dialer,
                                                   std::string_view network, std::string_view host,
                                                   int64_t port,
                                                   const platform::http::LookupIP& lookup = {});

// The host of "host:port", or of a host without a port (brackets removed).
std::string HostWithoutPort(std::string_view text);
// The port of "host:port" when it is 1 to 65535, else `fallback`.
int64_t PortFromHostPort(std::string_view text, int64_t fallback);
// Whether `text` names a port explicitly that is no usable port ("h:0",
// "h:70000", "h:x").
bool HasInvalidPort(std::string_view text);
// host ":" port, the host in brackets when it holds a ":".
std::string JoinHostPortNum(std::string_view host, int64_t port);

}  // namespace zedod::sandbox
