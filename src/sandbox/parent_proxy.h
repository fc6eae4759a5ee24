// The parent proxy: the upstream proxy the sandbox's own proxies send their
// traffic through on a machine that reaches the internet only through one.
// It comes from the sandbox settings or else from the agent's own proxy
// variables; a no-proxy list sends some destinations direct; a tunnel
// through it is opened with an HTTP CONNECT request.
//
// The manager resolves it at start and at every configuration change and
// hands the immutable result to both proxies, whose connection threads call
// ShouldBypassParentProxy and ConnectViaParentProxy. Everything here is a
// pure function of its inputs except the tunnel, which runs on the calling
// connection's thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sandbox/config.h"
#include "sandbox/conn.h"
#include "sandbox/host.h"

namespace zedod::sandbox {

// A proxy URL as far as the parent proxy needs it.
struct ProxyURL {
  std::string scheme;               // "http" or "https"
  std::string host;                 // the host name, without brackets
  std::string port;                 // empty when the URL names none
  std::optional<std::string> user;  // decoded user information, when given
  std::string password;             // decoded; empty when absent
  friend bool operator==(const ProxyURL&, const ProxyURL&) = default;
};

// Destinations that go direct instead of through the parent proxy.
struct NoProxyRules {
  bool all = false;                   // "*"
  std::vector<std::string> suffixes;  // lower-case names, some with a leading "."
  std::vector<IpPrefix> cidrs;
  std::vector<IpAddr> ips;
};

struct ResolvedParentProxy {
  std::optional<ProxyURL> http_url;   // plain HTTP requests
  std::optional<ProxyURL> https_url;  // https, CONNECT and SOCKS5; else http_url
  NoProxyRules no_proxy;
};

// The parent proxy in force: each value from the settings, else the
// upper-case variable, else the lower-case one (HTTPS falling back to the
// HTTP value); absent when neither URL is usable. `environment` holds
// "NAME=value" entries; nullopt stands for this process's environment.
std::optional<ResolvedParentProxy> ResolveParentProxy(
    const std::optional<ParentProxyConfig>& config,
    const std::optional<std::vector<std::string>>& environment);

// A comma-separated no-proxy list: "*", names (with an optional leading "."
// or "*."), addresses, and address networks; a port on an entry is ignored,
// a malformed network skipped.
NoProxyRules ParseNoProxy(std::string_view text);

// Whether `host` goes direct: without a parent proxy, for localhost and
// loopback addresses, and for destinations the no-proxy rules cover. Names
// are never resolved.
bool ShouldBypassParentProxy(const std::optional<ResolvedParentProxy>& parent,
                             std::string_view host);

// A tunnel to host:port through the proxy at `url`: dialled with `dialer`
// (the built-in one when null), TLS first for an https proxy (checked against
// `ca_file`, or the system's roots when empty), then CONNECT with
// Proxy-Authorization when the URL carries a user. Bytes the proxy sent
// behind its answer are read first.
base::Result<std::unique_ptr<Conn>> ConnectViaParentProxy(const base::Context& ctx,
                                                          ContextDialer* dialer,
                                                          const ProxyURL& url,
                                                          std::string_view host, int64_t port,
                                                          std::string_view ca_file = {});

// A proxy URL from a setting or variable: trimmed, "http://" assumed without
// a scheme; absent when unparsable, without a host, or neither http nor https.
std::optional<ProxyURL> ParseParentProxyURL(std::string_view text);
// "host:port" to dial the proxy (port 80, or 443 for https, when unnamed).
std::string CanonicalProxyAddress(const ProxyURL& url);
// "Basic <base64 of user:password>", or empty without a user.
std::string ProxyAuthHeader(const std::optional<ProxyURL>& url);
// "NAME=value" entries as a map; later entries win, entries without "=" are
// skipped; nullopt reads this process's environment.
std::map<std::string, std::string> EnvToMap(const std::optional<std::vector<std::string>>& entries);

}  // namespace zedod::sandbox
