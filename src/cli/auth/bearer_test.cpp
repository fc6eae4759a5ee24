/*
 * Runs a table of token results and failure modes through BearerTransport against one fake
 * gateway, then compares what the gateway received. Each case sends a request that already carries
 * an Authorization header, so the test can tell a replaced header from one left alone. The same
 * loop checks that the caller's request is unchanged and that a refused request does not arrive.
 */
#include "cli/auth/bearer.h"

#include <gtest/gtest.h>

#include "fakegateway/fake_gateway.h"

namespace zedod::cli::auth {
namespace {

TEST(BearerTransportTest, TokenExtraHeadersAndFailures) {
  fakegateway::FakeGateway gw;
  gw.SetHandler(
      [](const fakegateway::RecordedRequest&) { return fakegateway::Response::Json("{}"); });
  struct Case {
    std::string name;
    base::Result<std::string> token;
    OnTokenError on_error;
    std::map<std::string, std::string> extra;
    bool sent;
    // Empty when neither a token nor an extra header replaces the caller's value.
    std::string authorization;  // as received
  };
  // In "token over extra" the extra "Basic x" is set first and "Bearer t1" then replaces it, while
  // X-Extra stays.
  const Case cases[] = {
      {"token", std::string("t1"), OnTokenError::kFail, {}, true, "Bearer t1"},
      {"token over extra",
       std::string("t1"),
       OnTokenError::kFail,
       {{"Authorization", "Basic x"}, {"X-Extra", "1"}},
       true,
       "Bearer t1"},
      {"empty token, fail mode", std::string(), OnTokenError::kFail, {}, true, ""},
      {"extra used without token",
       std::string(),
       OnTokenError::kFail,
       {{"Authorization", "Basic x"}},
       true,
       "Basic x"},
      {"source fails", base::Fail(base::Error("no login")), OnTokenError::kFail, {}, false, ""},
      {"source fails, proceed",
       base::Fail(base::Error("no login")),
       OnTokenError::kProceed,
       {{"X-Extra", "1"}},
       true,
       ""},
  };
  for (const auto& c : cases) {
    // The gateway keeps the requests of earlier cases, so an unchanged count shows that a case
    // sent nothing.
    const std::size_t before = gw.Requests().size();
    // `base` stays empty, so the requests go through the default client.
    BearerTransport transport{.token_source = [&] { return c.token; },
                              .extra_headers = c.extra,
                              .on_token_error = c.on_error};
    platform::http::Request req;
    req.url = gw.BaseUrl() + "/x";
    req.headers.Set("Authorization", "Caller");
    const platform::http::Request original = req;
    auto resp = transport.RoundTrip(base::Context::Background(), req);
    EXPECT_EQ(static_cast<bool>(resp), c.sent) << c.name;
    EXPECT_EQ(req.headers.entries(), original.headers.entries()) << c.name;  // never changed
    if (!c.sent) {
      EXPECT_EQ(resp.error().What(), "no login") << c.name;
      EXPECT_EQ(gw.Requests().size(), before) << c.name;
      continue;
    }
    const auto got = gw.Requests().back();
    // Without a token the caller's own header goes as it was.
    EXPECT_EQ(got.Header("Authorization"), c.authorization.empty() ? "Caller" : c.authorization)
        << c.name;
    if (c.extra.contains("X-Extra")) {
      EXPECT_EQ(got.Header("X-Extra"), "1") << c.name;
    }
  }
}

}  // namespace
}  // namespace zedod::cli::auth
