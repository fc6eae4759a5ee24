/*
 * Drives whole login flows against real loopback callback servers, with a table of canned answers
 * in place of the authorization server and a thread in place of the browser. The fake browser
 * reads the state out of the authorization URL, builds a redirect query from it and requests the
 * callback page, while the flow under test waits for that redirect. Each flow test takes a free
 * port, because a callback server started by one test keeps listening for the rest of the process.
 * The last test leaves the browser out and checks token expiry and refresh with a fake clock and a
 * token file in a temporary directory.
 */
#include "cli/mcpio/oauth_flow.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <list>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/urlform.h"
#include "testkit/loopback.h"

namespace zedod::cli::mcpio {
namespace {

using base::Context;
namespace http = platform::http;
namespace fs = std::filesystem;
using mcp::serverconfig::MCPServerEntry;
using mcp::serverconfig::OAuthConfig;

// The authorization server's side, from a table by "METHOD URL".
class FakeAS final : public mcp::HTTPDoer {
 public:
  // The default answers carry a flow all the way through: metadata, client registration, then the
  // token. A test replaces single entries before it starts its flow.
  FakeAS() {
    answers["GET https://m/.well-known/oauth-authorization-server/mcp"] = {
        200, R"({"authorization_endpoint":"https://as/auth","token_endpoint":"https://as/tok",
                 "registration_endpoint":"https://as/reg"})"};
    answers["POST https://as/reg"] = {201, R"({"client_id":"cid"})"};
    answers["POST https://as/tok"] = {200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})"};
  }
  // The body is recorded for every request, a GET's included, so an empty `bodies` proves that
  // nothing was sent at all.
  base::Result<mcp::HTTPResponse> Do(const mcp::HTTPRequest& r) override {
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    auto it = answers.find(r.method + " " + r.url);
    // An unlisted request gets an ordinary 404 rather than a transport error, as from a server
    // that lacks the page.
    if (it == answers.end()) return mcp::HTTPResponse{404, ""};
    return it->second;
  }
  std::mutex mu;
  std::map<std::string, mcp::HTTPResponse> answers;
  std::vector<std::string> bodies;
};

struct Got {
  int status = 0;
  std::string body;
};

// Status -1 means that no HTTP response came at all, for example because nothing listens on the
// port; the body then holds the error text.
Got Get(const std::string& url) {
  http::Client client(http::ClientOptions{.timeout = std::chrono::seconds(30)});
  auto resp = client.Do(Context::Background(), {.method = "GET", .url = url});
  if (!resp) return {-1, resp.error().What()};
  auto all = http::ReadAll(*resp->body);
  return {resp->status_code, all.bytes};
}

std::string StateOf(std::string_view auth_url) {
  return http::ParseQuery(auth_url.substr(auth_url.find('?') + 1))["state"];
}

// A browser that follows the authorize redirect to the callback on a
// thread of its own, as a real one would, with the query `extra` adds.
class TestBrowser {
 public:
  // `query` maps the flow's state to the redirect's query string; an empty result means that the
  // redirect never happens.
  explicit TestBrowser(int port, std::function<std::string(const std::string& state)> query)
      : port_(port), query_(std::move(query)) {}
  // A std::thread destroyed while still joinable ends the process, so threads are joined even when
  // an assertion leaves the test early. After an explicit Join the list is empty and this does
  // nothing.
  ~TestBrowser() { Join(); }
  URLOpener Opener() {
    return [this](std::string_view url) {
      std::lock_guard lock(mu_);
      // Recorded before the query is built, so `opened` also lists URLs that lead to no redirect.
      opened.emplace_back(url);
      const std::string q = query_(StateOf(url));
      if (q.empty()) return base::Ok();  // a user who never comes back
      // `q` is captured by value because the opener returns, and its local goes away, while the
      // thread may still be running.
      threads_.emplace_back([this, q] {
        Got g = Get(RedirectURLForPort(port_) + "?" + q);
        // Taken only after the page has arrived, so the lock is not held during the request.
        std::lock_guard lock(mu_);
        pages.push_back(g);
      });
      return base::Ok();
    };
  }
  // Moves the threads out under the lock and joins them without it: each needs the same mutex to
  // store its page, so joining while holding it would deadlock. Afterwards `pages` is complete and
  // can be read without locking.
  void Join() {
    std::list<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
  }
  std::vector<std::string> opened;
  std::vector<Got> pages;

