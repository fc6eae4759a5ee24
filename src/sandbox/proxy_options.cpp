/*
 * Keeps proxy settings that connection threads read while another thread may replace them, and
 * opens direct connections that skip unsuitable resolved addresses. The getters and setters share
 * one reader-writer lock and pass out shared pointers, so a connection keeps the value it took
 * even after a swap. DirectDialAddr splits its text and hands over to DirectDialHost, which checks
 * the port and then dials a literal, a name through the given dialer, or each resolved address in
 * turn. The port helpers read text through PortText and PortValue, so they agree on what a port
 * is.
 */
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/strconv.h"
#include "sandbox/host.h"
#include "sandbox/proxy_options.h"

namespace zedod::sandbox {

std::shared_ptr<const ResolvedParentProxy> ProxyOptions::ParentProxyValue() const {
  std::shared_lock lock(mu_);
  return parent_;
}

std::shared_ptr<ContextDialer> ProxyOptions::DialerValue() const {
  std::shared_lock lock(mu_);
  return dialer_;
}

void ProxyOptions::SetParentProxy(std::optional<ResolvedParentProxy> parent) {
  std::shared_ptr<const ResolvedParentProxy> value;
  // Built before the lock is taken, so readers don't wait on the allocation; nullopt leaves a null
  // pointer, which means direct only.
  if (parent) value = std::make_shared<const ResolvedParentProxy>(std::move(*parent));
  std::unique_lock lock(mu_);
  parent_ = std::move(value);
}

void ProxyOptions::SetDialer(std::shared_ptr<ContextDialer> dialer) {
  std::unique_lock lock(mu_);
  dialer_ = std::move(dialer);
}

void ProxyOptions::SetRefusalObserver(RefusalObserver observer) {
  // An empty function is stored as a null pointer, so ReportRefusal needs a single test before it
  // calls.
  auto value = observer ? std::make_shared<const RefusalObserver>(std::move(observer)) : nullptr;
  std::unique_lock lock(mu_);
  refused_ = std::move(value);
}

void ProxyOptions::ReportRefusal(const std::string& listener, const std::string& host,
                                 int64_t port) const {
  // The pointer is copied under the lock and called after release, so an observer may itself call
  // SetRefusalObserver without deadlocking. An observer replaced in between can still receive this
  // one call.
  std::shared_ptr<const RefusalObserver> observer;
  {
    std::shared_lock lock(mu_);
    observer = refused_;
  }
  if (observer) (*observer)(listener, host, port);
}

ProxyOption WithRefusalObserver(RefusalObserver observer) {
  // The capture is copied, not moved, on each application, so one option can be applied to several
  // ProxyOptions.
  return [observer = std::move(observer)](ProxyOptions& o) { o.SetRefusalObserver(observer); };
}

std::string UnixListenerPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  // An unnamed socket reports a length that ends before sun_path, which gives an empty result. An
  // abstract name starts with a NUL byte, so strnlen below gives an empty string for it too.
  if (addr.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) return {};
  const size_t max = len - offsetof(sockaddr_un, sun_path);
  return std::string(addr.sun_path, ::strnlen(addr.sun_path, max));
}

ProxyOption WithParentProxy(std::optional<ResolvedParentProxy> parent) {
  return [parent = std::move(parent)](ProxyOptions& o) { o.SetParentProxy(parent); };
}
ProxyOption WithDialer(std::shared_ptr<ContextDialer> dialer) {
  return [dialer = std::move(dialer)](ProxyOptions& o) { o.SetDialer(dialer); };
}
ProxyOption WithTLSRoots(std::string ca_file) {
  // ca_file is a plain member outside mu_, so this must run before other threads read the options.
  return [ca_file = std::move(ca_file)](ProxyOptions& o) { o.ca_file = ca_file; };
}

bool IsUnsafeResolvedIP(const std::optional<platform::http::IP>& ip) {
  using platform::http::AddrClass;
  // A missing address counts as unsafe, as does a class the switch doesn't list.
  if (!ip) return true;
  switch (platform::http::Classify(*ip)) {
    case AddrClass::kUnspecified:
    case AddrClass::kLoopback:
    case AddrClass::kMetadata:
    case AddrClass::kLinkLocal:
    case AddrClass::kLinkLocalMulticast:
    case AddrClass::kMulticast:
      return true;
    case AddrClass::kPrivate:
    case AddrClass::kPublic:
      return false;
  }
  return true;
}

