/*
 * Checks the token file's format and the refresh against a loopback token endpoint that numbers
 * its grants, so a token named "fresh-2" proves that a second grant was sent. Most refresh tests
 * run on a fake clock and build a new store for each call, so that state passes from one call to
 * the next only through the file in the temporary home. The last test starts two real processes on
 * one expired token to show that the file lock lets a single grant through. They run the disabled
 * helper test above it, which gets its inputs from environment variables.
 */
#include "cli/auth/token_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "cli/localenv/test_util.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::cli::auth {
namespace {

using localenv::testing::ModeOf;
using localenv::testing::Slurp;
using localenv::testing::Spit;
using localenv::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// An identity provider whose token endpoint counts the grants it answers.
class TokenEndpoint {
 public:
  TokenEndpoint() {
    gw_.SetHandler([this](const fakegateway::RecordedRequest& r) {
      if (r.path != "/oauth/token") return fakegateway::Response::Error(404, "no");
      // The number is taken in one atomic step, so grants answered at the same time get different
      // tokens. Refused grants are counted as well.
      const int n = ++grants_;
      if (stall_first_ && n == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (fail_) return fakegateway::Response::Error(400, R"({"error":"invalid_grant"})");
      std::string body = R"({"access_token":"fresh-)" + std::to_string(n) +
                         R"(","expires_in":3600,"token_type":"Bearer")";
      // The JSON object is still open at this point, so the refresh token can be appended; the
      // closing brace is added when the answer is sent.
      if (rotate_) body += R"(,"refresh_token":"r2")";
      return fakegateway::Response::Json(body + "}");
    });
  }
  std::string Url() const { return gw_.BaseUrl(); }
  int grants() const { return grants_; }
  std::vector<fakegateway::RecordedRequest> Requests() const { return gw_.Requests(); }

  // Atomic, because a test sets these switches while the gateway's handler may be reading them.
  std::atomic<bool> fail_{false};
  std::atomic<bool> rotate_{false};
  std::atomic<bool> stall_first_{false};

 private:
  std::atomic<int> grants_{0};
  // Destroyed before the counter and the switches its handler reads, because it is declared after
  // them.
  fakegateway::FakeGateway gw_;
};

// The API base URL differs from the production one, which selects the dev backend: the token file
// is "auth-dev.json" and grants go to `idp`. Without a clock the store uses the system's, as the
// helper processes need.
TokenStoreOptions OptionsFor(const std::string& home, const std::string& idp,
                             const base::Clock* clock = nullptr) {
  BackendSettings backend{.prod_base_url = "https://prod.invalid",
                          .prod_identity_url = "https://idp.invalid",
                          .dev_identity_url = idp,
                          .prod_client_id = "prod-client",
                          .dev_client_id = "dev-client",
                          .dev_audience = "https://dev-audience.invalid"};
  return TokenStoreOptions{
      .backend = backend,
      .home = home,
      .getenv =
          [](std::string_view name) {
            return name == "ZEDOD_API_BASE_URL" ? std::string("http://dev.local/") : std::string();
          },
      .clock = clock};
}

TEST(TokenFileTest, RoundTripAndFormat) {
  // The extra 250 ms show that fractions of a second survive the round trip through the text.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                  std::chrono::milliseconds(250);
  TokenData token{.access_token = "a<b", .refresh_token = "", .expires_at = at};
  const std::string text = EncodeTokenFile(token);
  EXPECT_TRUE(text.starts_with("{\n  \"access_token\": \"a\\u003cb\",\n  \"expires_at\": \""));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_THAT(text, Not(HasSubstr("refresh_token")));  // left out when empty
  auto back = DecodeTokenFile(text);
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(back->access_token, "a<b");
  EXPECT_EQ(back->expires_at, at);

  // No expiry, or Go's zero time: the earliest instant, so expired.
  EXPECT_EQ(DecodeTokenFile(R"({"access_token":"x"})")->expires_at, base::TimePoint::min());
  EXPECT_EQ(
      DecodeTokenFile(R"({"access_token":"x","expires_at":"0001-01-01T00:00:00Z"})")->expires_at,
      base::TimePoint::min());
  // Damaged files fail; the error never holds the token.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "", "{", "[]", "{\"access_token\":7}",
           "{\"access_token\":\"secret\",\"expires_at\":\"soon\"}",
           std::string_view("{\"access_token\":\"secret\"}\0x", 27)}) {
    // The last case is a valid object of 25 characters followed by a NUL and an 'x'. The explicit
    // length of 27 keeps both, so the case proves that decoding does not stop at a NUL.
    auto r = DecodeTokenFile(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().What(), Not(HasSubstr("secret")));
  }
}

