/*
 * Turns settings and environment text into proxy URLs and bypass rules, then decides for one
 * destination whether the proxy is skipped. ResolveParentProxy picks one text for each value and
 * hands it to ParseParentProxyURL or ParseNoProxy; ShouldBypassParentProxy later reads the rules
 * from its result. Rule names and the queried host both go through CanonicalizeHost, so a change
 * to how one side is spelled has to be made on the other. Bad input ends as an absent value or a
 * dropped entry rather than an error, and no state is kept between calls.
 */
#include "sandbox/parent_proxy.h"

#include <cctype>

#include "base/crypto.h"
#include "base/text.h"

extern char** environ;

namespace zedod::sandbox {

std::map<std::string, std::string> EnvToMap(
    const std::optional<std::vector<std::string>>& entries) {
  std::map<std::string, std::string> out;
  auto add = [&out](std::string_view entry) {
    // Only the first '=' separates, so "B==x=" gives the name "B" and the value "=x=".
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return;
    out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  };
  if (entries) {
    for (const std::string& e : *entries) add(e);
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
  }
  return out;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of user information; nullopt for a broken escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two digits must follow the '%': "%4" is refused, while "%40" gives 4 * 16 + 0 = 64, the
    // character '@'.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Characters a host name may hold in a URL (bytes above 0x7f pass as they
// would in an internationalised name).
bool ValidHostByte(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<ProxyURL> ParseParentProxyURL(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return std::nullopt;
  // Has to come before the scheme check, or "p:3128" would be read as a scheme named "p".
  if (s.find("://") == std::string::npos) s = "http://" + s;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  const size_t colon = s.find(':');
  if (colon == std::string::npos || !ValidScheme(s.substr(0, colon))) return std::nullopt;
  if (s.compare(colon + 1, 2, "//") != 0) return std::nullopt;
  ProxyURL url;
  url.scheme = base::ToLowerASCII(s.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  std::string_view rest = std::string_view(s).substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information, so "a@b@h:1" has the user "a@b" and the host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const size_t sep = info.find(':');
    // The split at the colon comes before the decoding, so an escaped "%3A" stays part of the user
    // or the password.
    auto user = Unescape(info.substr(0, sep));
    if (!user) return std::nullopt;
    url.user = std::move(*user);
    if (sep != std::string_view::npos) {
      auto password = Unescape(info.substr(sep + 1));
      if (!password) return std::nullopt;
      url.password = std::move(*password);
    }
  }
  std::string_view host = authority;
  std::string_view port_part;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && !port_part.starts_with(':')) return std::nullopt;
    if (!ParseIPLiteral(host)) return std::nullopt;
  } else if (const size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // Splitting at the last colon leaves an earlier one in the host, where ValidHostByte refuses
    // it. An IPv6 address therefore gets through only in brackets, and a colon in url.host tells
    // CanonicalProxyAddress to put them back.
    host = authority.substr(0, c);
    port_part = authority.substr(c);
    for (unsigned char ch : host) {
      if (!ValidHostByte(ch)) return std::nullopt;
    }
  } else {
    for (unsigned char ch : host) {
      if (!ValidHostByte(ch)) return std::nullopt;
    }
  }
  if (!port_part.empty()) {
    // Both branches above leave the colon in front, so a lone ":" ends as an empty port, the same
    // as no port at all.
    port_part.remove_prefix(1);
    if (!AllDigits(port_part)) return std::nullopt;
    url.port = std::string(port_part);
  }
  if (host.empty()) return std::nullopt;
  url.host = std::string(host);
  return url;
}

std::string CanonicalProxyAddress(const ProxyURL& url) {
  const std::string port = !url.port.empty() ? url.port : (url.scheme == "https" ? "443" : "80");
  if (url.host.find(':') != std::string::npos) return "[" + url.host + "]:" + port;
  return url.host + ":" + port;
}

std::string ProxyAuthHeader(const std::optional<ProxyURL>& url) {
  // An empty user still counts as given; only missing user information yields no header.
  if (!url || !url->user) return "";
  return "Basic " + base::Base64Encode(*url->user + ":" + url->password);
}

NoProxyRules ParseNoProxy(std::string_view text) {
  NoProxyRules rules;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    std::string_view entry = base::TrimSpace(text.substr(start, comma - start));
    // Stepping one past the end after the last entry is what stops the loop, whose condition still
    // admits start == size for an empty last entry.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      rules.all = true;
      continue;
    }
    if (entry.find('/') != std::string_view::npos) {
      if (auto prefix = ParseIPPrefix(entry)) rules.cidrs.push_back(*prefix);
      continue;
    }
    if (entry.back() == '.') entry.remove_suffix(1);
    std::string e = base::ToLowerASCII(entry);
    if (e.starts_with('[')) {
      if (auto split = SplitHostPort(e)) e = split->first;
      const size_t first = e.find_first_not_of("[]");
      const size_t last = e.find_last_not_of("[]");
      e = first == std::string::npos ? "" : e.substr(first, last - first + 1);
    }
    // "*.corp" becomes ".corp", which also covers "corp" itself.
    if (e.starts_with("*.")) e.erase(0, 1);
    // Addresses are tried before a port is cut off, since "::1" would otherwise lose its ":1" as a
    // port.
    if (auto ip = ParseIPLiteral(e)) {
      rules.ips.push_back(*ip);
      continue;
    }
    if (const size_t c = e.rfind(':'); c != std::string::npos && c + 1 < e.size() &&
                                       AllDigits(std::string_view(e).substr(c + 1))) {
      e.resize(c);
    }
    std::string canonical = CanonicalizeHost(e);
    // Canonicalising can turn a short form such as "0x7f.1" into a full address, hence the second
    // try.
    if (auto ip = ParseIPLiteral(canonical)) {
      rules.ips.push_back(*ip);
    } else {
      rules.suffixes.push_back(std::move(canonical));
    }
  }
  return rules;
}

