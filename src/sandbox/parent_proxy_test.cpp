/*
 * Checks the parsing, resolution and bypass decisions for parent proxies, mostly through tables
 * whose loops print the failing case. Some tests feed one function's result into the next, so a
 * parsing mistake can also surface in the address, resolution or bypass tests. Environments are
 * passed as explicit lists, apart from one probe variable set in this process, so the machine's
 * own proxy variables do not change the outcome.
 */
#include "sandbox/parent_proxy.h"

#include <gtest/gtest.h>

namespace zedod::sandbox {
namespace {

TEST(SandboxParentProxy, ParseURLs) {
  // The input is a std::string rather than a C string because one case holds a NUL byte in its
  // middle.
  struct Case {
    std::string in;
    std::optional<ProxyURL> want;
  };
  const Case cases[] = {
      {"proxy.corp:3128", ProxyURL{.scheme = "http", .host = "proxy.corp", .port = "3128"}},
      {"  http://p  ", ProxyURL{.scheme = "http", .host = "p"}},
      {"HTTPS://P.example:8443/path?q#f",
       ProxyURL{.scheme = "https", .host = "P.example", .port = "8443"}},
      {"http://u:p%40ss@h:8",
       ProxyURL{.scheme = "http", .host = "h", .port = "8", .user = "u", .password = "p@ss"}},
      {"http://only@h", ProxyURL{.scheme = "http", .host = "h", .user = "only"}},
      {"http://a@b@h:1", ProxyURL{.scheme = "http", .host = "h", .port = "1", .user = "a@b"}},
      {"http://[::1]:3128", ProxyURL{.scheme = "http", .host = "::1", .port = "3128"}},
      {"http://h:", ProxyURL{.scheme = "http", .host = "h"}},
      {"socks5://p:1080", std::nullopt},
      {"ftp://p", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"http://", std::nullopt},
      {"http://:8080", std::nullopt},
      {"http://u@:8080", std::nullopt},
      {"http://h:80x", std::nullopt},
      {"http://h\r\nX-Evil: 1", std::nullopt},
      {std::string("http://h\0x", 10), std::nullopt},
      {"http://h w:1", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[nothost]:1", std::nullopt},
      {"http://u:%zz@h", std::nullopt},
      {"http://u:%4@h", std::nullopt},
      {"1http://h", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseParentProxyURL(c.in), c.want) << c.in;
}

TEST(SandboxParentProxy, DialAddressAndAuth) {
  struct Case {
    const char* url;
    const char* address;
    const char* auth;
  };
  // The last case decodes to the user "us:er" and the password "p:ss", so the text encoded is
  // "us:er:p:ss". A user without a password still gets the colon, as "user:".
  const Case cases[] = {
      {"http://p", "p:80", ""},
      {"https://p", "p:443", ""},
      {"p:3128", "p:3128", ""},
      {"http://[::1]", "[::1]:80", ""},
      {"https://[fe80::1]:9", "[fe80::1]:9", ""},
      {"http://user:pass@p", "p:80", "Basic dXNlcjpwYXNz"},
      {"http://user@p", "p:80", "Basic dXNlcjo="},
      {"http://us%3Aer:p%3Ass@p", "p:80", "Basic dXM6ZXI6cDpzcw=="},
  };
  for (const Case& c : cases) {
    auto url = ParseParentProxyURL(c.url);
    // Ends the test here because the next line dereferences the URL.
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(CanonicalProxyAddress(*url), c.address) << c.url;
    EXPECT_EQ(ProxyAuthHeader(url), c.auth) << c.url;
  }
  EXPECT_EQ(ProxyAuthHeader(std::nullopt), "");
}

TEST(SandboxParentProxy, EnvironmentMap) {
  // "A" comes twice and keeps 2, "a" is a separate key, and "=empty" is stored under the empty
  // name.
  auto m = EnvToMap(std::vector<std::string>{"A=1", "novalue", "A=2", "a=3", "B==x=", "=empty"});
  EXPECT_EQ(
      m, (std::map<std::string, std::string>{{"A", "2"}, {"a", "3"}, {"B", "=x="}, {"", "empty"}}));
  ::setenv("ZEDOD_SBX_ENV_PROBE", "v=1", 1);
  EXPECT_EQ(EnvToMap(std::nullopt)["ZEDOD_SBX_ENV_PROBE"], "v=1");
  // An empty list is still a list and does not fall back on the process's environment.
  EXPECT_TRUE(EnvToMap(std::vector<std::string>{}).empty());
  ::unsetenv("ZEDOD_SBX_ENV_PROBE");
}

struct Resolved {
  std::string http, https;  // "host:port" to dial; empty when absent
};
Resolved Summary(const std::optional<ResolvedParentProxy>& r) {
  Resolved out;
  if (r && r->http_url) out.http = CanonicalProxyAddress(*r->http_url);
  if (r && r->https_url) out.https = CanonicalProxyAddress(*r->https_url);
  return out;
}

TEST(SandboxParentProxy, Resolution) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<ParentProxyConfig> config;
    Env env;
    // Kept apart from the two addresses, since a result with only one usable URL is still present.
    bool present;
    std::string http, https;
  };
  // A lone HTTP value appears in both columns because HTTPS falls back on it. The "upper over
  // lower" case lists the lower-case variable first, which shows that the name decides and not the
  // order of entries.
  const Case cases[] = {
      {"nothing", std::nullopt, {}, false, "", ""},
      {"config wins",
       ParentProxyConfig{.http = "cfg:1"},
       {"HTTP_PROXY=up:2", "http_proxy=lo:3"},
       true,
       "cfg:1",
       "cfg:1"},
      {"upper over lower",
       std::nullopt,
       {"http_proxy=lo:3", "HTTP_PROXY=up:2"},
       true,
       "up:2",
       "up:2"},
      {"lower alone", std::nullopt, {"http_proxy=lo:3"}, true, "lo:3", "lo:3"},
      {"https separately",
       std::nullopt,
       {"HTTP_PROXY=up:2", "https_proxy=https://s:4"},
       true,
       "up:2",
       "s:4"},
      {"only https", std::nullopt, {"HTTPS_PROXY=s:4"}, true, "", "s:4"},
      {"blank config skipped",
       ParentProxyConfig{.http = "  ", .https = "\t"},
       {"HTTP_PROXY=up:2"},
       true,
       "up:2",
       "up:2"},
      {"unusable scheme", std::nullopt, {"HTTP_PROXY=socks5://s:1"}, false, "", ""},
      {"unusable config blocks env",
       ParentProxyConfig{.http = "socks5://s:1"},
       {"HTTP_PROXY=up:2"},
       false,
       "",
       ""},
      {"names are case-sensitive", std::nullopt, {"Http_Proxy=x:1"}, false, "", ""},
  };
  for (const Case& c : cases) {
    // The list counts as given even when it is empty, so this process's variables stay out of the
    // "nothing" case.
    auto r = ResolveParentProxy(c.config, c.env);
    EXPECT_EQ(r.has_value(), c.present) << c.name;
    const Resolved s = Summary(r);
    EXPECT_EQ(s.http, c.http) << c.name;
    EXPECT_EQ(s.https, c.https) << c.name;
  }
}

TEST(SandboxParentProxy, NoProxySources) {
  auto bypass = [](std::optional<ParentProxyConfig> cfg, std::vector<std::string> env,
                   const char* host) {
    return ShouldBypassParentProxy(ResolveParentProxy(cfg, env), host);
  };
  // Two checks on the same input: the setting's list applies and the variable's does not, so the
  // lists replace one another and are not merged.
  EXPECT_TRUE(
      bypass(ParentProxyConfig{.http = "p:1", .no_proxy = "a.com"}, {"NO_PROXY=b.com"}, "a.com"));
  EXPECT_FALSE(
      bypass(ParentProxyConfig{.http = "p:1", .no_proxy = "a.com"}, {"NO_PROXY=b.com"}, "b.com"));
  // The same pairing for the two variables: with both set, only NO_PROXY counts, although it comes
  // second.
  EXPECT_TRUE(
      bypass(std::nullopt, {"HTTP_PROXY=p:1", "no_proxy=c.com", "NO_PROXY=b.com"}, "b.com"));
  EXPECT_FALSE(
      bypass(std::nullopt, {"HTTP_PROXY=p:1", "no_proxy=c.com", "NO_PROXY=b.com"}, "c.com"));
  EXPECT_TRUE(bypass(std::nullopt, {"HTTP_PROXY=p:1", "no_proxy=c.com"}, "c.com"));
  // Without a parent proxy everything goes direct.
  EXPECT_TRUE(bypass(std::nullopt, {"NO_PROXY=x"}, "example.com"));
}

TEST(SandboxParentProxy, Bypass) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"corp", "corp", true},
      {"corp", "a.b.corp", true},
      {"corp", "notcorp", false},
      {".corp", "corp", true},
      {".corp", "x.corp", true},
      {".corp", "xcorp", false},
      {"*.corp", "corp", true},
      {"*.corp", "x.CORP.", true},
      {"Corp.", "x.corp", true},
      {"host:8080", "host", true},
      {"[::1]:80", "::2", false},
      {"[2001:db8::1]:80", "2001:DB8::1", true},
      {"[2001:db8::2]", "2001:db8::2", true},
      {"192.168.1.1", "::ffff:192.168.1.1", true},
      {"192.168.1.1", "192.168.1.2", false},
      {"127.1", "x", false},
      {"0x0a.1", "10.0.0.1", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "0xa.1.2.3", true},
      {"10.0.0.0/8", "ten.example", false},  // names are never resolved
      {"10.0.0.0/33, ten.example", "10.1.2.3", false},
      {"10.0.0.0/33, ten.example", "ten.example", true},
      {"fd00::/8", "fd00::5", true},
      {"", "localhost", true},
      {"", "LOCALHOST.", true},
      {"", "127.9.9.9", true},
      {"", "[::1]", true},
      {"", "2130706433", true},
      {"", "example.com", false},
      {"*", "example.com", true},
      {" , ,a.com ,", "a.com", true},
      {"a.com", "", false},
  };
  for (const Case& c : cases) {
    // A parent must be present, or each check would return true before a rule is read. https_url
    // can stay empty because the decision does not look at the URLs.
    std::optional<ResolvedParentProxy> parent =
        ResolvedParentProxy{.http_url = ParseParentProxyURL("p:1"),
                            .https_url = {},
                            .no_proxy = ParseNoProxy(c.no_proxy)};
    EXPECT_EQ(ShouldBypassParentProxy(parent, c.host), c.direct) << c.no_proxy << " / " << c.host;
  }
}

