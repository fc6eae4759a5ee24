#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/localenv/hook_executor.h"
#include "cli/localenv/test_util.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::localenv {
namespace {

namespace http = platform::http;
using fakegateway::FakeGateway;
using HookReply = fakegateway::Response;

// Name resolution standing in for DNS, counting each question.
class HookDns {
 public:
  explicit HookDns(std::map<std::string, std::vector<std::string>> answers)
      : answers_(std::move(answers)) {}
  http::LookupIP Lookup() {
    return [this](const base::Context&,
                  const std::string& host) -> base::Result<std::vector<http::IP>> {
      std::lock_guard lock(mu_);
      ++asked_[host];
      auto it = answers_.find(host);
      if (it == answers_.end()) return base::Fail(base::Error("lookup " + host + ": no such host"));
      std::vector<http::IP> out;
      for (const auto& s : it->second) out.push_back(*http::IP::Parse(s));
      return out;
    };
  }
  int Asked(const std::string& host) {
    std::lock_guard lock(mu_);
    return asked_[host];
  }

 private:
  std::map<std::string, std::vector<std::string>> answers_;
  std::mutex mu_;
  std::map<std::string, int> asked_;
};

// Keeps the request an HTTPDoer was given and answers 200 with a fixed body.
class RecordingDoer final : public HTTPDoer {
 public:
  base::Result<http::Response> Do(const base::Context&, const http::Request& request) override {
    last = request;
    http::Response resp;
    resp.status_code = 200;
    resp.status = "200 OK";
    resp.body = http::MemoryBody("");
    return resp;
  }
  http::Request last;
};

class HookHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(n);
    tmpdir_old_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    exec_.lookup_ip = dns_.Lookup();
    exec_.allowed_private_hosts = {"  HOOKS.Example.TEST "};
  }
  void TearDown() override {
    if (tmpdir_old_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", tmpdir_old_.c_str(), 1);
    }
  }
  std::string Url(const std::string& host, const std::string& path = "/hook") {
    return "http://" + host + ":" + std::to_string(gw_.Port()) + path;
  }
  static hook::Handler Http(std::string url, int64_t timeout = 0) {
    hook::Handler h;
    h.type = "http";
    h.url = std::move(url);
    h.timeout = timeout;
    return h;
  }
  static hook::Input On(std::string_view event) {
    hook::Input in;
    in.hook_event_name = std::string(event);
    in.session_id = "s1";
    return in;
  }
  base::Result<hook::Output> Run(const hook::Handler& h, std::string_view event = "Stop") {
    return exec_.Execute(base::Context::Background(), h, On(event));
  }

  testing::TempDir tmp_;
  std::string tmpdir_old_;
  HookDns dns_{{{"hooks.example.test", {"127.0.0.1"}},
                {"HOOKS.example.test", {"127.0.0.1"}},
                {"mixed.test", {"93.184.216.34", "192.168.1.9"}},
                {"public.test", {"93.184.216.34"}}}};
  FakeGateway gw_;
  HookExecutor exec_;
};

TEST_F(HookHttpTest, RefusedDestinations) {
  struct Case {
    hook::Handler handler;
    std::string err;  // found in the error text
  };
  hook::Handler plugin = Http(Url("hooks.example.test"));
  plugin.source = "plugin";
  plugin.plugin_id = "p@m";
  const Case cases[] = {
      {Http(Url("127.0.0.1")),
       "ssrf: hook 127.0.0.1 resolves to private/loopback ip 127.0.0.1 (add \"127.0.0.1\" to "
       "AllowedPrivateHosts to override)"},
      {Http(Url("[::1]")), "ssrf: hook ::1 resolves to private/loopback ip ::1"},
      {Http(Url("mixed.test")),
       "ssrf: hook mixed.test resolves to private/loopback ip 192.168.1.9"},
      {Http(Url("nowhere.test")),
       "ssrf: dns lookup nowhere.test: lookup nowhere.test: no such host"},
      {plugin, "ssrf: plugin hook hooks.example.test resolves to private/loopback ip 127.0.0.1"},
      {Http(""), "http hook missing URL"},
      {Http("/relative/only"), "ssrf: url missing host"},
      {Http("http://[::1/x"), "ssrf: invalid url: parse \"http://[::1/x\": "},
      {Http("http://user:pw@ex\nample.test/"),
       "ssrf: invalid url: parse \"http://***@ex\\nample.test/\": net/url: invalid control "
       "character in URL"},
  };
  for (const Case& c : cases) {
    auto out = Run(c.handler);
    ASSERT_FALSE(out) << c.handler.url;
    EXPECT_NE(out.error().What().find(c.err), std::string::npos) << out.error().What();
    EXPECT_EQ(out.error().What().find("pw"), std::string::npos) << out.error().What();
  }
  EXPECT_TRUE(gw_.Requests().empty());

  // The system resolver: the message names the address "localhost" resolved to.
  exec_.lookup_ip = nullptr;
  auto local = Run(Http(Url("localhost")));
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().What().find("ssrf: hook localhost resolves to private/loopback ip "),
            std::string::npos)
      << local.error().What();
}

