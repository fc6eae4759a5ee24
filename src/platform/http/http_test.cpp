/*
 * Runs the HTTP client against fake gateways and checks both ends of an exchange: what Do and the
 * body return, and what the gateway recorded. The fixture clears the proxy variables before each
 * test and supplies a gateway and a default client. Tests either queue answers with Enqueue or
 * install a handler that answers by path; those about failures before sending also check that the
 * gateway recorded nothing. The helpers for URLs, header lines and proxy lists are tested as plain
 * functions, mostly from tables of cases.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::platform::http {
namespace {

using fakegateway::Chunk;
using fakegateway::FakeGateway;
using std::chrono::milliseconds;
using FakeResponse = fakegateway::Response;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    // Only the first Set of a name saves the old value. A second Set would otherwise save the
    // test's own value and the destructor would restore that.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was not set at all, which differs from set but empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value removes the variable for the length of the test.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Guards nest: one inside a test is destroyed before the fixture's, so it puts back the cleared
  // state, and the fixture's then puts back the machine's own values.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// No proxy settings leak in from the machine running the tests.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.Set(n, nullptr);
    }
  }
  // Members are destroyed in reverse order: the client goes first, then the gateway, and the
  // environment is restored last, when neither is left to see it.
  EnvGuard env_;
  FakeGateway gw_;
  Client client_;
};

// Checks the request as the gateway received it, not just the answer, since a header added on the
// way shows only there.
TEST_F(HttpTest, SendsExactlyTheCallersHeadersAndBody) {
  gw_.Enqueue(FakeResponse::Json(R"({"ok":true})").Header("x-trace-id", "tr-1"));
  Request req{.method = "POST", .url = gw_.BaseUrl() + "/v1/responses?alt=sse"};
  req.headers.Set("Authorization", "Bearer tok");
  req.headers.Set("X-Session-ID", "s1");
  req.body = R"({"model":"openai/gpt"})";

  auto resp = client_.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->status, "200 OK");
  // The gateway sent the name as "x-trace-id"; finding it under another spelling shows that the
  // lookup ignores letter case.
  EXPECT_EQ(resp->headers.Get("X-Trace-Id"), "tr-1");
  EXPECT_EQ(ReadAll(*resp->body).bytes, R"({"ok":true})");

  auto got = gw_.Requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/responses?alt=sse");
  EXPECT_EQ(got.path, "/v1/responses");
  EXPECT_EQ(got.body, R"({"model":"openai/gpt"})");
  EXPECT_EQ(got.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(got.Header("X-Session-ID"), "s1");
  // The one header checked here that the caller did not set: the client offers gzip because it
  // will decode it itself.
  EXPECT_EQ(got.Header("Accept-Encoding"), "gzip");
  // libcurl adds some of these by itself, such as Accept and a form Content-Type on a POST, so the
  // client has to suppress them.
  for (const char* absent : {"User-Agent", "Accept", "Content-Type", "Expect"}) {
    EXPECT_FALSE(got.HasHeader(absent)) << absent;
  }
}

// Callers need the status, Retry-After and body of a refusal to decide what to do, so Do fails
// only when no response arrives.
TEST_F(HttpTest, ErrorStatusIsAResponseNotAFailure) {
  gw_.Enqueue(FakeResponse::Error(429, R"({"error":"slow down"})").Header("Retry-After", "3"));
  auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/x"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 429);
  EXPECT_EQ(resp->headers.Get("retry-after"), "3");
  EXPECT_EQ(ReadAll(*resp->body).bytes, R"({"error":"slow down"})");
}

TEST_F(HttpTest, HeadArrivesBeforeTheBodyEnds) {
  // The stream never ends: Do and the first read must not wait for its end.
  gw_.Enqueue(FakeResponse::Sse({{"data: 1\n\n", {}}}).Hang());
  auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/s"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  char buf[64];
  auto n = resp->body->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: 1\n\n");
  resp->body->Close();
  // The answer hangs, so the gateway can become idle only if Close really ends the transfer
  // instead of waiting for the body.
  EXPECT_TRUE(gw_.WaitForIdle(milliseconds(5000)));
}

TEST_F(HttpTest, CancellationMidStreamReturnsPromptly) {
  gw_.Enqueue(FakeResponse::Sse({{"data: 1\n\n", {}}}).Hang());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto resp = client_.Do(ctx, {.url = gw_.BaseUrl() + "/s"});
  ASSERT_TRUE(resp);
  char buf[64];
  // Takes the only event there is, so that the next Read has nothing to return and must wait.
  ASSERT_TRUE(resp->body->Read(buf));

  // The pause lets the main thread get into its blocking Read before the cancel comes. A jthread
  // joins when destroyed, so a failed ASSERT below can return early without ending the process.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto n = resp->body->Read(buf);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kCanceled)) << n.error().What();
  // Far more than the 50 ms pause, to allow for a slow machine, yet still a bound that a Read deaf
  // to the cancel would miss.
  EXPECT_LT(waited, milliseconds(2000));
  resp->body->Close();
  EXPECT_TRUE(gw_.WaitForIdle(milliseconds(5000)));
}

TEST_F(HttpTest, CancelledBeforeTheHeadFailsLikeGo) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before Do is called, so the error can come only from the context and not from a
  // transfer under way.
  cancel();
  std::string url = gw_.BaseUrl() + "/x";
  auto resp = client_.Do(ctx, {.method = "POST", .url = url, .body = "{}"});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kCanceled));
  // The whole text is compared because the form is part of the contract: the method written as
  // "Post", the URL in quotes, then the cause.
  EXPECT_EQ(resp.error().What(), "Post \"" + url + "\": context canceled");
}

TEST_F(HttpTest, ReadDeadlineBoundsTheWaitForBytes) {
  gw_.Enqueue(FakeResponse::Sse({{": hi\n\n", {}}}).Hang());
  auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/s"});
  ASSERT_TRUE(resp);
  char buf[64];
  ASSERT_TRUE(resp->body->Read(buf));
  // Set after the first read, so it bounds only the second one, which has no bytes to return and
  // must end with the deadline's own error.
  resp->body->SetReadDeadline(std::chrono::steady_clock::now() + milliseconds(100));
  auto n = resp->body->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), kErrReadDeadline));
}

TEST_F(HttpTest, BrokenOffBodyIsAnErrorNotAnEnd) {
  // Both framings are tried because a chunked body and an unchunked one mark their end
  // differently, so a cut has to be noticed in different ways.
  for (bool chunked : {true, false}) {
    FakeResponse r = FakeResponse::Sse({{"data: 1\n\n", {}}}).Abort();
    r.chunked = chunked;
    gw_.Enqueue(r);
    auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/s"});
    ASSERT_TRUE(resp);
    ReadAllResult all = ReadAll(*resp->body);
    // What came before the break is still handed over, along with the error, so a caller can tell
    // a partial answer from a whole one.
    EXPECT_EQ(all.bytes, "data: 1\n\n");
    EXPECT_TRUE(all.err.has_value()) << "chunked=" << chunked;
  }
}

TEST_F(HttpTest, GzipIsDecodedTransparently) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  gw_.Enqueue(FakeResponse::Sse(body, 100).Gzip());
  auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/s"});
  ASSERT_TRUE(resp);
  // The header must go once the bytes are decoded, or a caller that trusts it would try to decode
  // plain text.
  EXPECT_FALSE(resp->headers.Has("Content-Encoding"));
  EXPECT_EQ(ReadAll(*resp->body).bytes, body);

  // A caller that chooses its own encoding gets the bytes as sent.
  gw_.Enqueue(FakeResponse::Json("{}").Gzip());
  Request raw{.url = gw_.BaseUrl() + "/j"};
  raw.headers.Set("Accept-Encoding", "gzip");
  resp = client_.Do(base::Context::Background(), raw);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->headers.Get("Content-Encoding"), "gzip");
  // These two bytes open every gzip stream, so seeing them shows the body was left as sent.
  EXPECT_EQ(ReadAll(*resp->body).bytes.substr(0, 2), "\x1f\x8b");
}

TEST_F(HttpTest, LargeBodiesArriveWhole) {
  std::string big(3 * 1024 * 1024, 'x');
  // Marks every 977th byte with a letter that depends on its position, so a lost or swapped piece
  // changes the result. Byte 0 becomes 'a'; byte 977 becomes 'p', as 977 % 26 is 15.
  for (std::size_t i = 0; i < big.size(); i += 977) big[i] = char('a' + i % 26);
  gw_.Enqueue(FakeResponse::Sse(big, 65536));
  auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/big"});
  ASSERT_TRUE(resp);
  ReadAllResult all = ReadAll(*resp->body);
  EXPECT_FALSE(all.err);
  // Compared inside EXPECT_TRUE rather than EXPECT_EQ, so that a failure does not print megabytes.
  EXPECT_TRUE(all.bytes == big);
}

TEST_F(HttpTest, ProxyFromEnvironmentInBothLetterCases) {
  struct Case {
    const char* name;
    const char* value;
    const char* url;
    std::string want;
  };
  // The first four rows pair each variable with its own scheme. The fifth shows that HTTP_PROXY
  // does not serve an https URL, and the last three that loopback hosts, by address or by name,
  // get no proxy.
  const Case cases[] = {
      {"HTTP_PROXY", "http://p:1", "http://example.com/x", "http://p:1"},
      {"http_proxy", "http://q:2", "http://example.com/x", "http://q:2"},
      {"HTTPS_PROXY", "http://p:3", "https://example.com/x", "http://p:3"},
      {"https_proxy", "http://q:4", "https://example.com/x", "http://q:4"},
      {"HTTP_PROXY", "http://p:1", "https://example.com/x", ""},
      {"HTTPS_PROXY", "http://p:3", "https://127.0.0.1:8/x", ""},
      {"HTTPS_PROXY", "http://p:3", "https://localhost/x", ""},
      {"HTTPS_PROXY", "http://p:3", "https://[::1]:9/x", ""},
  };
  for (const Case& c : cases) {
    // A guard for each row, so that one row's variable is gone before the next row is tried.
    EnvGuard env;
    env.Set(c.name, c.value);
    EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.name << " " << c.url;
  }
  EnvGuard both;
  both.Set("HTTP_PROXY", "http://upper:1");
  both.Set("http_proxy", "http://lower:1");
  // With both spellings set, the upper-case one wins.
  EXPECT_EQ(ProxyFromEnvironment("http://example.com"), "http://upper:1");
}

TEST(NoProxy, ExemptsHostsUnderAnEntry) {
  struct Case {
    const char* host;
    const char* list;
    bool want;
  };
  // An entry matches a whole host or a suffix that starts at a dot: "a.example" lies under
  // "example", but "notexample" does not. Blanks, empty entries, a leading dot and the brackets of
  // an IPv6 address are ignored. An entry of "." alone matches nothing, and an empty host is not
  // exempt even under "*".
  const Case cases[] = {
      {"a.example", "example", true},      {"a.example", ".example", true},
      {"example", "example", true},        {"A.Example", " ,EXAMPLE", true},
      {"notexample", "example", false},    {"example.org", "example", false},
      {"anything", "*", true},             {"host", "", false},
      {"::1", "[::1]", true},              {"10.0.0.1", "10.0.0.1,b", true},
      {"a.b.example", "x, b.example", true}, {"", "*", false},
      {"example", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.host, c.list), c.want) << c.host << " in " << c.list;
  }
  // A proxy given without a scheme counts as an HTTP one, and HTTP proxies are sent the name
  // itself. So are socks5h proxies, while for socks5 and socks4 the client resolves it first.
  EXPECT_TRUE(ProxyResolvesNames("proxy:3128"));
  EXPECT_TRUE(ProxyResolvesNames("HTTP://proxy:3128"));
  EXPECT_TRUE(ProxyResolvesNames("socks5h://proxy:1080"));
  EXPECT_FALSE(ProxyResolvesNames("socks5://proxy:1080"));
  EXPECT_FALSE(ProxyResolvesNames("socks4://proxy:1080"));
}

TEST_F(HttpTest, RequestsGoThroughTheEnvironmentsProxy) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    EnvGuard env;
    // The gateway plays the proxy here. The client was built before the variable was set, so the
    // environment has to be read for each request and not once at construction.
    std::string proxy = gw_.BaseUrl();
    env.Set(name, proxy.c_str());
    gw_.Enqueue(FakeResponse::Json("{}"));
    // Names under .invalid are reserved never to resolve, so an answer proves that the request
    // went to the proxy without a local lookup.
    auto resp = client_.Do(base::Context::Background(), {.url = "http://example.invalid/p?q=1"});
    ASSERT_TRUE(resp) << resp.error().What();
    EXPECT_EQ(ReadAll(*resp->body).bytes, "{}");
    // A proxy is sent the absolute URL as the request target, where a server reached directly gets
    // only the path and query.
    EXPECT_EQ(gw_.Requests().back().target, "http://example.invalid/p?q=1") << name;
  }
  // A loopback target ignores the proxy (here an unreachable one).
  EnvGuard env;
  env.Set("HTTP_PROXY", "http://127.0.0.1:1");
  gw_.Enqueue(FakeResponse::Json("{}"));
  auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/direct"});
  ASSERT_TRUE(resp) << resp.error().What();
}

TEST_F(HttpTest, RedirectsFollowedOrReturned) {
  gw_.SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.path == "/from") {
      FakeResponse redirect = FakeResponse::Error(302, "<a href=\"/to\">moved</a>");
      redirect.Header("Location", gw_.BaseUrl() + "/to");
      return redirect;
    }
    return FakeResponse::Json("\"landed\"");
  });
  auto resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/from"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 200);
  // The response names the URL that answered, not the one asked for, so relative links in the body
  // can be resolved correctly.
  EXPECT_EQ(resp->url, gw_.BaseUrl() + "/to");
  EXPECT_EQ(ReadAll(*resp->body).bytes, "\"landed\"");

  // With a limit of zero the redirect is itself the result: the 302 comes back as a response, not
  // as a failure for too many redirects.
  Client no_redirects({.max_redirects = 0});
  resp = no_redirects.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/from"});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->status, "302 Found");
}

// A request that carries credentials follows redirects within its origin
// only; the other origin never sees a byte of it.
TEST_F(HttpTest, CredentialsStayWithTheirOrigin) {
  // A second gateway on another port of its own: the same kind of host, yet a different origin.
  FakeGateway elsewhere;
  gw_.SetHandler([&](const fakegateway::RecordedRequest& r) {
    FakeResponse redirect = FakeResponse::Error(307, "");
    if (r.path == "/away") {
      redirect.Header("Location", elsewhere.BaseUrl() + "/stolen?x=1");
    } else if (r.path == "/scheme") {
      // Same host and port, only the scheme differs. Following it would fail in the TLS handshake
      // anyway, so the test below asks for the redirect error in particular.
      redirect.Header("Location", "https://127.0.0.1:" + std::to_string(gw_.Port()) + "/x");
    } else if (r.path == "/near") {
      // A relative Location resolves against the request's URL and so stays within the origin.
      redirect.Header("Location", "/landed");
    } else {
      return FakeResponse::Json("\"landed\"");
    }
    return redirect;
  });
  Request away{.method = "POST",
               .url = gw_.BaseUrl() + "/away",
               .body = "secret conversation",
               .same_origin_redirects_only = true};
  away.headers.Set("X-Api-Key", "sk-secret");
  auto resp = client_.Do(base::Context::Background(), away);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrCrossOriginRedirect));
  // The message names both ends: the URL first asked for, as in other transport errors, and then
  // the target that was refused.
  EXPECT_EQ(resp.error().What(), "Post \"" + gw_.BaseUrl() +
                                     "/away\": redirect to another origin refused: " +
                                     elsewhere.BaseUrl() + "/stolen?x=1");

  Request scheme = away;
  scheme.url = gw_.BaseUrl() + "/scheme";
  resp = client_.Do(base::Context::Background(), scheme);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrCrossOriginRedirect)) << resp.error().What();

  Request near = away;
  near.url = gw_.BaseUrl() + "/near";
  resp = client_.Do(base::Context::Background(), near);
  ASSERT_TRUE(resp) << resp.error().What();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(ReadAll(*resp->body).bytes, "\"landed\"");
  auto requests = gw_.Requests();
  // Four in all: /away, /scheme, /near and the /landed that /near led to. The refused redirects
  // add no request of their own, which puts the followed one at index 3.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].path, "/landed");
  EXPECT_EQ(requests[3].body, "secret conversation");  // 307 keeps method and body
  EXPECT_EQ(requests[3].Header("X-Api-Key"), "sk-secret");
  EXPECT_TRUE(elsewhere.Requests().empty());

  // Without the option a redirect to another origin is still followed.
  resp = client_.Do(base::Context::Background(), {.url = gw_.BaseUrl() + "/away"});
  ASSERT_TRUE(resp) << resp.error().What();
  // Exactly one, since the other gateway was still empty after the refused attempts above.
  EXPECT_EQ(elsewhere.Requests().size(), 1u);
}

// Answers "/again" with a 307 to "/landed", and anything else with "landed".
void RedirectAgainToLanded(FakeGateway& gw) {
  // A 307 obliges the client to repeat the method and the body, which is what the body tests need
  // in order to see a second send.
  gw.SetHandler([](const fakegateway::RecordedRequest& r) {
    if (r.path == "/again") {
      FakeResponse redirect = FakeResponse::Error(307, "");
      redirect.Header("Location", "/landed");
      return redirect;
    }
    return FakeResponse::Json("\"landed\"");
  });
}

// The body is read from the caller's buffer as it is sent: the transfer
// holds a share of it until it is sent and answered, never a copy, and a
// redirect that keeps the body sends it again from the start.
TEST_F(HttpTest, BodiesAreSentFromTheCallersBufferWithoutACopy) {
  std::string big(8 << 20, '\0');
  // The pattern repeats every 251 bytes, a prime that is out of step with buffer sizes that are
  // powers of two, so a block sent twice or out of place shows. Byte 1 is 131 and byte 2 is 11, as
  // 262 % 251 is 11.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  RedirectAgainToLanded(gw_);
  struct Case {
    const char* name;
    std::string body;
    const char* path;
    std::size_t requests;
  };
  // The empty body is present, not absent, and must still announce a length of 0. The second row's
  // explicit length of 5 keeps the bytes after the NUL.
  const Case cases[] = {
      {"empty", "", "/x", 1},
      {"NUL bytes and invalid UTF-8", std::string("a\0b\xff\xfe", 5), "/x", 1},
      {"8 MiB", big, "/x", 1},
      {"8 MiB through a 307", big, "/again", 2},
  };
  for (const Case& c : cases) {
    std::size_t before = gw_.Requests().size();
    Request req{.method = "POST", .url = gw_.BaseUrl() + c.path, .body = c.body};
    req.headers.Set("Content-Type", "application/octet-stream");
    // Remembers the buffer's address, to be compared after the send.
    const std::string* held = req.body.shared().get();
    auto resp = client_.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().What();
    EXPECT_EQ(resp->status_code, 200) << c.name;
    EXPECT_EQ(req.body.shared().get(), held) << c.name;
    // Sent whole and answered: nothing sends it again, so the transfer lets go.
    EXPECT_EQ(req.body.shared().use_count(), 1) << c.name << ": released once sent";
    resp->body->Close();
    EXPECT_EQ(req.body.shared().use_count(), 1) << c.name << ": released with the transfer";
    auto got = gw_.Requests();
    ASSERT_EQ(got.size(), before + c.requests) << c.name;
    // Looks only at the requests this row added. For the redirect row that is two, and both must
    // carry the whole body.
    for (std::size_t i = before; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].body == c.body) << c.name << " request " << i;
      EXPECT_EQ(got[i].Header("Content-Length"), std::to_string(c.body.size())) << c.name;
      EXPECT_FALSE(got[i].HasHeader("Transfer-Encoding")) << c.name;
      EXPECT_FALSE(got[i].HasHeader("Expect")) << c.name;
    }
  }
}

// Byte i of a streamed test body.
char PatternByte(std::size_t i) { return static_cast<char>((i * 131) % 251); }

// A body made as it is read: `makes` pattern bytes in pieces of at most 7,
// announced as `announced`; a reader fails once it has made `fail_at`.
class PatternSource final : public BodySource {
 public:
  // The announced size and the bytes really made are separate so that a test can make them
  // disagree. The default fail_at is the largest size_t, a position no body here reaches.
  PatternSource(std::size_t announced, std::size_t makes,
                std::size_t fail_at = static_cast<std::size_t>(-1))
      : announced_(announced), makes_(makes), fail_at_(fail_at) {}
  std::size_t size() const override { return announced_; }
  std::unique_ptr<BodyReader> Open() const override {
    // Counts readers opened, one for each reading from the start. Open is const, hence the mutable
    // counter.
    ++opened;
    return std::make_unique<Reader>(*this);
  }
  static std::string Bytes(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = PatternByte(i);
    return out;
  }
  mutable std::atomic<int> opened = 0;

 private:
  class Reader final : public BodyReader {
   public:
    explicit Reader(const PatternSource& s) : s_(s) {}
    // The failure check comes before the copy, so the piece that crosses fail_at_ is still
    // delivered and the next call fails. Once pos_ reaches makes_, n is 0, which tells the caller
    // that the body has ended.
    base::Result<std::size_t> Read(std::span<char> buf) override {
      if (pos_ >= s_.fail_at_) return base::Fail(base::Error("disk on fire"));
      // At most 4093 bytes a call, however large the buffer, so callers must cope with short
      // reads. A body of 3145733 bytes takes at least 769 of them. Since n never exceeds makes_ -
      // pos_, that subtraction cannot wrap.
      std::size_t n = std::min({buf.size(), std::size_t{4093}, s_.makes_ - pos_});
      for (std::size_t k = 0; k < n; ++k) buf[k] = PatternByte(pos_ + k);
      pos_ += n;
      return n;
    }

   private:
    // A reference, not a share: the source must outlive its readers, so whoever opens one has to
    // keep the source alive.
    const PatternSource& s_;
    std::size_t pos_ = 0;
  };
  std::size_t announced_, makes_, fail_at_;
};

// A streamed body goes out exactly as made, with its length announced; a
// redirect that sends it again makes it again from the start; once sent and
// answered, the transfer lets go of it (and of what it is made from).
TEST_F(HttpTest, StreamedBodiesAreMadeAgainForEachSend) {
  RedirectAgainToLanded(gw_);
  struct Case {
    const char* name;
    std::size_t size;
    const char* path;
    std::size_t requests;
  };
  const Case cases[] = {
      {"empty", 0, "/x", 1},
      {"one byte", 1, "/x", 1},
      {"3 MiB and a bit", (3 << 20) + 5, "/x", 1},
      {"3 MiB through a 307", (3 << 20) + 5, "/again", 2},
  };
  for (const Case& c : cases) {
    const std::size_t before = gw_.Requests().size();
    auto source = std::make_shared<PatternSource>(c.size, c.size);
    Request req{.method = "POST", .url = gw_.BaseUrl() + c.path, .body = RequestBody(source)};
    req.headers.Set("Content-Type", "application/octet-stream");
    auto resp = client_.Do(base::Context::Background(), req);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().What();
    EXPECT_EQ(resp->status_code, 200) << c.name;
    // Drops the request's own share first, so that the count below is 1 only if the transfer has
    // let go as well.
    req.body.reset();
    EXPECT_EQ(source.use_count(), 1) << c.name << ": released once sent";
    resp->body->Close();
    // A lower bound, as each send needs a reader from the start but the client may open more than
    // one.
    EXPECT_GE(source->opened, static_cast<int>(c.requests)) << c.name;
    const std::string want = PatternSource::Bytes(c.size);
    auto got = gw_.Requests();
    ASSERT_EQ(got.size(), before + c.requests) << c.name;
    for (std::size_t i = before; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].body == want) << c.name << " request " << i;
      EXPECT_EQ(got[i].Header("Content-Length"), std::to_string(c.size)) << c.name;
      EXPECT_FALSE(got[i].HasHeader("Transfer-Encoding")) << c.name;
    }
  }
}

// A streamed body that makes fewer or more bytes than it announced, or whose
// reading fails, fails the request: a cut or padded body is never sent as if
// it were whole, nor the failure taken for an answer.
TEST_F(HttpTest, StreamedBodiesThatBreakTheirWordFailTheRequest) {
  // The gateway would answer any request with success, so a failure here has to come from the
  // client's own check of the body.
  gw_.SetHandler([](const fakegateway::RecordedRequest&) { return FakeResponse::Json("1"); });
  struct Case {
    const char* name;
    std::size_t announced, makes, fail_at;
    const char* error;
  };
  const std::size_t big = 1 << 20;
  // In the first row the reader ends at 60 of 100 bytes. The next two make a single byte too many,
  // once for a small body and once for one of 1 MiB, and the last breaks off about halfway.
  const Case cases[] = {
      {"fewer", 100, 60, static_cast<std::size_t>(-1), "fewer bytes made than announced"},
      {"more", 100, 101, static_cast<std::size_t>(-1), "more bytes made than announced"},
      {"more, large", big, big + 1, static_cast<std::size_t>(-1), "more bytes made than announced"},
      {"reader fails", big, big, big / 2, "disk on fire"},
  };
  for (const Case& c : cases) {
    const std::size_t before = gw_.Requests().size();
    Request req{
        .method = "POST",
        .url = gw_.BaseUrl() + "/x",
        .body = RequestBody(std::make_shared<PatternSource>(c.announced, c.makes, c.fail_at))};
    auto resp = client_.Do(base::Context::Background(), req);
    ASSERT_FALSE(resp) << c.name;
    // Searched for rather than compared whole, because the method and URL stand in front of the
    // cause.
    EXPECT_NE(resp.error().What().find(std::string("request body: ") + c.error), std::string::npos)
        << c.name << ": " << resp.error().What();
    EXPECT_EQ(gw_.Requests().size(), before) << c.name << ": nothing arrived whole";
    // Reading the body into memory has to reject the same four sources, with no transfer involved.
    auto whole = req.body.Whole();
    EXPECT_FALSE(whole) << c.name;
  }
}

// A URL that cannot be requested fails before any connection, marked so
// that callers do not retry it.
TEST_F(HttpTest, InvalidURLsFailBeforeSending) {
  // An unclosed bracket, no scheme, a scheme other than http and https, nothing at all, a blank in
  // the host, and a NUL. The length of 18 keeps the NUL in the last string; without it the string
  // would stop there and be a valid URL.
  const std::string cases[] = {"http://[::1",       "no scheme",
                               "ftp://127.0.0.1/x", "",
                               "http://a b/",       std::string("http://127.0.0.1\0/", 18)};
  for (const std::string& url : cases) {
    auto resp = client_.Do(base::Context::Background(), {.url = url});
    ASSERT_FALSE(resp) << url;
    EXPECT_TRUE(base::Is(resp.error(), kErrInvalidURL)) << url << ": " << resp.error().What();
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST(HttpHelpers, OriginOf) {
  // Path, query and user information are dropped, letter case is folded, and a missing port
  // becomes 80 or 443, so that two spellings of one origin compare equal.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://Example.COM/a?b", "http://example.com:80"},
      {"https://example.com/", "https://example.com:443"},
      {"HTTPS://example.com:8443", "https://example.com:8443"},
      {"http://u:p@127.0.0.1:9/x", "http://127.0.0.1:9"},
      {"http://[::1]:5/", "http://[::1]:5"},
      {"not a url", std::nullopt},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(OriginOf(url), want) << url;
}

TEST_F(HttpTest, DialGuardRefusesConnections) {
  Client guarded({.dial_guard = [](const sockaddr* addr, socklen_t) -> base::Status {
    // The guard's own error has to come out as the cause, word for word, after the method and URL.
    if (addr->sa_family == AF_INET) return base::Fail(base::Error("address not allowed"));
    return base::Ok();
  }});
  std::string url = gw_.BaseUrl() + "/x";
  auto resp = guarded.Do(base::Context::Background(), {.url = url});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().What(), "Get \"" + url + "\": address not allowed");
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(HttpTest, ConnectionRefusedIsATransportError) {
  auto resp = client_.Do(base::Context::Background(),
                         {.method = "POST", .url = "http://127.0.0.1:1/x", .body = "{}"});
  ASSERT_FALSE(resp);
  // Only the front is checked, since the cause that follows is worded by the layers below. The
  // test relies on nothing listening on port 1.
  EXPECT_TRUE(resp.error().What().starts_with("Post \"http://127.0.0.1:1/x\": "));
}

TEST_F(HttpTest, HeadersThatWouldSplitTheRequestAreRefused) {
  std::string url = gw_.BaseUrl() + "/x";
  Request bad_value{.url = url};
  // Sent as it stands, the line break would end this header and start a second one, X-Injected.
  bad_value.headers.Set("X-Session-ID", "s\r\nX-Injected: 1");
  auto resp = client_.Do(base::Context::Background(), bad_value);
  ASSERT_FALSE(resp);
  // The message names the header but leaves out its value.
  EXPECT_EQ(resp.error().What(),
            "Get \"" + url + "\": net/http: invalid header field value for \"X-Session-ID\"");
  Request bad_name{.url = url};
  bad_name.headers.Set("Bad Name", "v");
  resp = client_.Do(base::Context::Background(), bad_name);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().What(),
            "Get \"" + url + "\": net/http: invalid header field name \"Bad Name\"");
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST(MemoryBodyTest, ReadsThenEnds) {
  auto body = MemoryBody("abc");
  // Two bytes of room for three bytes of body: the reads return 2, then 1, and then 0 for the end.
  char buf[2];
  EXPECT_EQ(*body->Read(buf), 2u);
  EXPECT_EQ(*body->Read(buf), 1u);
  EXPECT_EQ(*body->Read(buf), 0u);
}

TEST(HttpHelpers, CanonicalHeaderKeyAndReferences) {
  EXPECT_EQ(CanonicalHeaderKey("cf-mitigated"), "Cf-Mitigated");
  EXPECT_EQ(CanonicalHeaderKey("X-FOO-bar"), "X-Foo-Bar");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a header token: unchanged
  EXPECT_EQ(CanonicalHeaderKey(""), "");

  // The last segment "y" is dropped, ".." then removes "x", and "z?q=1" is placed at the root.
  EXPECT_EQ(ResolveReference("https://a.test/x/y", "../z?q=1"), "https://a.test/z?q=1");
  // A reference that starts with two slashes brings its own host and takes only the scheme from
  // the base.
  EXPECT_EQ(ResolveReference("https://a.test/x", "//b.test/p"), "https://b.test/p");
  EXPECT_EQ(ResolveReference("https://a.test/", "zz-unknown://b.test/"), std::nullopt);
  EXPECT_EQ(ResolveReference("https://a.test/", "zz-unknown://b.test/", /*any_scheme=*/true),
            "zz-unknown://b.test/");
}