TEST(TokenStoreTest, BackendSelection) {
  TempDir home;
  auto o = OptionsFor(home.path(), "http://idp.local");
  struct Case {
    std::string env;
    std::string file;
    std::string client;
  } cases[] = {
      {"", "auth.json", "prod-client"},
      {"https://prod.invalid///", "auth.json", "prod-client"},
      {"http://127.0.0.1:8080", "auth-dev.json", "dev-client"},
      {"https://prod.invalid/x", "auth-dev.json", "dev-client"},
  };
  for (const auto& c : cases) {
    o.getenv = [&](std::string_view) { return c.env; };
    // Built anew for each case, because the store keeps its own copy of the options.
    TokenStore store(o);
    EXPECT_EQ(store.Path(), home / (".zedod/" + c.file)) << c.env;
    EXPECT_EQ(ClientID(o.backend, o.getenv), c.client) << c.env;
  }
}

class TokenStoreRefreshTest : public ::testing::Test {
 protected:
  // Each call makes a new store that shares the home, the provider and the clock. The store keeps
  // only a pointer to the clock, which the fixture owns and which outlives it.
  TokenStore Store() { return TokenStore(OptionsFor(home_.path(), idp_.Url(), &clock_)); }
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper, not
  // the test that called it.
  void Write(TokenData t) { ASSERT_TRUE(Store().Save(t)); }
  TokenData Read() { return Store().Load().value().value(); }

  TempDir home_;
  TokenEndpoint idp_;
  // Stands still until a test advances it, so expiry times can be compared exactly.
  base::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
};

TEST_F(TokenStoreRefreshTest, NoFileIsNoToken) {
  auto token = Store().GetToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "");
  EXPECT_EQ(idp_.grants(), 0);
}

// The two expiries lie on either side of the 60 s margin: with 61 s left the stored token is
// returned, with 59 s left it is refreshed.
TEST_F(TokenStoreRefreshTest, RefreshesOnlyWithinAMinuteOfExpiry) {
  Write({.access_token = "still-good",
         .refresh_token = "r1",
         .expires_at = clock_.Now() + std::chrono::seconds(61)});
  EXPECT_EQ(Store().GetToken().value(), "still-good");
  EXPECT_EQ(idp_.grants(), 0);

  Write({.access_token = "nearly-gone",
         .refresh_token = "r1",
         .expires_at = clock_.Now() + std::chrono::seconds(59)});
  EXPECT_EQ(Store().GetToken().value(), "fresh-1");
  ASSERT_EQ(idp_.grants(), 1);
  const auto req = idp_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.body, "client_id=dev-client&grant_type=refresh_token&refresh_token=r1");
  // The answer had no refresh token: the stored one stays.
  const TokenData stored = Read();
  EXPECT_EQ(stored.access_token, "fresh-1");
  EXPECT_EQ(stored.refresh_token, "r1");
  // The clock has not moved since the grant, so the lifetime of 3600 s gives this exact instant.
  EXPECT_EQ(stored.expires_at, clock_.Now() + std::chrono::seconds(3600));
  EXPECT_EQ(ModeOf(Store().Path()), 0600u);
  EXPECT_EQ(ModeOf(home_ / ".zedod"), 0700u);
  // The next call reads the refreshed file: no second grant.
  EXPECT_EQ(Store().GetToken().value(), "fresh-1");
  EXPECT_EQ(idp_.grants(), 1);

  idp_.rotate_ = true;
  // Two hours are past the hour that "fresh-1" was good for, so the next call must send grant
  // number 2. This time the answer brings "r2", which replaces "r1" in the file.
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(Store().GetToken().value(), "fresh-2");
  EXPECT_EQ(Read().refresh_token, "r2");
}