 private:
  int port_;
  std::function<std::string(const std::string&)> query_;
  std::mutex mu_;
  std::list<std::thread> threads_;
};

int FreePort() { return testkit::FreeLoopbackPort(); }

// The refused cases cover plain http to another host, a name that merely begins with a loopback
// address, other schemes, a leading dash, embedded blanks and newlines, and the empty string.
TEST(MCPOAuthFlow, BrowserURLs) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://as.example/auth?x=1", true},   {"http://127.0.0.1:9/auth", true},
      {"http://localhost/auth", true},         {"http://[::1]:8/a", true},
      {"http://127.9.9.9/a", true},            {"http://as.example/auth", false},
      {"javascript:alert(1)", false},          {"file:///etc/passwd", false},
      {"-https://x", false},                   {"https://x/a b", false},
      {"https://x/a\nb", false},               {"", false},
      {"http://127.0.0.1.evil.com/a", false},  {"ftp://as/auth", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckAuthorizationURL(c.url).has_value(), c.ok) << c.url;
}

TEST(MCPOAuthFlow, FlowEndToEnd) {
  // Without a port of its own an entry is called back on the default one;
  // the flow runs on a free port, so that test runs side by side never meet.
  EXPECT_EQ(RedirectURLForPort(kDefaultCallbackPort), "http://127.0.0.1:19876/mcp/oauth/callback");
  const int port = FreePort();
  auto as = std::make_shared<FakeAS>();
  TestBrowser browser(port,
                      [](const std::string& state) { return "code=the-code&state=" + state; });
  // The deadline turns a lost redirect into a failed test instead of one that hangs.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto r = RunOAuthFlowForEntry(
      ctx, "https://m/mcp",
      MCPServerEntry{.url = "https://m/mcp", .oauth = OAuthConfig{.callback_port = port}},
      {.open = browser.Opener(), .http = as});
  cancel();
  // The flow may return before the browser thread has read its page, so the join has to come
  // before `pages` is looked at.
  browser.Join();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->token.access_token, "at");
  EXPECT_EQ(r->auth_req.redirect_uri,
            "http://127.0.0.1:" + std::to_string(port) + "/mcp/oauth/callback");
  // The token exchange is the flow's last request, so its body is the last one recorded and must
  // carry the code from the redirect.
  EXPECT_NE(as->bodies.back().find("code=the-code"), std::string::npos) << as->bodies.back();
  ASSERT_EQ(browser.pages.size(), 1u);
  EXPECT_EQ(browser.pages[0].status, 200);
  EXPECT_NE(browser.pages[0].body.find("Authorization Successful"), std::string::npos);

  // The same state again, none at all, and another path.
  const std::string cb = RedirectURLForPort(port);
  // The server still answers after its flow has ended, but the first redirect removed the state
  // from the table.
  Got again = Get(cb + "?code=x&state=" + r->auth_req.state);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Invalid or expired state");
  Got nostate = Get(cb + "?code=x");
  EXPECT_EQ(nostate.status, 400);
  EXPECT_EQ(nostate.body, "Missing state parameter");
  // The path is compared before the query is read, so a state parameter makes no difference here.
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(port) + "/other?state=x").status, 404);
}

