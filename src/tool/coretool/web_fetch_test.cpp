// WebFetch against loopback TLS servers. 127.0.0.2 plays the public site (the
// test classifier calls it public); 127.0.0.1 stays what it is, loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "fakegateway/fake_gateway.h"
#include "tool/coretool/web_fetch_tool.h"
#include "tool/coretool/web_fetcher.h"

namespace zedod::tool::coretool {
namespace {

namespace http = platform::http;
using fakegateway::FakeGateway;
using FakeResponse = fakegateway::Response;

const base::Context kFetchCtx = base::Context::Background();
constexpr std::string_view kChromeAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

FakeResponse FakeBody(int status, std::string content_type, std::string body) {
  FakeResponse r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.chunks.push_back({std::move(body)});
  return r;
}

FakeResponse FakeRedirect(int status, std::string location) {
  FakeResponse r = FakeBody(status, "", "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct WebFetchRig {
  explicit WebFetchRig(size_t max_body = size_t{10} << 20,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    WebFetcherOptions options;
    options.ca_pem = site.CertificatePem();
    options.max_body_bytes = max_body;
    options.timeout = timeout;
    options.classify = [](const http::IP& ip) {
      return ip == http::IP::V4(127, 0, 0, 2) ? http::AddrClass::kPublic : http::Classify(ip);
    };
    options.lookup = [](const base::Context&,
                        const std::string& host) -> base::Result<std::vector<http::IP>> {
      if (host == "localhost") return std::vector<http::IP>{http::IP::V4(127, 0, 0, 1)};
      return base::Fail(base::Error("no such host"));
    };
    fetcher = std::make_shared<DefaultWebFetcher>(options);
    tool = WebFetchTool(fetcher);
  }
  // The site's address with the http scheme, as a model might write it.
  std::string SiteHttp(std::string_view path) const {
    return "http://127.0.0.2:" + std::to_string(site.Port()) + std::string(path);
  }
  std::string Site(std::string_view path) const { return site.BaseUrl() + std::string(path); }
  std::string Inner(std::string_view path) const { return inner.BaseUrl() + std::string(path); }
  base::Result<ToolResult> Run(std::string_view url, std::string_view prompt = "summarise") {
    base::json::Json input = {{"url", url}, {"prompt", prompt}};
    return tool.Execute(kFetchCtx, input.dump());
  }

  FakeGateway site{{.ip = "127.0.0.2", .tls = true}};
  FakeGateway inner{{.ip = "127.0.0.1", .tls = true}};
  std::shared_ptr<DefaultWebFetcher> fetcher;
  WebFetchTool tool{nullptr};
};

using WebRig = WebFetchRig;

TEST(WebFetch, UpgradesHttpAndEchoesThePrompt) {
  WebRig rig;
  rig.site.Enqueue(FakeBody(200, "text/plain", "plain words\n"));
  const std::string prompt(70000, 'p');
  auto out = rig.Run(rig.SiteHttp("/a?b=1"), prompt);
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(out->Output(),
            "URL: " + rig.Site("/a?b=1") + "\n\nContent:\nplain words\n\n\nPrompt: " + prompt);
  auto requests = rig.site.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/a?b=1");
  EXPECT_EQ(requests[0].Header("User-Agent"), kChromeAgent);
}

TEST(WebFetch, ChallengeRetryAndStatuses) {
  WebRig rig;
  rig.site.Enqueue(FakeBody(403, "text/html", "wait").Header("Cf-Mitigated", "challenge"));
  rig.site.Enqueue(FakeBody(200, "text/html; charset=utf-8", "<h1>Hi</h1><script>x</script>"));
  auto retried = rig.Run(rig.Site("/c"));
  ASSERT_TRUE(retried) << retried.error().What();
  EXPECT_NE(retried->Output().find("Content:\n# Hi\n\nPrompt"), std::string::npos);
  auto requests = rig.site.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("User-Agent"), "Mozilla/5.0");

  const std::vector<std::pair<FakeResponse, std::string>> cases = {
      {FakeBody(403, "text/html", "no"), "HTTP error: 403"},
      {FakeBody(403, "text/html", "no").Header("Cf-Mitigated", "Challenge"), "HTTP error: 403"},
      {FakeBody(204, "", ""), "HTTP error: 204"},
      {FakeBody(500, "text/plain", "boom"), "HTTP error: 500"},
  };
  for (const auto& [response, want] : cases) {
    const size_t before = rig.site.Requests().size();
    rig.site.Enqueue(response);
    auto out = rig.Run(rig.Site("/s"));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().What(), want);
    EXPECT_EQ(rig.site.Requests().size(), before + 1);
  }
  rig.site.Enqueue(FakeBody(403, "", "").Header("Cf-Mitigated", "challenge"));
  rig.site.Enqueue(FakeBody(403, "", "").Header("Cf-Mitigated", "challenge"));
  EXPECT_EQ(rig.Run(rig.Site("/twice")).error().What(), "HTTP error: 403");
}

TEST(WebFetch, ContentTypes) {
  WebRig rig;
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  rig.site.Enqueue(FakeBody(200, "image/png", png));
  auto image = rig.Run(rig.Site("/i.png"));
  ASSERT_TRUE(image);
  ASSERT_EQ(image->content.size(), 2u);
  EXPECT_EQ(image->Output(), "(Image)");
  EXPECT_EQ(image->content[1],
            message::ContentBlock(message::ImageBlock{"image/png", "iVBORw0KGgoAAA=="}));

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IMAGE/PNG", "<b>raw</b>"},
      {"application/xhtml+xml", "<b>raw</b>"},
      {"text/html; charset=iso-8859-1", "**raw**"},
      {"TEXT/HTML", "<b>raw</b>"},
      {"", "<b>raw</b>"},
  };
  for (const auto& [type, want] : cases) {
    rig.site.Enqueue(FakeBody(200, type, "<b>raw</b>"));
    auto out = rig.Run(rig.Site("/t"), "p");
    ASSERT_TRUE(out) << type;
    EXPECT_EQ(out->Output(), "URL: " + rig.Site("/t") + "\n\nContent:\n" + want + "\n\nPrompt: p")
        << type;
  }
}

