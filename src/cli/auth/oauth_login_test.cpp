/*
 * Runs the browser login end to end on loopback, with a lambda in the place of the browser. SignIn
 * hands the lambda the authorize URL; the lambda either fetches it, which leads through the
 * identity provider's redirect to the callback server, or calls the callback server itself with
 * the state taken from the URL. SignIn then trades the code at the same provider, which compares
 * the verifier with the challenge it kept from /authorize, so that request has to come first. The
 * fixture supplies the home folder, the callback port and the pipe that catches the terminal
 * output. Two further tests need no login: the escaping of the failure page and the choice of the
 * callback port.
 */
#include "cli/auth/oauth_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "cli/localenv/test_util.h"
#include "fakegateway/fake_gateway.h"
#include "platform/http/urlform.h"
#include "testkit/loopback.h"

namespace zedod::cli::auth {

using platform::http::ParseQuery;
using platform::http::ParseURL;
using platform::http::QueryEscape;

namespace {

using localenv::testing::ModeOf;
using localenv::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// A loopback identity provider: /authorize redirects the browser back with a
// code, /oauth/token trades the code for tokens when the verifier matches.
class IdentityProvider {
 public:
  IdentityProvider() {
    gw_.SetHandler([this](const fakegateway::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      // Without a '?' this is npos, and npos + 1 wraps to 0, so substr would take the whole target
      // rather than throw.
      const std::size_t q = r.target.find('?');
      if (r.path == "/authorize") {
        auto query = ParseQuery(r.target.substr(q + 1));
        challenge_ = query["code_challenge"];
        return fakegateway::Response{.status = 302}.Header(
            "Location",
            query["redirect_uri"] + "/?code=the-code&state=" + QueryEscape(query["state"]));
      }
      if (r.path == "/oauth/token") {
        auto form = ParseQuery(r.body);
        // Counted before the check, so a refused grant counts as well: grants() == 0 means that no
        // token request came at all.
        ++grants_;
        // The same S256 step as on the login's side: the hash of the verifier must give the
        // challenge seen at /authorize.
        if (form["code"] != "the-code" || CodeChallenge(form["code_verifier"]) != challenge_) {
          return fakegateway::Response::Error(403, R"({"error":"invalid_grant"})");
        }
        return fakegateway::Response::Json(
            R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":600,"token_type":"Bearer"})");
      }
      return fakegateway::Response::Error(404, "no");
    });
  }
  std::string Url() const { return gw_.BaseUrl(); }
  std::vector<fakegateway::RecordedRequest> Requests() const { return gw_.Requests(); }
  int grants() const {
    std::lock_guard lock(mu_);
    return grants_;
  }

 private:
  mutable std::mutex mu_;  // guards challenge_, grants_
  std::string challenge_;
  int grants_ = 0;
  // Declared last and so destroyed first, while the mutex and the fields its handler uses still
  // exist.
  fakegateway::FakeGateway gw_;
};

// Status 0 stands for a request that got no answer; the body then holds the error text.
struct Page {
  int status = 0;
  std::string body;
};

// Redirects are followed, so fetching the authorize URL returns the page of the callback server,
// not the provider's 302. A failed request becomes a Page with status 0, which lets a browser
// lambda carry on and leaves the verdict to the test's expectations.
Page Get(const std::string& url) {
  static const platform::http::Client client;
  platform::http::Request req;
  req.url = url;
  auto resp = client.Do(base::Context::Background(), req);
  if (!resp) return {0, resp.error().What()};
  auto body = platform::http::ReadAll(*resp->body);
  return {resp->status_code, body.bytes};
}

class OAuthLoginTest : public ::testing::Test {
 protected:
  // Builds a login whose fake environment answers every name with a URL other than the production
  // one, which selects the dev settings and with them the loopback provider. The ".invalid" hosts
  // never resolve, so a mix-up of the backends fails instead of reaching a server. The space in
  // the dev client id makes the tests cover form encoding.
  OAuthLogin Make(std::function<base::Status(std::string_view)> browser,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    BackendSettings backend{.prod_base_url = "https://prod.invalid",
                            .prod_identity_url = "https://idp.invalid",
                            .dev_identity_url = idp_.Url(),
                            .prod_client_id = "prod-client",
                            .dev_client_id = "dev client",
                            .dev_audience = "https://aud.invalid/api"};
    return OAuthLogin(OAuthLoginOptions{
        .tokens = {.backend = backend,
                   .home = home_.path(),
                   .getenv = [](std::string_view) { return std::string("http://127.0.0.1:9"); }},
        .login_timeout = timeout,
        .callback_port = port_,
        .open_url = std::move(browser)});
  }
  // The callback's address: a free port, so that test runs side by side
  // never meet on the fixed one.
  std::string Callback() const { return "http://localhost:" + std::to_string(port_); }
  // Returns what was written since the last call. The write end is still open, so a blocking read
  // would hang on the drained pipe; with O_NONBLOCK it returns -1 and ends the loop.
  std::string Output() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  void SetUp() override { ASSERT_EQ(::pipe2(out_, O_NONBLOCK | O_CLOEXEC), 0); }
  void TearDown() override {
    ::close(out_[0]);
    ::close(out_[1]);
  }