TEST(MCPOAuthFlow, ErrorsAndCancellation) {
  const int port = FreePort();
  // All four cases share this port: the first starts the server and the later ones reuse it.
  const MCPServerEntry entry{.url = "https://m/mcp", .oauth = OAuthConfig{.callback_port = port}};
  {  // The authorization server sends the browser back with an error.
    auto as = std::make_shared<FakeAS>();
    // The percent escapes decode to <script>&' and a NUL byte, which checks both the escaping on
    // the page and the raw text in the flow's error.
    TestBrowser browser(port, [](const std::string& state) {
      return "error=%3Cscript%3E%26%27%00&state=" + state;
    });
    auto r = RunOAuthFlowForEntry(Context::Background(), "https://m/mcp", entry,
                                  {.open = browser.Opener(), .http = as});
    browser.Join();
    ASSERT_FALSE(r.has_value());
    // The explicit length keeps the trailing NUL, where a plain literal would stop: 13 characters
    // of prefix and 11 of error text make 24.
    EXPECT_EQ(r.error().What(), std::string("OAuth error: <script>&'\0", 24));
    ASSERT_EQ(browser.pages.size(), 1u);
    // A NUL byte would end the text early in some browsers: it shows as U+FFFD.
    EXPECT_NE(browser.pages[0].body.find("<p>&lt;script&gt;&amp;&#39;\uFFFD</p>"),
              std::string::npos)
        << browser.pages[0].body;
  }
  {  // The user gives up; a late redirect finds no flow.
    auto as = std::make_shared<FakeAS>();
    TestBrowser browser(port, [](const std::string&) { return std::string(); });
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::string state;
    // Cancels from inside the opener, after the state was registered and before the flow starts to
    // wait, so the wait ends through the context without any timing in the test. The inner
    // opener's empty query means that no redirect is sent.
    URLOpener open = [&, inner = browser.Opener()](std::string_view url) {
      state = StateOf(url);
      cancel();
      return inner(url);
    };
    auto r = RunOAuthFlowForEntry(ctx, "https://m/mcp", entry, {.open = open, .http = as});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().What();
    // The flow's clean-up removed the state on the way out, while the server itself goes on
    // answering.
    EXPECT_EQ(Get(RedirectURLForPort(port) + "?code=c&state=" + state).body,
              "Invalid or expired state");
  }
  {  // An authorization endpoint the browser must not be sent to.
    auto as = std::make_shared<FakeAS>();
    // Only the authorization endpoint differs from the default: plain http to a host that is not
    // loopback. The requests to the fake server still succeed, so the failure comes from the URL
    // check.
    as->answers["GET https://m/.well-known/oauth-authorization-server/mcp"] = {
        200, R"({"authorization_endpoint":"http://evil.example/auth","token_endpoint":"https://as/tok",
                 "registration_endpoint":"https://as/reg"})"};
    TestBrowser browser(port, [](const std::string& s) { return "code=c&state=" + s; });
    auto r = RunOAuthFlowForEntry(Context::Background(), "https://m/mcp", entry,
                                  {.open = browser.Opener(), .http = as});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().What().find("http://evil.example/auth"), std::string::npos);
    // The check stands before the opener is called, so not even one attempt was made.
    EXPECT_TRUE(browser.opened.empty());
  }
  {  // The exchange fails.
    auto as = std::make_shared<FakeAS>();
    // The redirect itself succeeds and delivers a code; only the exchange after it is refused,
    // which is why the error carries the "complete auth" prefix.
    as->answers["POST https://as/tok"] = {400, "invalid_grant"};
    TestBrowser browser(port, [](const std::string& s) { return "code=c&state=" + s; });
    auto r = RunOAuthFlowForEntry(Context::Background(), "https://m/mcp", entry,
                                  {.open = browser.Opener(), .http = as});
    browser.Join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "complete auth: token exchange failed (HTTP 400): invalid_grant");
  }
}

TEST(MCPOAuthFlow, RefusedBeforeAnyNetwork) {
  const int port = FreePort();
  // The second value shows that the prefix test is case-sensitive: an upper-case scheme is refused
  // as well.
  for (std::string meta : {"http://as/meta", "HTTPS://as/meta"}) {
    auto as = std::make_shared<FakeAS>();
    auto r = RunOAuthFlowForEntry(
        Context::Background(), "https://m/mcp",
        {.url = "https://m/mcp",
         .oauth = OAuthConfig{.callback_port = port, .auth_server_metadata_url = meta}},
        {.open = [](std::string_view) { return base::Ok(); }, .http = as});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "oauth.authServerMetadataUrl must be https://, got \"" + meta + "\"");
    EXPECT_TRUE(as->bodies.empty());
  }
  // Get's -1 stands for a failed connection; a running callback server would have answered 400 for
  // the missing state.
  EXPECT_EQ(Get(RedirectURLForPort(port)).status, -1);  // no server was started
}

// Two flows start together on a port without a server, so they may compete to start it, and both
// must end up using the same one. Each has its own fake server and browser, so a code delivered to
// the wrong flow would show up in the wrong `bodies`.
TEST(MCPOAuthFlow, TwoFlowsOnOnePort) {
  const int port = FreePort();
  const MCPServerEntry entry{.url = "https://m/mcp", .oauth = OAuthConfig{.callback_port = port}};
  std::vector<std::pair<std::string, std::string>> codes;  // state -> code each flow got
  std::mutex mu;
  std::vector<std::thread> flows;
  for (int i = 0; i < 2; ++i) {
    flows.emplace_back([&, i] {
      auto as = std::make_shared<FakeAS>();
      TestBrowser browser(port, [i](const std::string& s) {
        return "code=code" + std::to_string(i) + "&state=" + s;
      });
      auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
      auto r = RunOAuthFlowForEntry(ctx, "https://m/mcp", entry, {.open = browser.Opener(), .http = as});
      cancel();
      browser.Join();
      // In a thread, a failed ASSERT leaves only this lambda, so the size check after the joins
      // also catches a flow that never stored its result.
      ASSERT_TRUE(r.has_value()) << r.error().What();
      std::lock_guard lock(mu);
      EXPECT_NE(as->bodies.back().find("code=code" + std::to_string(i)), std::string::npos);
      codes.emplace_back(r->auth_req.state, std::to_string(i));
    });
  }
  for (auto& t : flows) t.join();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_NE(codes[0].first, codes[1].first);
}