TEST(WebFetch, LongTextIsCut) {
  WebRig rig;
  std::string page(60000, 'x');
  page[49999] = 'y';
  rig.site.Enqueue(FakeBody(200, "text/plain", page));
  auto out = rig.Run(rig.Site("/long"), "p");
  ASSERT_TRUE(out);
  const std::string want = "URL: " + rig.Site("/long") + "\n\nContent:\n" + page.substr(0, 50000) +
                           "\n\n[Content truncated due to length]\n\nPrompt: p";
  EXPECT_EQ(out->Output(), want);
  EXPECT_EQ(TruncateWebContent(std::string(50000, 'a')), std::string(50000, 'a'));
}

TEST(WebFetch, FollowsRedirectChainsKeepingHeaders) {
  WebRig rig;
  rig.site.SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.path == "/r1") return FakeRedirect(301, "/r2");
    if (r.path == "/r2") return FakeRedirect(302, rig.Site("/dir/r3"));
    if (r.path == "/dir/r3") return FakeRedirect(307, "end?q=1");
    if (r.path == "/dir/end") return FakeBody(200, "text/plain", "arrived");
    if (r.path.starts_with("/loop")) {
      return FakeRedirect(308, "/loop" + std::to_string(std::stoi("0" + r.path.substr(5)) + 1));
    }
    return FakeBody(404, "", "");
  });
  auto response = rig.fetcher->Fetch(kFetchCtx, rig.Site("/r1"), {{"user-agent", "UA"}});
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->body, "arrived");
  EXPECT_EQ(response->final_url, rig.Site("/dir/end?q=1"));
  EXPECT_EQ(response->content_type, "text/plain");
  EXPECT_EQ(response->headers.at("Content-Type"), "text/plain");
  for (const auto& r : rig.site.Requests()) EXPECT_EQ(r.Header("User-Agent"), "UA") << r.target;

  auto out = rig.Run(rig.Site("/r1"));
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Output().starts_with("URL: " + rig.Site("/r1") + "\n")) << out->Output();

  const size_t before = rig.site.Requests().size();
  auto looped = rig.fetcher->Fetch(kFetchCtx, rig.Site("/loop"), {});
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().What(),
            "failed to fetch URL: Get \"" + rig.Site("/loop10") + "\": stopped after 10 redirects");
  EXPECT_EQ(rig.site.Requests().size(), before + 11);
}