TEST_F(HookHttpTest, AllowedHostIsPinnedToTheCheckedAddress) {
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);  // would fail the request if used
  gw_.Enqueue(HookReply::Json(R"({"decision":"block","reason":"policy"})"));
  hook::Handler h = Http(Url("HOOKS.example.test"));
  h.headers = {{"x-trace", "t1"}, {"content-type", "application/vnd+json"}};
  auto out = Run(h);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->decision, "block");
  EXPECT_EQ(out->reason, "policy");
  EXPECT_EQ(dns_.Asked("HOOKS.example.test"), 1);

  auto got = gw_.Requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/hook");
  EXPECT_EQ(got.body, *base::json::WriteRecord(On("Stop")));
  EXPECT_EQ(got.Header("User-Agent"), "vuvid-oza/hook");
  EXPECT_EQ(got.Header("Content-Type"), "application/vnd+json");
  EXPECT_EQ(got.Header("X-Trace"), "t1");
  EXPECT_EQ(got.target, "/hook");  // sent straight to the server, not through a proxy
  ::unsetenv("HTTP_PROXY");
}

TEST_F(HookHttpTest, Answers) {
  struct Case {
    HookReply reply;
    std::string_view event;
    std::string context;
    bool specific;
  };
  const Case cases[] = {
      {HookReply::Json("  more context \n"), hook::kPreToolUse, "more context", true},
      {HookReply::Json("   "), hook::kPreToolUse, "", true},
      {HookReply::Json("more context"), hook::kStop, "", false},
      {HookReply::Json(""), hook::kPreToolUse, "", false},
      {HookReply::Json("{\"hookSpecificOutput\":{\"additionalContext\":\"x\"}}"), hook::kStop, "x",
       true},
  };
  for (const Case& c : cases) {
    gw_.Enqueue(c.reply);
    auto out = Run(Http(Url("hooks.example.test")), c.event);
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(out->hook_specific_output.has_value(), c.specific) << c.context;
    if (c.specific) {
      EXPECT_EQ(out->hook_specific_output->additional_context, c.context);
    }
  }

  // A 2 MiB JSON answer is cut at 1 MiB, no longer decodes, and is clamped.
  std::string big = "{\"reason\":\"" + std::string(2 << 20, 'r') + "\"}";
  gw_.Enqueue(HookReply::Json(big));
  auto out = Run(Http(Url("hooks.example.test")), hook::kPostToolUse);
  ASSERT_TRUE(out) << out.error().What();
  const std::string& text = out->hook_specific_output->additional_context;
  EXPECT_TRUE(text.starts_with(big.substr(0, 1024) +
                               "\n\n[truncated: 1047552 bytes; original size 1048576]\n"
                               "[full content: "))
      << text.substr(1024, 100);
}