  TempDir home_;
  IdentityProvider idp_;
  int out_[2] = {-1, -1};
  // Picked once per test, so that Make and Callback agree and several logins in one test share the
  // port.
  std::uint16_t port_ = static_cast<std::uint16_t>(testkit::FreeLoopbackPort());
};

// A browser: follows the authorize redirect to the callback server.
base::Status FollowRedirect(std::string_view url, std::vector<Page>* pages) {
  pages->push_back(Get(std::string(url)));
  return base::Ok();
}

// Fetching the page inside the lambda works because the callback server answers on its own thread
// while SignIn is still in the call that opens the URL.
TEST_F(OAuthLoginTest, BrowserLoginStoresTheToken) {
  std::vector<Page> pages;
  std::string opened;
  auto login = Make([&](std::string_view url) {
    opened = url;
    return FollowRedirect(url, &pages);
  });
  auto st = login.SignIn(base::Context::Background(), out_[1]);
  ASSERT_TRUE(st) << st.error().What();

  const auto parts = ParseURL(opened).value();
  EXPECT_EQ(opened.substr(0, opened.find('?')), idp_.Url() + "/authorize");
  // A SHA-256 hash has 32 bytes, or 256 bits; at 6 bits a character that makes 43 base64url
  // characters without padding. The state has the same length.
  EXPECT_THAT(parts.query,
              ::testing::MatchesRegex(
                  "response_type=code&client_id=dev\\+client&redirect_uri=http%3A%2F%2Flocalhost%"
                  "3A" +
                  std::to_string(port_) +
                  "&audience=https%3A%2F%2Faud.invalid%2Fapi&scope=openid\\+profile\\+email\\+"
                  "offline_access&code_challenge=[A-Za-z0-9_-]{43}&code_challenge_method=S256&"
                  "state=[A-Za-z0-9_-]{43}"));
  EXPECT_EQ(Output(), "Opening browser for login...\nIf the browser doesn't open, visit:\n" +
                          opened + "\n\nWaiting for login callback...\nLogin successful!\n");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].status, 200);
  EXPECT_THAT(pages[0].body, HasSubstr("<title>Zedod Code - Login Successful</title>"));

  // The token exchange follows the visit to /authorize, so it is the last request recorded.
  const auto token_req = idp_.Requests().back();
  auto form = ParseQuery(token_req.body);
  // The form is built from a std::map, so its fields go out in key order: client_id, code,
  // code_verifier, grant_type, redirect_uri.
  EXPECT_THAT(token_req.body,
              ::testing::StartsWith("client_id=dev+client&code=the-code&code_verifier="));
  EXPECT_EQ(form["grant_type"], "authorization_code");
  EXPECT_EQ(form["redirect_uri"], Callback());
  // The first value() unwraps the Result, the second the optional, which would be empty if no file
  // had been written.
  auto stored = login.tokens().Load().value().value();
  EXPECT_EQ(stored.access_token, "at-1");
  EXPECT_EQ(stored.refresh_token, "rt-1");
  EXPECT_EQ(ModeOf(login.TokenPath()), 0600u);
  // The lifetime of 600 s is well above the 60 s refresh margin, so the stored token comes back
  // without another grant.
  EXPECT_EQ(login.GetToken().value(), "at-1");

  // Logout removes it, and may be repeated.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(login.Logout(out_[1]));
  EXPECT_EQ(Output(), "Logged out successfully.\nLogged out successfully.\n");
  EXPECT_EQ(login.GetToken().value(), "");
}

