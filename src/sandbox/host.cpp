/*
 * Text is turned into 16-byte addresses by two parsers, a strict one for literals and a lenient
 * one for the older IPv4 notations, and FormatIP turns addresses back into a single spelling.
 * CanonicalizeHost chains them, so two spellings of one address compare equal as strings, and
 * MatchDomain relies on that for both of its arguments. Prefix matching works on the bytes
 * instead. Failed parses are reported as an empty optional, which CanonicalizeHost takes to mean
 * that the text is a name.
 */
#include "sandbox/host.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace zedod::sandbox {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Four decimal parts of 0..255 without leading zeros.
std::optional<IpAddr> ParseDottedV4(std::string_view s) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    uint32_t part = 0;
    // Up to four digits are read, one more than allowed, so that "1234" is seen as too long below
    // while the sum stays far from overflowing.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) {
      part = part * 10 + static_cast<uint32_t>(s[i] - '0');
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || len > 3 || part > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    value = (value << 8) | part;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return IpAddr::V4(value);
}

}  // namespace

// The most significant byte goes first: 0x7f000001 fills bytes 12 to 15 with 127, 0, 0, 1.
IpAddr IpAddr::V4(uint32_t value) {
  IpAddr a;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.bytes.begin());
  a.bytes[12] = static_cast<uint8_t>(value >> 24);
  a.bytes[13] = static_cast<uint8_t>(value >> 16);
  a.bytes[14] = static_cast<uint8_t>(value >> 8);
  a.bytes[15] = static_cast<uint8_t>(value);
  a.is4 = true;
  return a;
}

bool IpAddr::IsLoopback() const {
  if (is4) return bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoop6 = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoop6;
}

std::optional<IpAddr> ParseIPLiteral(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  if (text.find(':') == std::string_view::npos) return ParseDottedV4(text);
  // inet_pton reads a C string and would stop at an embedded NUL, accepting "::1" with anything
  // behind it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddr a;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.is4 = std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.bytes.begin());
  return a;
}

std::string FormatIP(const IpAddr& addr) {
  if (addr.is4) {
    return fmt::format("{}.{}.{}.{}", addr.bytes[12], addr.bytes[13], addr.bytes[14],
                       addr.bytes[15]);
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) {
    words[i] = static_cast<uint16_t>((addr.bytes[2 * i] << 8) | addr.bytes[2 * i + 1]);
  }
  // The longest run of two or more zero words (the first of equal runs) is
  // written as "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs: 1:0:0:2:0:0:3:4 becomes
    // 1::2:0:0:3:4.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment takes the last step over the run.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", words[i]);
  }
  return out;
}

std::optional<uint32_t> ParseIPv4Part(std::string_view text) {
  uint64_t base = 10;
  std::string_view digits = text;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    digits = text.substr(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // A lone "0" stays decimal, while "00" is octal with the single digit "0" left to read.
    base = 8;
    digits = text.substr(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    value = value * base + d;
    // Checked after each digit, so the value is below 2^32 before the next multiplication and the
    // 64-bit arithmetic cannot wrap, however long the text is.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<IpAddr> ParseIPv4Flexible(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<uint32_t> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot - start);
    // A fifth part is refused before it is parsed. An empty part covers "1..2" as well as a
    // trailing dot.
    if (parts.size() == 4 || part.empty()) return std::nullopt;
    auto value = ParseIPv4Part(part);
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint32_t v = 0;
  // The last part fills all bytes the earlier ones leave: in "10.0x10203" it has 24 bits and gives
  // 10.1.2.3. Each limit keeps a part from spilling into its neighbour.
  switch (parts.size()) {
    case 1:
      v = parts[0];
      break;
    case 2:
      if (parts[0] > 255 || parts[1] >= (1u << 24)) return std::nullopt;
      v = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 255 || parts[1] > 255 || parts[2] >= (1u << 16)) return std::nullopt;
      v = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      for (uint32_t p : parts) {
        if (p > 255) return std::nullopt;
      }
      v = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
  }
  return IpAddr::V4(v);
}

bool IpPrefix::Contains(const IpAddr& ip) const {
  if (ip.is4 != addr.is4) return false;
  const int offset = addr.is4 ? 96 : 0;
  const int total = bits + offset;
  for (int i = 0; i < total / 8; ++i) {
    if (ip.bytes[i] != addr.bytes[i]) return false;
  }
  // With a total of 128 there is no rest, so the byte past the end of the array is not read.
  if (const int rest = total % 8) {
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((ip.bytes[total / 8] & mask) != (addr.bytes[total / 8] & mask)) return false;
  }
  return true;
}

std::optional<IpPrefix> ParseIPPrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIPLiteral(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  // The limit of three digits also bounds the sum computed below.
  if (!addr || digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // An IPv4-mapped IPv6 literal keeps its IPv6 prefix length.
  const bool written_as_v6 = text.substr(0, slash).find(':') != std::string_view::npos;
  if (written_as_v6) {
    if (bits > 128) return std::nullopt;
    if (addr->is4) {
      if (bits < 96) return std::nullopt;
      bits -= 96;
    }
  } else if (bits > 32) {
    return std::nullopt;
  }
  return IpPrefix{*addr, bits};
}

std::string CanonicalizeHost(std::string_view host) {
  std::string_view h = base::TrimSpace(host);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (!h.empty() && h.front() == '[') {
    h.remove_prefix(1);
    if (!h.empty() && h.back() == ']') h.remove_suffix(1);
  }
  if (auto v4 = ParseIPv4Flexible(h)) return FormatIP(*v4);
  if (auto ip = ParseIPLiteral(h)) return FormatIP(*ip);
  return base::ToLowerASCII(h);
}

bool IsValidHost(std::string_view host) {
  if (host.empty() || host.size() >= 256) return false;
  if (base::TrimSpace(host).size() != host.size()) return false;
  std::string_view h = host;
  if (h.back() == ']') h.remove_suffix(1);
  if (!h.empty() && h.front() == '[') h.remove_prefix(1);
  for (unsigned char c : h) {
    if (c == '/' || c == '\\' || c == '%') return false;
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  // Addresses are tried before the name check, which has no place for a colon.
  if (ParseIPLiteral(h)) return true;
  for (unsigned char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool MatchDomain(std::string_view pattern, std::string_view host) {
  const std::string p = CanonicalizeHost(pattern);
  const std::string h = CanonicalizeHost(host);
  // A bare "*" is no wildcard and matches only a host spelled "*".
  if (p.size() < 2 || !p.starts_with("*.")) return p == h;
  if (ParseIPLiteral(h)) return false;
  const std::string_view suffix = std::string_view(p).substr(2);
  if (h == suffix) return false;
  // The byte before the suffix must be a dot, or "*.example.com" would match "badexample.com".
  return h.size() > suffix.size() && h.ends_with(suffix) && h[h.size() - suffix.size() - 1] == '.';
}

}  // namespace zedod::sandbox
