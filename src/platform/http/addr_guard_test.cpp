#include "platform/http/addr_guard.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::platform::http {
namespace {

using fakegateway::FakeGateway;
using GuardResponse = fakegateway::Response;

TEST(AddrGuardTest, ClassifiesAddresses) {
  struct Case {
    const char* ip;
    AddrClass want;
  };
  const Case cases[] = {
      {"0.0.0.0", AddrClass::kUnspecified},
      {"::", AddrClass::kUnspecified},
      {"127.0.0.1", AddrClass::kLoopback},
      {"127.255.0.9", AddrClass::kLoopback},
      {"::1", AddrClass::kLoopback},
      {"::ffff:127.0.0.1", AddrClass::kLoopback},
      {"169.254.169.254", AddrClass::kMetadata},
      {"fd00:ec2::254", AddrClass::kMetadata},
      {"169.254.1.1", AddrClass::kLinkLocal},
      {"fe80::1", AddrClass::kLinkLocal},
      {"febf::1", AddrClass::kLinkLocal},
      {"224.0.0.251", AddrClass::kLinkLocalMulticast},
      {"ff02::1", AddrClass::kLinkLocalMulticast},
      {"ff12::1", AddrClass::kLinkLocalMulticast},
      {"224.0.1.1", AddrClass::kMulticast},
      {"239.255.255.250", AddrClass::kMulticast},
      {"ff05::2", AddrClass::kMulticast},
      {"10.1.2.3", AddrClass::kPrivate},
      {"172.16.0.1", AddrClass::kPrivate},
      {"172.31.255.255", AddrClass::kPrivate},
      {"192.168.1.1", AddrClass::kPrivate},
      {"::ffff:10.0.0.1", AddrClass::kPrivate},
      {"fc00::1", AddrClass::kPrivate},
      {"fdff::1", AddrClass::kPrivate},
      {"172.32.0.1", AddrClass::kPublic},
      {"172.15.0.1", AddrClass::kPublic},
      {"8.8.8.8", AddrClass::kPublic},
      {"100.64.0.1", AddrClass::kPublic},
      {"2001:4860::8888", AddrClass::kPublic},
      {"fec0::1", AddrClass::kPublic},
  };
  for (const Case& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(AddrClassName(Classify(*ip)), AddrClassName(c.want)) << c.ip;
  }
}

TEST(AddrGuardTest, ParsesOnlyPlainAddresses) {
  for (const char* bad : {"", "localhost", "[::1]", "1.2.3", "1.2.3.4.5", "256.1.1.1",
                          "fe80::1%eth0", "01.2.3.4x", "::ffff:1.2.3.4:5"}) {
    EXPECT_FALSE(IP::Parse(bad)) << bad;
  }
  EXPECT_FALSE(IP::Parse(std::string("1.2.3.4\0", 8)));
  EXPECT_FALSE(IP::Parse(std::string(5000, '1')));
  EXPECT_EQ(IP::Parse("::ffff:192.168.0.1")->String(), "192.168.0.1");
  EXPECT_TRUE(IP::Parse("::ffff:192.168.0.1")->Is4());
  EXPECT_EQ(IP::Parse("2001:DB8::1")->String(), "2001:db8::1");
}

TEST(AddrGuardTest, SplitsAndJoinsHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {":8080", "", "8080", nullptr},
      {"example.com", nullptr, nullptr, "address example.com: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.err != nullptr) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().What(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().What();
    EXPECT_EQ(got->first, c.host);
    EXPECT_EQ(got->second, c.port);
    EXPECT_EQ(JoinHostPort(got->first, got->second), c.in);
  }
}

TEST(AddrGuardTest, RedactsUserInformation) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:secret@example.com/hook", "https://***@example.com/hook"},
      {"http://token@example.com", "http://***@example.com"},
      {"http://a@b:c@example.com:81/x?y=1@2", "http://***@example.com:81/x?y=1@2"},
      {"http://example.com/path@x", "http://example.com/path@x"},
      {"http://example.com?q=a@b", "http://example.com?q=a@b"},
      {"not a url @ all", "not a url @ all"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

std::string LowerName(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A resolver standing in for DNS: fixed answers per name (any letter case),
// each question counted.
class FakeResolver {
 public:
  void Answer(std::string host, std::vector<std::string> ips) { answers_[host] = std::move(ips); }
  int Asked(const std::string& host) {
    std::lock_guard lock(mu_);
    return asked_[LowerName(host)];
  }
  LookupIP Lookup() {
    return [this](const base::Context&, const std::string& host) -> base::Result<std::vector<IP>> {
      {
        std::lock_guard lock(mu_);
        ++asked_[LowerName(host)];
      }
      auto it = answers_.find(LowerName(host));
      if (it == answers_.end()) return base::Fail(base::Error("lookup " + host + ": no such host"));
      std::vector<IP> out;
      for (const auto& s : it->second) out.push_back(*IP::Parse(s));
      return out;
    };
  }

 private:
  std::map<std::string, std::vector<std::string>> answers_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

// Lets loopback through, as a test allow-list would, and refuses the rest of
// the non-public classes.
base::Status AllowLoopback(std::string_view host, const IP& ip, AddrClass cls) {
  if (cls == AddrClass::kLoopback) return base::Ok();
  return RefuseNonPublic(host, ip, cls);
}

TEST(AddrGuardTest, PickChecksEveryAddressBeforeAnswering) {
  FakeResolver dns;
  dns.Answer("mixed.test", {"93.184.216.34", "10.0.0.7"});
  dns.Answer("public.test", {"93.184.216.34", "2606:2800:220:1::1"});
  dns.Answer("empty.test", {});
  AddrGuard guard{.lookup = dns.Lookup(), .prefix = "ssrf: "};
  auto ctx = base::Context::Background();

  auto ok = guard.Pick(ctx, "public.test:443");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(ok->String(), "93.184.216.34");

  struct Case {
    const char* hostport;
    const char* err;
  };
  const Case cases[] = {
      {"mixed.test:80", "mixed.test resolves to private address 10.0.0.7"},
      {"empty.test:80", "ssrf: no addresses for empty.test"},
      {"nowhere.test:80", "ssrf: dns lookup nowhere.test: lookup nowhere.test: no such host"},
      {"127.0.0.1:80", "127.0.0.1 resolves to loopback address 127.0.0.1"},
      {"[::ffff:169.254.169.254]:80",
       "::ffff:169.254.169.254 resolves to metadata address 169.254.169.254"},
      {"no-port", "ssrf: invalid dial addr \"no-port\": address no-port: missing port in address"},
  };
  for (const Case& c : cases) {
    auto got = guard.Pick(ctx, c.hostport);
    ASSERT_FALSE(got) << c.hostport;
    EXPECT_EQ(got.error().What(), c.err);
  }
  EXPECT_EQ(dns.Asked("127.0.0.1"), 0);  // literals are never looked up
}

TEST(AddrGuardTest, SystemResolverAnswersLocalhost) {
  auto got = SystemLookupIP(base::Context::Background(), "localhost");
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_FALSE(got->empty());
  for (const IP& ip : *got) EXPECT_EQ(Classify(ip), AddrClass::kLoopback) << ip.String();
}

class AddrGuardClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(n);
  }
  Client Guarded(AddrCheck check, int max_redirects = 0) {
    AddrGuard guard{.lookup = dns_.Lookup(), .check = std::move(check), .prefix = "ssrf: "};
    ClientOptions opts{.timeout = std::chrono::seconds(10), .max_redirects = max_redirects};
    guard.Install(opts);
    return Client(opts);
  }
  std::string Url(const std::string& host, const std::string& path = "/") {
    return "http://" + host + ":" + std::to_string(gw_.Port()) + path;
  }
  FakeResolver dns_;
  FakeGateway gw_;
};

TEST_F(AddrGuardClientTest, NameOnlyTheSeamKnowsReachesTheCheckedAddress) {
  dns_.Answer("hooks.pinned.invalid", {"127.0.0.1"});
  gw_.Enqueue(GuardResponse::Json("{}"));
  Client client = Guarded(AllowLoopback);
  Request req{.method = "POST", .url = Url("Hooks.Pinned.Invalid", "/h"), .body = "{}"};
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(gw_.Requests().at(0).Header("Host"),
            "Hooks.Pinned.Invalid:" + std::to_string(gw_.Port()));
  EXPECT_EQ(dns_.Asked("Hooks.Pinned.Invalid"), 1);
}

TEST_F(AddrGuardClientTest, RefusedAddressOpensNoConnection) {
  // A listener of our own, to see that nothing knocks.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string port = std::to_string(ntohs(sa.sin_port));

  dns_.Answer("inside.test", {"127.0.0.1"});
  Client client = Guarded(RefuseNonPublic);
  for (const std::string& url :
       {"http://inside.test:" + port + "/", "http://u:pw@127.0.0.1:" + port + "/"}) {
    auto resp = client.Do(base::Context::Background(), Request{.url = url});
    ASSERT_FALSE(resp) << url;
    EXPECT_NE(resp.error().What().find("resolves to loopback address 127.0.0.1"), std::string::npos)
        << resp.error().What();
    EXPECT_EQ(resp.error().What().find("pw"), std::string::npos) << resp.error().What();
  }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0) << "a connection reached the listener";
  ::close(fd);
}

TEST_F(AddrGuardClientTest, EachRedirectHopIsResolvedAndChecked) {
  dns_.Answer("first.test", {"127.0.0.1"});
  dns_.Answer("second.test", {"127.0.0.1"});
  dns_.Answer("private.test", {"10.9.9.9"});
  gw_.SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.path == "/start") {
      return GuardResponse::Json("", 302).Header("Location", Url("second.test", "/next"));
    }
    if (r.path == "/next") return GuardResponse::Json("", 307).Header("Location", "/end");
    if (r.path == "/evil") {
      return GuardResponse::Json("", 301).Header("Location", Url("private.test", "/x"));
    }
    return GuardResponse::Json(R"({"at":")" + r.method + R"("})");
  });
  Client client = Guarded(AllowLoopback, 10);

  Request req{.method = "POST", .url = Url("first.test", "/start"), .body = "{}"};
  req.headers.Set("Authorization", "Bearer t");
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(ReadAll(*resp->body).bytes, R"({"at":"GET"})");
  EXPECT_EQ(resp->url, Url("second.test", "/end"));
  EXPECT_EQ(dns_.Asked("first.test"), 1);
  EXPECT_EQ(dns_.Asked("second.test"), 2);
  auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
  EXPECT_FALSE(reqs[1].HasHeader("Authorization"));

  auto refused = client.Do(base::Context::Background(), Request{.url = Url("first.test", "/evil")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().What().find("private.test resolves to private address 10.9.9.9"),
            std::string::npos)
      << refused.error().What();
}

TEST_F(AddrGuardClientTest, RedirectLoopStopsAfterTheLimit) {
  dns_.Answer("loop.test", {"127.0.0.1"});
  gw_.SetHandler([&](const fakegateway::RecordedRequest&) {
    return GuardResponse::Json("", 302).Header("Location", "/again");
  });
  Client client = Guarded(AllowLoopback, 3);
  auto resp = client.Do(base::Context::Background(), Request{.url = Url("loop.test", "/")});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().What(),
            "Get \"" + Url("loop.test", "/again") + "\": stopped after 3 redirects");
  EXPECT_EQ(gw_.Requests().size(), 4u);
}

TEST_F(AddrGuardClientTest, WithoutFollowingARedirectIsTheAnswer) {
  dns_.Answer("hop.test", {"127.0.0.1"});
  gw_.Enqueue(GuardResponse::Json("", 302).Header("Location", "http://elsewhere.test/"));
  Client client = Guarded(AllowLoopback, 0);
  auto resp = client.Do(base::Context::Background(), Request{.url = Url("hop.test")});
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(dns_.Asked("elsewhere.test"), 0);
}

}  // namespace
}  // namespace zedod::platform::http