// The lambda never visits /authorize but sends five requests of its own. The first three, a stray
// path, a wrong state and a missing state, must not end the wait; the fourth carries the right
// state and ends the login with its error.
TEST_F(OAuthLoginTest, CallbackAnswersStrayAndForgedRequestsAndDeliversTheError) {
  std::vector<Page> pages;
  auto login = Make([&](std::string_view url) {
    const std::string state = ParseQuery(ParseURL(url)->query)["state"];
    const std::string cb = Callback();
    pages.push_back(Get(cb + "/favicon.ico"));
    pages.push_back(Get(cb + "/?code=x&state=forged"));
    pages.push_back(Get(cb + "/?code=x"));
    // The description is present but empty, which is why the expected error ends in a colon and a
    // space and the page's paragraph starts with a space.
    pages.push_back(Get(cb + "/?error=access_denied&error_description=&state=" + state));
    pages.push_back(Get(cb + "/?code=late&state=" + state));
    return base::Ok();
  });
  auto st = login.SignIn(base::Context::Background(), out_[1]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "login failed: access_denied: ");
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[0].status, 404);
  EXPECT_EQ(pages[0].body, "404 page not found\n");
  EXPECT_EQ(pages[1].status, 400);
  EXPECT_EQ(pages[2].status, 400);
  EXPECT_EQ(pages[3].status, 200);
  EXPECT_THAT(pages[3].body, HasSubstr("<p> Please try again from the terminal.</p>"));
  // A later callback still gets its page but changes nothing.
  EXPECT_EQ(pages[4].status, 200);
  // Neither the forged codes nor the late one was ever sent to the token endpoint.
  EXPECT_EQ(idp_.grants(), 0);
  EXPECT_EQ(login.GetToken().value(), "");
}

TEST(LoginPagesTest, FailureDescriptionIsEscaped) {
  const std::string page = LoginFailurePage("<script>alert('x')</script> & \"q\"");
  EXPECT_THAT(page, HasSubstr("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34; "
                              "Please try again from the terminal."));
  EXPECT_THAT(page, Not(HasSubstr("<script>")));
  EXPECT_THAT(LoginSuccessPage(),
              HasSubstr("You can close this window and return to the terminal."));
}

// Get returns only once the first code has been answered, so "second" really comes second. Were it
// to win, the provider would refuse it, as it accepts only "the-code", and SignIn would fail.
TEST_F(OAuthLoginTest, FirstOfTwoCodesWins) {
  auto login = Make([&](std::string_view url) {
    const std::string state = ParseQuery(ParseURL(url)->query)["state"];
    (void)Get(std::string(url));  // the real code
    EXPECT_EQ(Get(Callback() + "/?code=second&state=" + state).status, 200);
    return base::Ok();
  });
  ASSERT_TRUE(login.SignIn(base::Context::Background(), out_[1]));
  EXPECT_EQ(idp_.grants(), 1);
  EXPECT_EQ(login.GetToken().value(), "at-1");
}

// A failing URL opener does not end the login, since the user can still visit the printed URL; the
// 200 ms limit does.
TEST_F(OAuthLoginTest, WaitingEndsOnCancelTimeoutAndBusyPort) {
  // Nobody answers: the time limit ends the wait.
  auto idle = Make([](std::string_view) { return base::Fail(base::Error("no browser")); },
                   std::chrono::milliseconds(200));
  auto timed_out = idle.SignIn(base::Context::Background(), out_[1]);
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().What(), HasSubstr("timed out"));

  // An interrupt ends it with the context's error.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is cancelled while the URL is being opened, long before the default limit of 30 s,
  // so only the cancel can end this wait.
  auto cancelled_login = Make([&](std::string_view) {
    cancel();
    return base::Ok();
  });
  auto cancelled = cancelled_login.SignIn(ctx, out_[1]);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));

  // The port is taken while one login runs.
  auto holder = CallbackServer::Start("s", port_);
  ASSERT_TRUE(holder);
  auto busy = idle.SignIn(base::Context::Background(), out_[1]);
  ASSERT_FALSE(busy);
  EXPECT_THAT(busy.error().What(),
              ::testing::StartsWith("failed to start callback server on port " +
                                    std::to_string(port_) + " (is it already in use?): "));
}

TEST(LoginCallbackPortTest, TheFixedPortUnlessATestRunNamesAnother) {
  // The bounds are 1 and 65535: "0" and "65536" fall just outside, and "12x" must not be read as
  // 12. Whatever is no valid port falls back to 19820.
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t port;
  } cases[] = {{nullptr, 19820}, {"40123", 40123}, {"65535", 65535}, {"", 19820},
               {"0", 19820},     {"65536", 19820}, {"12x", 19820},   {"-1", 19820}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("ZEDOD_LOGIN_CALLBACK_PORT");
    } else {
      ::setenv("ZEDOD_LOGIN_CALLBACK_PORT", c.value, 1);
    }
    EXPECT_EQ(LoginCallbackPort(), c.port) << (c.value ? c.value : "unset");
    // The default member initializer runs for each new OAuthLoginOptions, so it sees the variable
    // as this case set it.
    EXPECT_EQ(OAuthLoginOptions{}.callback_port, c.port);
  }
  ::unsetenv("ZEDOD_LOGIN_CALLBACK_PORT");
}

}  // namespace
}  // namespace zedod::cli::auth