TEST(WebFetch, RedirectsFromAPublicSiteStayPublic) {
  WebRig rig;
  rig.inner.Enqueue(FakeBody(200, "text/plain", "secret"));
  const std::vector<std::string> targets = {
      rig.Inner("/admin"),
      "https://localhost:" + std::to_string(rig.inner.Port()) + "/admin",
      "http://169.254.169.254/latest/meta-data/",
      "https://10.0.0.1/",
      "https://[::1]:1/",
      "https://0.0.0.0:1/",
  };
  for (const auto& target : targets) {
    rig.site.Enqueue(FakeRedirect(302, target));
    auto out = rig.Run(rig.Site("/go"));
    ASSERT_FALSE(out) << target;
    EXPECT_TRUE(
        out.error().What().starts_with("failed to fetch URL: Get \"" + target + "\": redirect to "))
        << out.error().What();
    EXPECT_NE(out.error().What().find("refused"), std::string::npos);
  }
  EXPECT_TRUE(rig.inner.Requests().empty());

  // A public hop in between does not open the way either.
  rig.site.SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.path == "/a") return FakeRedirect(302, "/b");
    return FakeRedirect(302, rig.Inner("/admin"));
  });
  EXPECT_FALSE(rig.Run(rig.Site("/a")));
  EXPECT_TRUE(rig.inner.Requests().empty());
}

TEST(WebFetch, LoopbackFirstRequestMayRedirectWithinLoopback) {
  WebRig rig;
  rig.inner.SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.path == "/start") return FakeRedirect(302, rig.Inner("/next"));
    if (r.path == "/next") {
      return FakeRedirect(302, "https://localhost:" + std::to_string(rig.inner.Port()) + "/last");
    }
    if (r.path == "/last") return FakeRedirect(302, rig.Site("/public"));
    return FakeBody(404, "", "");
  });
  rig.site.Enqueue(FakeBody(200, "text/plain", "public end"));
  auto response = rig.fetcher->Fetch(kFetchCtx, rig.Inner("/start"), {});
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->body, "public end");
  EXPECT_EQ(rig.inner.Requests().size(), 3u);
}

// A call that only its pass-through profile allowed keeps to public
// addresses from the first request on: a name that resolved to a public
// address when the permission check looked may not lead to the machine when
// the fetch resolves it. A call someone allowed goes where it names.
TEST(WebFetch, PassthroughOnlyCallsStayPublic) {
  WebRig rig;
  const base::Context guarded = tool::WithPassthroughOnly(kFetchCtx);
  for (const std::string& url :
       {rig.Inner("/admin"), "https://localhost:" + std::to_string(rig.inner.Port()) + "/admin",
        "https://[::1]:" + std::to_string(rig.inner.Port()) + "/"}) {
    auto response = rig.fetcher->Fetch(guarded, url, {});
    ASSERT_FALSE(response) << url;
    EXPECT_NE(response.error().What().find("refused: it resolves to loopback address"),
              std::string::npos)
        << response.error().What();
  }
  EXPECT_TRUE(rig.inner.Requests().empty());

  rig.site.Enqueue(FakeBody(200, "text/plain", "public page"));
  auto page = rig.fetcher->Fetch(guarded, rig.Site("/p"), {});
  ASSERT_TRUE(page) << page.error().What();
  EXPECT_EQ(page->body, "public page");

  rig.inner.Enqueue(FakeBody(200, "text/plain", "allowed"));
  auto allowed = rig.fetcher->Fetch(kFetchCtx, rig.Inner("/admin"), {});
  ASSERT_TRUE(allowed) << allowed.error().What();
  EXPECT_EQ(allowed->body, "allowed");
}