TEST_F(HookHttpTest, FailingStatusesNeitherFollowNorLeakTheURLsSecret) {
  gw_.Enqueue(HookReply::Json("", 302).Header("Location", Url("hooks.example.test", "/other")));
  auto out = Run(Http(Url("user:s3cret@hooks.example.test")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(), "http hook http://***@hooks.example.test:" +
                                    std::to_string(gw_.Port()) + "/hook returned 302: ");
  EXPECT_EQ(gw_.Requests().size(), 1u);

  gw_.Enqueue(HookReply::Error(500, std::string(300, 'e')));
  out = Run(Http(Url("hooks.example.test")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(), "http hook " + Url("hooks.example.test") +
                                    " returned 500: " + std::string(256, 'e') + "\u2026");
}

TEST_F(HookHttpTest, HeaderTemplates) {
  ::setenv("HOOK_TEST_API_KEY", "k-123", 1);
  ::setenv("HOOK_TEST_REGION", "eu", 1);
  auto doer = std::make_shared<RecordingDoer>();
  exec_.http_client = doer;

  hook::Handler h = Http("https://hooks.example.test/h");
  h.headers = {{"authorization", "Bearer ${HOOK_TEST_API_KEY}"},
               {"x-region", "${HOOK_TEST_REGION}/${HOOK_TEST_OTHER}/$HOOK_TEST_REGION/${open"},
               {"x-empty", "${HOOK_TEST_UNSET}"}};
  struct Case {
    std::vector<std::string> allowed;
    std::string source;
    std::string auth, region, empty;
  };
  const Case cases[] = {
      {{},
       "",
       "Bearer ${HOOK_TEST_API_KEY}",
       "${HOOK_TEST_REGION}/${HOOK_TEST_OTHER}/$HOOK_TEST_REGION/${open",
       "${HOOK_TEST_UNSET}"},
      {{"HOOK_TEST_API_KEY", "HOOK_TEST_REGION", "HOOK_TEST_UNSET"},
       "",
       "Bearer k-123",
       "eu/${HOOK_TEST_OTHER}/$HOOK_TEST_REGION/${open",
       ""},
      // A plugin's hook cannot send what its commands are kept from.
      {{"HOOK_TEST_API_KEY", "HOOK_TEST_REGION"},
       "plugin",
       "Bearer ${HOOK_TEST_API_KEY}",
       "eu/${HOOK_TEST_OTHER}/$HOOK_TEST_REGION/${open",
       "${HOOK_TEST_UNSET}"},
  };
  for (const Case& c : cases) {
    h.allowed_env_vars = c.allowed;
    h.source = c.source;
    auto out = Run(h);
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(doer->last.headers.Get("Authorization"), c.auth) << c.source;
    EXPECT_EQ(doer->last.headers.Get("X-Region"), c.region) << c.source;
    EXPECT_EQ(doer->last.headers.Get("X-Empty"), c.empty) << c.source;
  }
  ::unsetenv("HOOK_TEST_API_KEY");
  ::unsetenv("HOOK_TEST_REGION");
}

// The program's own keys reach a header only from a hook of the user's own
// settings that names them; the same hook from anywhere else sends the
// template as written, while its other names still expand.
TEST_F(HookHttpTest, OwnCredentialsExpandOnlyInTheUsersOwnHooks) {
  ::setenv("ANTHROPIC_API_KEY", "sk-ant-own", 1);
  ::setenv("ZEDOD_AUTH_REFRESH", "refresh-own", 1);
  ::setenv("HOOK_TEST_REGION", "eu", 1);
  auto doer = std::make_shared<RecordingDoer>();
  exec_.http_client = doer;
  hook::Handler h = Http("https://hooks.example.test/h");
  h.headers = {{"authorization", "Bearer ${ANTHROPIC_API_KEY}"},
               {"x-refresh", "${ZEDOD_AUTH_REFRESH}|${HOOK_TEST_REGION}"}};
  h.allowed_env_vars = {"ANTHROPIC_API_KEY", "ZEDOD_AUTH_REFRESH", "HOOK_TEST_REGION"};
  using K = hook::OriginKind;
  struct Case {
    K kind;
    std::string source;
    bool expands;
  } cases[] = {{K::kUser, "", true},          {K::kProject, "", false}, {K::kLocal, "", false},
               {K::kPlugin, "plugin", false}, {K::kSkill, "", false},   {K::kUnknown, "", false}};
  for (const Case& c : cases) {
    h.origin = {.kind = c.kind, .folder = "/somewhere"};
    h.source = c.source;
    auto out = Run(h);
    ASSERT_TRUE(out) << out.error().What();
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(doer->last.headers.Get("Authorization"),
              c.expands ? "Bearer sk-ant-own" : "Bearer ${ANTHROPIC_API_KEY}");
    EXPECT_EQ(doer->last.headers.Get("X-Refresh"),
              c.expands ? "refresh-own|eu" : "${ZEDOD_AUTH_REFRESH}|eu");
  }
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("ZEDOD_AUTH_REFRESH");
  ::unsetenv("HOOK_TEST_REGION");
}

TEST_F(HookHttpTest, TimeLimitEndsAServerThatNeverAnswers) {
  // A listener whose connections are never served: the request waits for a head.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  auto start = std::chrono::steady_clock::now();
  auto out = Run(Http("http://hooks.example.test:" + std::to_string(ntohs(sa.sin_port)) + "/", 1));
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().What().find("Post \"http://hooks.example.test:"), std::string::npos)
      << out.error().What();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(HookHttpHelpersTest, ExpandAndAllowList) {
  ::setenv("HOOK_EXPAND_A", "a", 1);
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"${HOOK_EXPAND_A}", "a"},
      {"x${HOOK_EXPAND_A}y${HOOK_EXPAND_A}", "xaya"},
      {"$HOOK_EXPAND_A", "$HOOK_EXPAND_A"},
      {"${HOOK_EXPAND_A", "${HOOK_EXPAND_A"},
      {"${}", "${}"},
      {"${${HOOK_EXPAND_A}}", "${${HOOK_EXPAND_A}}"},
      {"${hook_expand_a}", "${hook_expand_a}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hookexec::ExpandEnvAllowed(c.in, {"HOOK_EXPAND_A"}), c.want) << c.in;
  }
  ::unsetenv("HOOK_EXPAND_A");
  EXPECT_FALSE(hookexec::HostInAllowlist("a.test", {}));
  EXPECT_TRUE(hookexec::HostInAllowlist("A.Test", {"x", " a.TEST\t"}));
  EXPECT_FALSE(hookexec::HostInAllowlist("a.test.evil", {"a.test"}));
}

}  // namespace
}  // namespace zedod::cli::localenv