std::string JoinHostPortNum(std::string_view host, int64_t port) {
  // The host must come without brackets: "::1" and 443 give "[::1]:443", while an already
  // bracketed host would be bracketed twice.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<std::unique_ptr<Conn>> DirectDialAddr(const base::Context& ctx, ContextDialer* dialer,
                                                   std::string_view network,
                                                   std::string_view address) {
  auto split = SplitHostPort(address);
  if (!split) return base::Fail(split.error());
  // A missing or unusable port becomes 0 here, which DirectDialHost then rejects with its port
  // error.
  return DirectDialHost(ctx, dialer, network, split->first, PortFromHostPort(address, 0));
}

base::Result<std::unique_ptr<Conn>> DirectDialHost(const base::Context& ctx, ContextDialer* dialer,
                                                   std::string_view network, std::string_view host,
                                                   int64_t port,
                                                   const platform::http::LookupIP& lookup) {
  if (port < 1 || port > 65535) return base::Fail(base::Errorf("invalid destination port: {}", port));
  const std::string name = CanonicalizeHost(host);
  const std::string target = JoinHostPortNum(name, port);
  // A literal skips the address check below; that check applies just to addresses this function
  // resolved itself.
  if (ParseIPLiteral(name)) {
    return (dialer != nullptr ? *dialer : DefaultDialer()).DialContext(ctx, network, target);
  }
  if (dialer != nullptr) return dialer->DialContext(ctx, network, target);
  auto addrs = lookup ? lookup(ctx, name) : platform::http::SystemLookupIP(ctx, name);
  if (!addrs) return base::Fail(addrs.error());
  std::optional<base::Error> last;
  for (const auto& ip : *addrs) {
    if (IsUnsafeResolvedIP(ip)) {
      last = base::Errorf("resolved host {} to unsafe address {}", host, ip.String());
      continue;
    }
    // Dials the address that was just checked, not the name, so a second lookup can't substitute
    // another one.
    auto conn = DefaultDialer().DialContext(ctx, network, JoinHostPortNum(ip.String(), port));
    if (conn) return conn;
    last = conn.error();
    // A cancelled context ends the loop with the latest dial error instead of trying the remaining
    // addresses.
    if (ctx.Done()) break;
  }
  if (last) return base::Fail(*last);
  return base::Fail(base::Errorf("resolved host {} has no usable addresses", host));
}

std::string HostWithoutPort(std::string_view text) {
  if (auto split = SplitHostPort(text)) return split->first;
  // Reached when the split fails. "[::1]" loses its brackets and, having two colons, is returned
  // whole as "::1"; text with exactly one colon is cut there.
  if (text.ends_with(']')) text.remove_suffix(1);
  if (text.starts_with('[')) text.remove_prefix(1);
  if (std::count(text.begin(), text.end(), ':') == 1) return std::string(text.substr(0, text.find(':')));
  return std::string(text);
}

namespace {

// The port text of "host:port" as the Part's helpers read it.
std::string_view PortText(std::string_view text) {
  if (auto split = SplitHostPort(text)) {
    const size_t colon = text.rfind(':');
    return text.substr(colon + 1);
  }
  // Text with two or more colons that didn't split is taken as a bare IPv6 address, so its last
  // group isn't mistaken for a port.
  if (std::count(text.begin(), text.end(), ':') < 2) {
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) return text.substr(colon + 1);
  }
  return {};
}

std::optional<int64_t> PortValue(std::string_view digits) {
  // Five digits at most keep v at or below 99999, so it can't overflow. "00080" gives 80, but
  // "000080" is rejected for its length.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

int64_t PortFromHostPort(std::string_view text, int64_t fallback) {
  return PortValue(PortText(text)).value_or(fallback);
}

bool HasInvalidPort(std::string_view text) {
  const std::string_view port = PortText(text);
  // An empty port, as in "h:" or plain "h", isn't invalid; PortFromHostPort gives the fallback for
  // it.
  return !port.empty() && !PortValue(port);
}

}  // namespace zedod::sandbox