TEST(SandboxParentProxy, NoProxyParsing) {
  // "*.A.com." loses its final dot, its capitals and its star in turn. The closing "*" sets the
  // flag but leaves the other rules in place, and "bad/99" adds nothing.
  const NoProxyRules r = ParseNoProxy(
      "*.A.com., .b.com, c.com:443, 1.2.3.4, [::1]:8, 10.0.0.0/8, "
      "bad/99, 0x7f.1, *");
  EXPECT_TRUE(r.all);
  EXPECT_EQ(r.suffixes, (std::vector<std::string>{".a.com", ".b.com", "c.com"}));
  // Ends the test before the indexing below could run past the vector.
  ASSERT_EQ(r.ips.size(), 3u);
  EXPECT_EQ(FormatIP(r.ips[0]), "1.2.3.4");
  EXPECT_EQ(FormatIP(r.ips[1]), "::1");
  EXPECT_EQ(FormatIP(r.ips[2]), "127.0.0.1");
  EXPECT_EQ(r.cidrs.size(), 1u);
  // A very long list with hostile entries parses without trouble.
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "h" + std::to_string(i) + ".example,";
  big += std::string("\0\xff,", 3) + std::string(100000, '.');
  // 20000 names, one entry for the NUL and 0xff bytes, and one for the run of dots, which loses a
  // single dot and stays long.
  EXPECT_EQ(ParseNoProxy(big).suffixes.size(), 20002u);
}

}  // namespace
}  // namespace zedod::sandbox