// The environment's proxy for a fetch, restored when the test ends.
struct ProxyEnv {
  ProxyEnv(const std::string& proxy, const std::string& no_proxy) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved.emplace_back(name, v == nullptr ? std::nullopt : std::optional<std::string>(v));
      ::unsetenv(name);
    }
    ::setenv("HTTP_PROXY", proxy.c_str(), 1);
    if (!no_proxy.empty()) ::setenv("NO_PROXY", no_proxy.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

// Through the environment's proxy the name is left to the proxy (no lookup
// here), NO_PROXY sends the fetch direct, and what the name or address
// shows is still judged on every hop.
TEST(WebFetch, GoesThroughTheEnvironmentsProxy) {
  FakeGateway proxy{{.ip = "127.0.0.1"}};
  proxy.SetHandler([](const fakegateway::RecordedRequest& r) {
    if (r.target.ends_with("/hop")) return FakeRedirect(302, "http://169.254.169.254/latest");
    return FakeBody(200, "text/plain", "via proxy");
  });
  std::atomic<int> lookups{0};
  WebFetcherOptions options;
  options.lookup = [&](const base::Context&,
                       const std::string&) -> base::Result<std::vector<http::IP>> {
    ++lookups;
    return base::Fail(base::Error("no such host"));
  };
  DefaultWebFetcher fetcher(options);

  struct Case {
    const char* url;
    const char* no_proxy;
    bool passthrough_only;
    const char* proxied;  // the target the proxy saw; "": none
    const char* failure;  // part of the error; "": the page
  };
  const Case cases[] = {
      {"http://page.example/doc", "", false, "http://page.example/doc", ""},
      {"http://page.example/doc", "", true, "http://page.example/doc", ""},
      {"http://page.example/doc", "ample, other.example", true, "http://page.example/doc", ""},
      {"http://PAGE.example/doc", " .Example", false, "", "no such host"},
      {"http://page.example/doc", "*", false, "", "no such host"},
      {"http://10.1.2.3/x", "", true, "", "10.1.2.3 refused: it resolves to private address"},
      {"http://10.1.2.3/x", "", false, "http://10.1.2.3/x", ""},
      {"http://app.localhost./x", "", true, "", "refused: it resolves to a loopback address"},
      {"http://page.example/hop", "", true, "http://page.example/hop",
       "redirect to 169.254.169.254 refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " no_proxy=" + c.no_proxy);
    ProxyEnv env("http://127.0.0.1:" + std::to_string(proxy.Port()), c.no_proxy);
    const size_t seen = proxy.Requests().size();
    lookups = 0;
    const base::Context ctx = c.passthrough_only ? tool::WithPassthroughOnly(kFetchCtx) : kFetchCtx;
    auto page = fetcher.Fetch(ctx, c.url, {});
    if (*c.failure == 0) {
      ASSERT_TRUE(page) << page.error().What();
      EXPECT_EQ(page->body, "via proxy");
    } else {
      ASSERT_FALSE(page);
      EXPECT_NE(page.error().What().find(c.failure), std::string::npos) << page.error().What();
    }
    const auto requests = proxy.Requests();
    if (*c.proxied == 0) {
      EXPECT_EQ(requests.size(), seen);
    } else {
      ASSERT_EQ(requests.size(), seen + 1);
      EXPECT_EQ(requests.back().target, c.proxied);
      EXPECT_EQ(lookups.load(), 0);
    }
  }
}

TEST(WebFetch, ParallelCallsShareOneFetcher) {
  WebRig rig;
  rig.site.SetHandler([&](const fakegateway::RecordedRequest& r) {
    if (r.path.starts_with("/hop")) return FakeRedirect(302, "/page" + r.path.substr(4));
    return FakeBody(200, "text/plain", "page " + r.path.substr(5));
  });
  rig.inner.SetHandler(
      [&](const fakegateway::RecordedRequest&) { return FakeRedirect(302, rig.Inner("/stay")); });
  std::vector<std::string> got(8);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < got.size(); ++i) {
      callers.emplace_back([&, i] {
        // Odd callers start on loopback and loop there until the redirect
        // limit; even ones take a public hop. Neither changes the other's rule.
        auto out = i % 2 == 0 ? rig.Run(rig.Site("/hop" + std::to_string(i)))
                              : rig.Run(rig.Inner("/start"));
        got[i] = out ? out->Output() : out.error().What();
      });
    }
  }
  for (size_t i = 0; i < got.size(); i += 2) {
    EXPECT_NE(got[i].find("Content:\npage " + std::to_string(i) + "\n"), std::string::npos)
        << got[i];
    EXPECT_TRUE(got[i + 1].ends_with("stopped after 10 redirects")) << got[i + 1];
  }
}

