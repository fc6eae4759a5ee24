// The address guard: decides, before a connection is opened, which IP address
// a request may reach. Used by HTTP hooks and the web fetch tool to keep
// requests away from the machine itself and its private networks.
//
// For every connection it resolves the host once (through a LookupIP seam),
// classifies every address it gets, lets its check refuse any of them, and
// answers the first address. Installed into a Client (Install), that answer is
// the only address the transfer connects to: the transfer never resolves the
// name itself, so a name that answers differently on a second lookup (DNS
// rebinding) cannot slip past, and each redirect hop is resolved and checked
// the same way.
//
//   http::AddrGuard guard{.check = http::RefuseNonPublic};
//   http::ClientOptions opts{.timeout = 30s};
//   guard.Install(opts);
//   http::Client client(opts);
//
// THREAD-SAFETY: an AddrGuard is immutable once built; its lookup and check
// are called on the requesting thread and must be safe to call from several
// threads at once when the client is shared.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/http.h"

namespace zedod::platform::http {

// An IPv4 or IPv6 address. An IPv4 address written in IPv6 form
// (::ffff:a.b.c.d) is held, printed and judged as the IPv4 address.
class IP {
 public:
  // Dotted IPv4 or textual IPv6 (no brackets, no zone); nullopt otherwise.
  static std::optional<IP> Parse(std::string_view text);
  static std::optional<IP> FromSockaddr(const sockaddr* addr, socklen_t len);
  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  bool Is4() const { return v4_; }
  // The four bytes of an IPv4 address, or the sixteen of an IPv6 one.
  std::vector<std::uint8_t> Bytes() const;
  // "10.0.0.1", "fe80::1".
  std::string String() const;

  bool operator==(const IP& other) const = default;

 private:
  IP() = default;
  bool v4_ = false;
  std::array<std::uint8_t, 16> b_{};  // IPv4 in the first four bytes
};

// What kind of destination an address is, the first that applies in this order.
enum class AddrClass {
  kUnspecified,         // 0.0.0.0, ::
  kLoopback,            // 127.0.0.0/8, ::1
  kMetadata,            // the cloud instance-metadata address: 169.254.169.254, fd00:ec2::254
  kLinkLocal,           // 169.254.0.0/16, fe80::/10
  kLinkLocalMulticast,  // 224.0.0.0/24, ff02::/16 (any flags)
  kMulticast,           // 224.0.0.0/4, ff00::/8
  kPrivate,             // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  kPublic,              // everything else
};

AddrClass Classify(const IP& ip);
// "unspecified", "loopback", "metadata", "link-local", "link-local multicast",
// "multicast", "private", "public".
std::string_view AddrClassName(AddrClass cls);

// Name resolution: the host's addresses in the resolver's order, or an error.
using LookupIP =
    std::function<base::Result<std::vector<IP>>(const base::Context& ctx, const std::string& host)>;

// The system resolver (getaddrinfo), each address once. Fails with
// "lookup <host>: <reason>".
base::Result<std::vector<IP>> SystemLookupIP(const base::Context& ctx, const std::string& host);

// Judges one address of `host`; an error refuses the connection with that error.
using AddrCheck = std::function<base::Status(std::string_view host, const IP& ip, AddrClass cls)>;

// The default check: every class but kPublic is refused with
// "<host> resolves to <class> address <ip>".
base::Status RefuseNonPublic(std::string_view host, const IP& ip, AddrClass cls);

// "host:port" split as Go's net.SplitHostPort does ("[::1]:80" → "::1", "80").
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The reverse: brackets around a host holding a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

struct AddrGuard {
  // Empty: SystemLookupIP.
  LookupIP lookup;
  // Empty: RefuseNonPublic.
  AddrCheck check;
  // Put before the guard's own messages (not before the check's errors).
  std::string prefix;

  // Where a connection to `hostport` ("host:port") goes. An IP literal is
  // checked without a lookup; a name is resolved once and every address is
  // checked in order, the first refusal winning even when other addresses
  // pass. Errors, after `prefix`: "invalid dial addr %q: <cause>",
  // "dns lookup <host>: <cause>", "no addresses for <host>", or the check's.
  base::Result<IP> Pick(const base::Context& ctx, std::string_view hostport) const;

  // Routes every connection of a client built from `options` through Pick
  // (and so through no proxy). Keeps a copy of the guard.
  void Install(ClientOptions& options) const;
};

// `url` with its user information (anything before "@" in the authority)
// replaced by "***", for error texts; other URLs are returned unchanged.
std::string RedactURL(std::string_view url);

}  // namespace zedod::platform::http
