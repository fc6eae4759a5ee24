// IP parsing and classification, the system resolver and the guard's pick of
// one checked address per connection.

#include "platform/http/addr_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/strconv.h"

namespace zedod::platform::http {

namespace {

constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  ip.v4_ = true;
  ip.b_[0] = a;
  ip.b_[1] = b;
  ip.b_[2] = c;
  ip.b_[3] = d;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    IP ip;
    ip.v4_ = true;
    std::memcpy(ip.b_.data(), &v4.s_addr, 4);
    return ip;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  IP ip;
  std::memcpy(ip.b_.data(), v6.s6_addr, 16);
  if (std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.b_.begin())) {
    return V4(ip.b_[12], ip.b_[13], ip.b_[14], ip.b_[15]);
  }
  return ip;
}

std::optional<IP> IP::FromSockaddr(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
    return V4(p[0], p[1], p[2], p[3]);
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return std::nullopt;
    return Parse(text);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> IP::Bytes() const {
  return std::vector<std::uint8_t>(b_.begin(), b_.begin() + (v4_ ? 4 : 16));
}

std::string IP::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (v4_) {
    in_addr a{};
    std::memcpy(&a.s_addr, b_.data(), 4);
    inet_ntop(AF_INET, &a, text, sizeof text);
  } else {
    in6_addr a{};
    std::memcpy(a.s6_addr, b_.data(), 16);
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

AddrClass Classify(const IP& ip) {
  std::vector<std::uint8_t> b = ip.Bytes();
  if (ip.Is4()) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return AddrClass::kUnspecified;
    if (b[0] == 127) return AddrClass::kLoopback;
    if (b[0] == 169 && b[1] == 254 && b[2] == 169 && b[3] == 254) return AddrClass::kMetadata;
    if (b[0] == 169 && b[1] == 254) return AddrClass::kLinkLocal;
    if (b[0] == 224 && b[1] == 0 && b[2] == 0) return AddrClass::kLinkLocalMulticast;
    if ((b[0] & 0xf0) == 224) return AddrClass::kMulticast;
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) {
      return AddrClass::kPrivate;
    }
    return AddrClass::kPublic;
  }
  bool zero_prefix = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (zero_prefix && b[15] == 0) return AddrClass::kUnspecified;
  if (zero_prefix && b[15] == 1) return AddrClass::kLoopback;
  static const std::optional<IP> kMetadata6 = IP::Parse("fd00:ec2::254");
  if (kMetadata6 && ip == *kMetadata6) return AddrClass::kMetadata;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddrClass::kLinkLocal;
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return AddrClass::kLinkLocalMulticast;
  if (b[0] == 0xff) return AddrClass::kMulticast;
  if ((b[0] & 0xfe) == 0xfc) return AddrClass::kPrivate;
  return AddrClass::kPublic;
}

std::string_view AddrClassName(AddrClass cls) {
  switch (cls) {
    case AddrClass::kUnspecified:
      return "unspecified";
    case AddrClass::kLoopback:
      return "loopback";
    case AddrClass::kMetadata:
      return "metadata";
    case AddrClass::kLinkLocal:
      return "link-local";
    case AddrClass::kLinkLocalMulticast:
      return "link-local multicast";
    case AddrClass::kMulticast:
      return "multicast";
    case AddrClass::kPrivate:
      return "private";
    case AddrClass::kPublic:
      return "public";
  }
  return "public";
}

base::Result<std::vector<IP>> SystemLookupIP(const base::Context& ctx, const std::string& host) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host" : gai_strerror(rc);
    return base::Fail(base::Error("lookup " + host + ": " + reason));
  }
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto ip = IP::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  freeaddrinfo(res);
  return out;
}

base::Status RefuseNonPublic(std::string_view host, const IP& ip, AddrClass cls) {
  if (cls == AddrClass::kPublic) return base::Ok();
  return base::Fail(base::Error(std::string(host) + " resolves to " +
                                std::string(AddrClassName(cls)) + " address " + ip.String()));
}

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Error("address " + std::string(hostport) + ": " + std::string(why)));
  };
  std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon)
      return fail(hostport[end + 1] == ':' ? "too many colons in address"
                                           : "missing port in address");
    host = hostport.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  }
  return std::pair<std::string, std::string>(std::string(host),
                                             std::string(hostport.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

base::Result<IP> AddrGuard::Pick(const base::Context& ctx, std::string_view hostport) const {
  auto own = [&](std::string text) { return base::Error(prefix + text); };
  auto split = SplitHostPort(hostport);
  if (!split) {
    return base::Fail(
        own("invalid dial addr " + base::Quote(hostport) + ": " + split.error().What())
            .WithCause(split.error(), false));
  }
  const std::string& host = split->first;
  const AddrCheck& judge = check ? check : AddrCheck(RefuseNonPublic);

  if (auto literal = IP::Parse(host)) {
    if (auto st = judge(host, *literal, Classify(*literal)); !st) return base::Fail(st.error());
    return *literal;
  }
  auto found = lookup ? lookup(ctx, host) : SystemLookupIP(ctx, host);
  if (!found) {
    return base::Fail(
        own("dns lookup " + host + ": " + found.error().What()).WithCause(found.error(), false));
  }
  if (found->empty()) return base::Fail(own("no addresses for " + host));
  for (const IP& ip : *found) {
    if (auto st = judge(host, ip, Classify(ip)); !st) return base::Fail(st.error());
  }
  return found->front();
}

void AddrGuard::Install(ClientOptions& options) const {
  options.pin = [guard = *this](const base::Context& ctx,
                                std::string_view hostport) -> base::Result<std::string> {
    auto ip = guard.Pick(ctx, hostport);
    if (!ip) return base::Fail(ip.error());
    return ip->String();
  };
}

std::string RedactURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

}  // namespace zedod::platform::http