TEST_F(TokenStoreRefreshTest, FailuresSayWhatToDoAndKeepTheFile) {
  // No refresh token is stored, so GetToken fails before it takes the lock or calls the provider.
  Write({.access_token = "old-secret", .expires_at = clock_.Now()});
  auto no_refresh = Store().GetToken();
  ASSERT_FALSE(no_refresh);
  EXPECT_EQ(no_refresh.error().What(),
            "token expired and no refresh token available, please login again");

  Write({.access_token = "old-secret",
         .refresh_token = "refresh-secret",
         .expires_at = clock_.Now()});
  // Kept as raw text, to show that a refused refresh leaves every byte of the file alone.
  const std::string before = Slurp(Store().Path());
  idp_.fail_ = true;
  auto refused = Store().GetToken();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "token refresh failed, please login again: token request failed (400): "
            "{\"error\":\"invalid_grant\"}");
  // Both stored tokens contain "secret", so one check covers the access token and the refresh
  // token.
  EXPECT_THAT(refused.error().What(), Not(HasSubstr("secret")));
  EXPECT_EQ(Slurp(Store().Path()), before);
  // The lock file stays; nothing else is left beside the token file.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_ / ".zedod")) {
    names.push_back(e.path().filename());
  }
  // The order in which a directory is listed is unspecified.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"auth-dev.json", "auth-dev.json.lock"}));

  // Cut off in the middle of a string. The error has to name the file, so that the user knows
  // which one to remove.
  Spit(Store().Path(), "{\"access_token\": \"half");
  auto damaged = Store().GetToken();
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().What(), HasSubstr(Store().Path()));
}

TEST_F(TokenStoreRefreshTest, SaveReplacesTheFileInsteadOfRewritingIt) {
  Write({.access_token = "one", .expires_at = clock_.Now()});
  struct stat first {};
  ASSERT_EQ(::stat(Store().Path().c_str(), &first), 0);
  // The new content goes to a temporary file while the old file still exists, so the two cannot
  // share an inode number. Writing in place would have kept the number.
  Write({.access_token = "two", .expires_at = clock_.Now()});
  struct stat second {};
  ASSERT_EQ(::stat(Store().Path().c_str(), &second), 0);
  // A new file renamed over the old: a reader holding the old one still sees
  // it whole, and a crash mid-write leaves the old token in place.
  EXPECT_NE(first.st_ino, second.st_ino);
  EXPECT_EQ(Read().access_token, "two");
}

TEST_F(TokenStoreRefreshTest, LogoutRemovesOnlyTheTokenFile) {
  Write({.access_token = "x", .expires_at = clock_.Now()});
  ASSERT_TRUE(Store().Delete());
  ASSERT_TRUE(Store().Delete());  // twice is fine
  EXPECT_FALSE(std::filesystem::exists(Store().Path()));
  // After a logout the store is back to the state without a file: an empty token and no error.
  EXPECT_EQ(Store().GetToken().value(), "");
}

// Runs GetToken in a process of its own and writes the token it got.
TEST(TokenRefreshHelper, DISABLED_GetToken) {
  // The DISABLED_ prefix keeps this out of normal runs; the guard skips it when disabled tests are
  // run without the helper setup.
  if (!localenv::testing::IsHelper()) GTEST_SKIP();
  // No clock is passed, so the process judges the expiry by the system clock.
  TokenStore store(OptionsFor(std::getenv("HELPER_HOME"), std::getenv("HELPER_IDP")));
  auto token = store.GetToken();
  Spit(std::getenv("HELPER_OUT"), token ? *token : "error: " + token.error().What());
  // Leaves at once with a status the parent can check; a failure has already been written to the
  // output as "error: ...".
  std::exit(token ? 0 : 1);
}

TEST_F(TokenStoreRefreshTest, TwoProcessesRefreshingAtOnceSendOneGrant) {
  // The expiry is based on the real time, as the fixture's fake clock does not reach the child
  // processes.
  Write({.access_token = "old",
         .refresh_token = "r1",
         .expires_at = std::chrono::system_clock::now() - std::chrono::seconds(1)});
  idp_.stall_first_ = true;  // the first grant is slow: the other process waits on the lock
  std::vector<localenv::ChildProcess> children;
  for (int i = 0; i < 2; ++i) {
    children.push_back(
        localenv::testing::StartHelper("TokenRefreshHelper.DISABLED_GetToken",
                                      {"HELPER_HOME=" + home_.path(), "HELPER_IDP=" + idp_.Url(),
                                       "HELPER_OUT=" + home_ / ("out" + std::to_string(i))}));
  }
  // Both children must have ended before their output is read and the grants are counted.
  for (auto& child : children) EXPECT_EQ(localenv::testing::WaitHelper(child), 0);
  // This holds however the two processes interleave. One that starts while the grant is pending
  // waits for the lock and then reads "fresh-1"; one that starts later finds "fresh-1" in the file
  // straight away, with nearly an hour left.
  EXPECT_EQ(idp_.grants(), 1);
  EXPECT_EQ(Slurp(home_ / "out0"), "fresh-1");
  // A second grant would have shown up here or in the other output as "fresh-2".
  EXPECT_EQ(Slurp(home_ / "out1"), "fresh-1");
}

}  // namespace
}  // namespace zedod::cli::auth
