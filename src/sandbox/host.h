// Host names and IP addresses as the sandbox's network rules compare them:
// the canonical form of a host (lower case, no trailing dot, addresses in
// one text form whatever the notation they were written in), the check that
// a text can be a destination host at all, domain-pattern matching, and the
// address parsing behind them, including the lenient IPv4 notations (127.1,
// 0x7f.1, 017700000001) that network libraries still accept.
//
// Used by the domain filter, the parent-proxy rules and the proxies. Pure
// functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zedod::sandbox {

// An IPv4 or IPv6 address. IPv4 addresses are kept in their IPv4-mapped
// 16-byte form with `is4` set; an IPv6 address that is IPv4-mapped counts as
// the IPv4 address.
struct IpAddr {
  std::array<uint8_t, 16> bytes{};
  bool is4 = false;
  static IpAddr V4(uint32_t value);
  bool IsLoopback() const;
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};

// An address literal in standard notation: dotted decimal IPv4 (four parts,
// no leading zeros) or IPv6 (IPv4-mapped ones become IPv4). No zones.
std::optional<IpAddr> ParseIPLiteral(std::string_view text);
// Dotted decimal for IPv4, the shortest lower-case form for IPv6.
std::string FormatIP(const IpAddr& addr);

// The lenient IPv4 notation: one to four parts, each decimal, octal (leading
// 0) or hexadecimal (leading 0x), the last part filling the remaining bytes.
std::optional<IpAddr> ParseIPv4Flexible(std::string_view text);
// One part of it, at most 32 bits.
std::optional<uint32_t> ParseIPv4Part(std::string_view text);

// An address network ("10.0.0.0/8", "fd00::/8").
struct IpPrefix {
  IpAddr addr;
  int bits = 0;
  bool Contains(const IpAddr& ip) const;
};
std::optional<IpPrefix> ParseIPPrefix(std::string_view text);

// Trimmed, one trailing dot and surrounding brackets removed, then an
// address in its standard text form or a name in lower case.
std::string CanonicalizeHost(std::string_view host);

// Whether `host` can be a destination at all: 1 to 255 bytes, no surrounding
// blanks, no "/", "\", "%", controls or blanks, and either an address
// literal (brackets allowed) or made only of letters, digits, "-", "." and
// "_".
bool IsValidHost(std::string_view host);

// Whether `host` matches `pattern`, both canonicalised: equal, or for a
// pattern "*.domain" a strict subdomain (never an address).
bool MatchDomain(std::string_view pattern, std::string_view host);

}  // namespace zedod::sandbox