TEST(WebFetch, FetchFailures) {
  WebRig rig(/*max_body=*/1000, /*timeout=*/std::chrono::milliseconds(1500));
  rig.site.Enqueue(FakeBody(200, "text/plain", std::string(1001, 'z')));
  auto big = rig.Run(rig.Site("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().What(), "failed to read response: body larger than 1000 bytes");
  rig.site.Enqueue(FakeBody(200, "text/plain", std::string(1000, 'z')));
  EXPECT_TRUE(rig.Run(rig.Site("/fits")));

  FakeResponse hang = FakeBody(200, "text/plain", "part");
  rig.site.Enqueue(hang.Hang());
  auto slow = rig.Run(rig.Site("/slow"));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().What().starts_with("failed to read response: ")) << slow.error().What();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://127.0.0.2/x",
       "failed to fetch URL: Get \"ftp://127.0.0.2/x\": unsupported protocol scheme \"ftp\""},
      {"example.com/x",
       "failed to fetch URL: Get \"example.com/x\": unsupported protocol scheme \"\""},
      {"https://127.0.0.2:1/", "failed to fetch URL: Get \"https://127.0.0.2:1/\": "},
      {"http://exa\nmple.com",
       "invalid URL: parse \"http://exa\\nmple.com\": net/url: invalid control character in URL"},
      {"://x", "invalid URL: parse \"://x\": missing protocol scheme"},
  };
  for (const auto& [url, want] : cases) {
    auto out = rig.Run(url);
    ASSERT_FALSE(out) << url;
    EXPECT_TRUE(out.error().What().starts_with(want)) << out.error().What();
  }
  WebFetchTool& tool = rig.tool;
  EXPECT_EQ(tool.Execute(kFetchCtx, R"({"prompt":"p"})").error().What(), "url is required");
  EXPECT_EQ(tool.Execute(kFetchCtx, R"({"url":"u"})").error().What(), "prompt is required");
  EXPECT_TRUE(
      tool.Execute(kFetchCtx, R"({"url":1})").error().What().starts_with("invalid input: "));
}

TEST(WebFetch, PermissionAndClassifierInput) {
  WebFetchTool tool(nullptr);
  const std::vector<std::pair<std::string, std::string>> domains = {
      {R"({"url":"https://Docs.Example.com:8443/a","prompt":"p"})", "Docs.Example.com"},
      {R"({"url":"http://user:pw@[::1]:80/","prompt":"p"})", "::1"},
      {R"({"url":"no-host","prompt":"p"})", ""},
      {R"({"url":5})", ""},
      {"", ""},
  };
  for (const auto& [input, domain] : domains) {
    auto request = tool.PermissionRequest(input);
    ASSERT_TRUE(request) << input;
    EXPECT_TRUE(request->passthrough);
    EXPECT_EQ(request->tool_name, "WebFetch");
    if (domain.empty()) {
      EXPECT_EQ(request->params.count("domain"), 0u) << input;
    } else {
      EXPECT_EQ(request->params.at("domain"), domain) << input;
    }
  }
  EXPECT_EQ(tool.PermissionRequest(R"({"url":"https://a.b/c"})")->description,
            "WebFetch: https://a.b/c");
  EXPECT_EQ(tool.PermissionRequest("{}")->description, "Use WebFetch");
  EXPECT_FALSE(tool.PermissionRequest("[]"));
  EXPECT_EQ(tool.AutoClassifierInput(R"({"url":"u","prompt":"  "})").value(), "u");
  EXPECT_EQ(tool.AutoClassifierInput(R"({"url":"u","prompt":"why"})").value(), "u: why");
  EXPECT_TRUE(tool.Definition().supports_parallel);
}

}  // namespace
}  // namespace zedod::tool::coretool