TEST(MCPOAuthTokens, EntryFromAnAuthorisationAndItsRefresh) {
  using std::chrono::seconds;
  const int64_t t = 1'700'000'000;
  base::FakeClock clock{std::chrono::system_clock::time_point(seconds(t))};
  // The process id keeps test processes running side by side out of each other's token file; the
  // directory is cleared first in case an earlier run left one with the same id.
  const fs::path home = fs::temp_directory_path() / ("zedod-mcp-src-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  const TokenFile file(TokenFilePath(home.string()).value());
  const mcp::AuthorizationRequest req{.token_endpoint = "https://as/tok", .client_id = "cid",
                                      .client_secret = "sec", .resource_url = "https://m/mcp"};
  TokenEntry e = TokenEntryFromOAuth("https://m/mcp", {.access_token = "at", .refresh_token = "rt", .expires_in = 3600}, req, clock);
  EXPECT_EQ(e.expires_at, t + 3600);
  // Without `expires_in` the entry gets 0, which marks a token with no known end rather than one
  // that has already expired.
  EXPECT_EQ(TokenEntryFromOAuth("u", {.access_token = "a"}, req, clock).expires_at, 0);
  ASSERT_TRUE(file.Save("srv", e).has_value());

  auto as = std::make_shared<FakeAS>();
  as->answers["POST https://as/tok"] = {200, R"({"access_token":"fresh","refresh_token":"rt2","expires_in":60})"};
  FileTokens tokens(file, as, clock);
  auto stored = tokens.LoadTokens().value();
  auto source = tokens.BuildTokenSource("srv", stored.at("srv"));
  // 3600 - 3299 leaves 301 s, just outside the 300 s refresh margin, so the stored token is
  // returned and no request is made.
  clock.Advance(seconds(3299));
  EXPECT_EQ(source().value(), "at");
  EXPECT_TRUE(as->bodies.empty());
  // Now at t + 3301 with 299 s left, inside the margin, so this use refreshes.
  clock.Advance(seconds(2));
  EXPECT_EQ(source().value(), "fresh");
  ASSERT_EQ(as->bodies.size(), 1u);
  EXPECT_EQ(as->bodies[0], "client_id=cid&client_secret=sec&grant_type=refresh_token&refresh_token=rt");
  // Read back from the file rather than from the source, to prove that the refresh was saved, the
  // new refresh token included.
  const TokenEntry saved = file.Load().value().value().at("srv");
  EXPECT_EQ(saved.access_token, "fresh");
  EXPECT_EQ(saved.refresh_token, "rt2");
  // The new lifetime counts from the moment of the refresh, t + 3301, and not from the old expiry.
  EXPECT_EQ(saved.expires_at, t + 3301 + 60);
  // The refresh answer names no server, so the URL must have been carried over from the stored
  // entry.
  EXPECT_EQ(saved.server_url, "https://m/mcp");

  // Past its moment: refreshed at the first use. Without a lifetime: never.
  auto past = BuildTokenSource("p", {.server_url = "u", .access_token = "old", .refresh_token = "r",
                                     .expires_at = t, .token_endpoint = "https://as/tok"},
                               file, as, clock);
  EXPECT_EQ(past->Token().value(), "fresh");
  auto forever = BuildTokenSource("f", {.server_url = "u", .access_token = "keep", .refresh_token = "r",
                                        .token_endpoint = "https://as/tok"},
                                  file, as, clock);
  // More than three years on, the entry without `expires_at` still returns its token, although it
  // has a refresh token and the fake server would answer a refresh with "fresh".
  clock.Advance(seconds(100000000));
  EXPECT_EQ(forever->Token().value(), "keep");
  fs::remove_all(home);
}

}  // namespace
}  // namespace zedod::cli::mcpio