bool ShouldBypassParentProxy(const std::optional<ResolvedParentProxy>& parent,
                             std::string_view host) {
  if (!parent) return true;
  const std::string h = CanonicalizeHost(host);
  if (h == "localhost") return true;
  const std::optional<IpAddr> ip = ParseIPLiteral(h);
  if (ip && ip->IsLoopback()) return true;
  const NoProxyRules& rules = parent->no_proxy;
  if (rules.all) return true;
  if (ip) {
    for (const IpAddr& a : rules.ips) {
      if (a == *ip) return true;
    }
    for (const IpPrefix& p : rules.cidrs) {
      if (p.Contains(*ip)) return true;
    }
  }
  // A bare name matches itself or a whole trailing part of the host. For "a.b.corp" and "corp" the
  // byte at 8 - 4 - 1 = 3 is '.', so it matches; "notcorp" has 't' at 2 and does not. The size
  // test keeps that index from wrapping below zero.
  for (const std::string& s : rules.suffixes) {
    if (s.empty()) continue;
    if (s.starts_with('.')) {
      if (h == std::string_view(s).substr(1) || h.ends_with(s)) return true;
    } else if (h == s ||
               (h.size() > s.size() && h.ends_with(s) && h[h.size() - s.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

std::optional<ResolvedParentProxy> ResolveParentProxy(
    const std::optional<ParentProxyConfig>& config,
    const std::optional<std::vector<std::string>>& environment) {
  const std::map<std::string, std::string> vars = EnvToMap(environment);
  auto var = [&vars](const char* name) -> std::string {
    auto it = vars.find(name);
    return it == vars.end() ? "" : it->second;
  };
  auto first = [](std::initializer_list<std::string> values) -> std::string {
    for (const std::string& v : values) {
      if (!base::TrimSpace(v).empty()) return v;
    }
    return "";
  };
  const ParentProxyConfig c = config.value_or(ParentProxyConfig{});
  const std::string http = first({c.http, var("HTTP_PROXY"), var("http_proxy")});
  // The fallback works on the text of the HTTP value, before parsing, so an HTTPS value that is
  // set but unusable leaves https_url absent.
  const std::string https = first({c.https, var("HTTPS_PROXY"), var("https_proxy"), http});
  ResolvedParentProxy out;
  out.http_url = ParseParentProxyURL(http);
  out.https_url = ParseParentProxyURL(https);
  if (!out.http_url && !out.https_url) return std::nullopt;
  out.no_proxy = ParseNoProxy(first({c.no_proxy, var("NO_PROXY"), var("no_proxy")}));
  return out;
}

}  // namespace zedod::sandbox