TEST(HttpHelpers, SplitHeaderLine) {
  // `field` says whether the line should split at all; the name and value of a row without a colon
  // are not compared.
  struct Case {
    std::string_view line;
    bool field;
    std::string_view name, value;
  } cases[] = {
      {"Content-Type: text/plain\r\n", true, "Content-Type", "text/plain"},
      {"Location:\thttps://a.test:8443/x \r\n", true, "Location", "https://a.test:8443/x"},
      {"X-Empty:\r\n", true, "X-Empty", ""},
      {" Spaced : v \n", true, "Spaced", "v"},
      {"no colon here\r\n", false, "", ""},
      {"\r\n", false, "", ""},
      {std::string_view("X-Nul: a\0b\r\n", 12), true, "X-Nul", std::string_view("a\0b", 3)},
  };
  // Only the first colon splits, so the Location row keeps the colons of its URL. An empty value
  // is still a field, while the blank line that ends a head is not. A NUL inside a value survives,
  // which is why that row gives its length.
  for (const Case& c : cases) {
    auto got = SplitHeaderLine(c.line);
    ASSERT_EQ(got.has_value(), c.field) << c.line;
    // The ASSERT above has already confirmed that no field was expected, so there is nothing left
    // to compare.
    if (!got) continue;
    EXPECT_EQ(got->name, c.name) << c.line;
    EXPECT_EQ(got->value, c.value) << c.line;
  }
}

}  // namespace
}  // namespace zedod::platform::http
