/*
 * Runs the OAuth client and token source against an in-memory table of HTTP answers and a fake
 * clock, so no test touches the network or waits. A test fills the table, calls the client, then
 * checks both the result and the requests the table recorded; their order, headers and exact
 * bodies are part of what is pinned. A URL left out of the table answers 404, and discovery takes
 * that as a reason to try its next document, so the tests steer it by what they leave out. Answers
 * may be replaced between two calls to change how the server behaves.
 */
#include "mcp/oauth.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/crypto.h"
#include "platform/http/urlform.h"

namespace zedod::mcp {
namespace {

// Answers from a table by "METHOD URL"; anything else is a 404. Every
// request is kept.
class TableDoer final : public HTTPDoer {
 public:
  // The key is the method, one space and the full URL, matched exactly: a different port, path or
  // query misses and gets the 404.
  std::map<std::string, HTTPResponse> answers;
  base::Result<HTTPResponse> Do(const HTTPRequest& r) override {
    std::lock_guard lock(mu);
    // Recorded before the lookup, so a request that ends in a 404 or an error status is still
    // there to check.
    seen.push_back(r);
    auto it = answers.find(r.method + " " + r.url);
    // An ordinary response, not an error result: the server was reached but has no such document.
    // This class never plays a transport failure.
    if (it == answers.end()) return HTTPResponse{.status_code = 404, .body = "not found"};
    return it->second;
  }
  // Gives only method and URL, enough to check the order of requests. Tests that need headers or a
  // body read the vector itself, once the call under test has returned.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& r : seen) out.push_back(r.method + " " + r.url);
    return out;
  }
  std::mutex mu;
  std::vector<HTTPRequest> seen;
};

// The unknown member must be ignored, and the scope with a space in it must stay one list element,
// which the size check of 2 below shows.
constexpr const char* kMeta = R"({"issuer":"https://as","authorization_endpoint":"https://as/auth",
  "token_endpoint":"https://as/tok","registration_endpoint":"https://as/reg",
  "scopes_supported":["read","write all"],"extra":1})";

// The well-known segment goes between host and path, not after the path, and a port stays with the
// host. A lone slash adds nothing, so the first two forms of a bare host give the same URL.
TEST(MCPOAuth, WellKnownURLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://h:8443/mcp", "https://h:8443/.well-known/oauth-authorization-server/mcp"},
      {"https://h/", "https://h/.well-known/oauth-authorization-server"},
      {"https://h", "https://h/.well-known/oauth-authorization-server"},
      {"https://h/a/b?x=1#f", "https://h/.well-known/oauth-authorization-server/a/b"},
      {"not a url", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WellKnownURL(c.url, "oauth-authorization-server"), c.want) << c.url;
  }
}

// Pins the search order: the server's own metadata document, then its protected-resource document,
// then the two documents of the first authorization server named there, and last the default
// endpoints. A 404 moves the search on; a 500 or a malformed document ends it with an error.
TEST(MCPOAuth, DiscoveryChain) {
  const std::string direct = "GET https://m/.well-known/oauth-authorization-server/mcp";
  const std::string prm = "GET https://m/.well-known/oauth-protected-resource/mcp";
  {
    auto doer = std::make_shared<TableDoer>();
    doer->answers[direct] = {200, kMeta};
    auto m = OAuthClient{.http = doer}.Discover("https://m/mcp");
    ASSERT_TRUE(m.has_value()) << m.error().What();
    EXPECT_EQ(m->token_endpoint, "https://as/tok");
    EXPECT_EQ(m->scopes_supported.size(), 2u);
    // A complete first document ends the search, so exactly one request may have been sent.
    EXPECT_EQ(doer->Seen(), std::vector<std::string>{direct});
  }
  {  // Only the first authorization server, through both of its documents.
    auto doer = std::make_shared<TableDoer>();
    doer->answers[prm] = {200, R"({"authorization_servers":["https://as1:9/x","https://as2"]})"};
    auto m = OAuthClient{.http = doer}.Discover("https://m/mcp");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->authorization_endpoint, "https://as1:9/authorize");
    EXPECT_EQ(m->token_endpoint, "https://as1:9/token");
    EXPECT_EQ(m->registration_endpoint, "https://as1:9/register");
    EXPECT_EQ(doer->Seen(),
              (std::vector<std::string>{direct, prm,
                                        "GET https://as1:9/.well-known/oauth-authorization-server/x",
                                        "GET https://as1:9/.well-known/openid-configuration/x"}));
  }
  {  // A refused protected-resource document: the server's own origin.
    auto doer = std::make_shared<TableDoer>();
    // A refusal status falls back to default endpoints on the MCP server's origin, without /mcp. A
    // 200 whose content is unusable fails instead, as the table below shows.
    doer->answers[prm] = {401, ""};
    auto m = OAuthClient{.http = doer}.Discover("https://m/mcp");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->authorization_endpoint, "https://m/authorize");
  }
  // The answers to the direct and the protected-resource document. A default response, with status
  // 0, means the URL is left out of the table.
  struct Fail {
    HTTPResponse first, prm;
    std::string want;
  } fails[] = {
      {{500, ""}, {}, "discover OAuth metadata: HTTP 500: https://m/.well-known/oauth-authorization-server/mcp"},
      {{200, "{\"authorization_endpoint\":\"x\"}"}, {}, "discover OAuth metadata: incomplete OAuth metadata from"},
      {{200, "[1"}, {}, "discover OAuth metadata: parse OAuth metadata from"},
      {{404, ""}, {200, "{}"}, "protected resource metadata contains no authorization_servers"},
      {{404, ""}, {200, "{\"authorization_servers\":[\"nope\"]}"}, "invalid authorization_server URL"},
      {{404, ""}, {200, "{\"authorization_servers\":7}"}, "parse protected resource metadata"},
  };
  for (const Fail& f : fails) {
    auto doer = std::make_shared<TableDoer>();
    doer->answers[direct] = f.first;
    if (f.prm.status_code != 0) doer->answers[prm] = f.prm;
    // Goes through StartAuth to show that a discovery error reaches its caller. The texts are
    // searched for as substrings, because some messages go on with a URL or the parser's own
    // detail.
    auto r = OAuthClient{.http = doer, .redirect_uri = "http://127.0.0.1:1/cb"}.StartAuth("https://m/mcp");
    ASSERT_FALSE(r.has_value()) << f.want;
    EXPECT_NE(r.error().What().find(f.want), std::string::npos) << r.error().What();
  }
}

TEST(MCPOAuth, StartAuthRegistersAndBuildsThePKCERequest) {
  auto doer = std::make_shared<TableDoer>();
  // The override URL is fetched exactly as given, with no well-known path added and no other
  // document tried.
  doer->answers["GET https://meta"] = {200, kMeta};
  doer->answers["POST https://as/reg"] = {201, R"({"client_id":"cid","client_secret":"sec"})"};
  OAuthClient c{.http = doer,
                .redirect_uri = "http://127.0.0.1:19876/mcp/oauth/callback",
                .client_name = "Zedod Code",
                .override_metadata_url = "https://meta"};
  auto req = c.StartAuth("https://m/mcp?x=1");
  ASSERT_TRUE(req.has_value()) << req.error().What();
  // One GET for the metadata and one POST for the registration, in that order; index 1 below
  // relies on it.
  ASSERT_EQ(doer->seen.size(), 2u);
  EXPECT_EQ(doer->seen[1].headers.at("Content-Type"), "application/json");
  // Compared as text, so the sorted keys and the absence of spaces are pinned too.
  EXPECT_EQ(doer->seen[1].body,
            R"({"client_name":"Zedod Code","grant_types":["authorization_code","refresh_token"],)"
            R"("redirect_uris":["http://127.0.0.1:19876/mcp/oauth/callback"],)"
            R"("response_types":["code"],"token_endpoint_auth_method":"client_secret_post"})");
  // Unpadded base64 carries 6 bits a character: 64 bytes are 512 bits and need 86 characters, and
  // the 43 of the state fit 32 bytes, or 256 bits.
  EXPECT_EQ(req->code_verifier.size(), 86u);
  EXPECT_EQ(req->state.size(), 43u);
  EXPECT_EQ(req->client_id, "cid");
  EXPECT_EQ(req->client_secret, "sec");
  EXPECT_EQ(req->token_endpoint, "https://as/tok");
  EXPECT_EQ(req->resource_url, "https://m/mcp?x=1");
  // The challenge is the hash of the verifier's text as sent later, not of the bytes that text
  // encodes. It is recomputed here because the verifier is random.
  const std::string challenge = base::Base64RawURLEncode(base::Sha256(req->code_verifier));
  // Parameters come in key order. The scopes are joined with spaces, which the form encoding
  // writes as plus signs, and the resource keeps its own query in escaped form. Only the challenge
  // appears here; the verifier stays in the request until the exchange.
  EXPECT_EQ(req->auth_url,
            "https://as/auth?client_id=cid&code_challenge=" + challenge +
                "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A19876%2Fmcp%"
                "2Foauth%2Fcallback&resource=https%3A%2F%2Fm%2Fmcp%3Fx%3D1&response_type=code&"
                "scope=read+write+all&state=" + req->state);
  // Two requests never share a verifier or a state.
  auto again = c.StartAuth("https://m/mcp");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->state, req->state);
  EXPECT_NE(again->code_verifier, req->code_verifier);
}

// Metadata without a registration endpoint still counts as complete, so the first case fails only
// when a client is needed. The other cases are a refused status, a success without an id and a
// body that is not JSON.
TEST(MCPOAuth, RegistrationOutcomes) {
  struct Case {
    std::string meta;
    HTTPResponse reg;
    std::string want;
  } cases[] = {
      {R"({"authorization_endpoint":"https://as/a","token_endpoint":"https://as/t"})", {},
       "client registration: no registration endpoint available"},
      {kMeta, {400, "bad <client>"}, "client registration: registration failed (HTTP 400): bad <client>"},
      {kMeta, {200, "{}"}, "client registration: registration response missing client_id"},
      {kMeta, {200, "nope"}, "client registration: parse registration response"},
  };
  for (const Case& c : cases) {
    auto doer = std::make_shared<TableDoer>();
    doer->answers["GET https://meta"] = {200, c.meta};
    if (c.reg.status_code != 0) doer->answers["POST https://as/reg"] = c.reg;
    auto r = OAuthClient{.http = doer, .override_metadata_url = "https://meta"}.StartAuth("https://m");
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, since a parse failure goes on with the parser's own words.
    EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
  }
}

TEST(MCPOAuth, ConfiguredClientAndCodeExchange) {
  auto doer = std::make_shared<TableDoer>();
  doer->answers["GET https://meta"] = {200, kMeta};
  doer->answers["POST https://as/tok"] = {200, R"({"access_token":"at","refresh_token":"rt","expires_in":3600})"};
  // The metadata offers a registration endpoint, so the single request checked below proves that
  // the configured id alone prevents registration.
  OAuthClient c{.http = doer, .redirect_uri = "http://127.0.0.1:1/cb",
                .override_client_id = "mine", .override_metadata_url = "https://meta"};
  auto req = c.StartAuth("https://m/mcp");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(doer->Seen().size(), 1u);  // no registration
  // The space and the ampersand must be escaped, or the server would read a cut code and a stray
  // parameter; they arrive as a plus sign and %26.
  auto tok = c.CompleteAuth(*req, "the code&x");
  ASSERT_TRUE(tok.has_value()) << tok.error().What();
  EXPECT_EQ(tok->expires_in, 3600);
  // A reference into the recorded vector: use it before the next request, which may reallocate the
  // vector.
  const HTTPRequest& sent = doer->seen.back();
  EXPECT_EQ(sent.headers.at("Content-Type"), "application/x-www-form-urlencoded");
  // With no secret issued, the parameter is left out rather than sent empty.
  EXPECT_EQ(sent.body, "client_id=mine&code=the+code%26x&code_verifier=" + req->code_verifier +
                           "&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A1%2Fcb");

  // This answer stays for both calls below, so the differing messages come from the operation and
  // not from the response.
  doer->answers["POST https://as/tok"] = {400, "invalid_grant"};
  auto bad = c.CompleteAuth(*req, "c");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "token exchange failed (HTTP 400): invalid_grant");
  AuthorizationRequest with_secret = *req;
  with_secret.client_secret = "s";
  auto refreshed = c.RefreshToken(with_secret, "rt");
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().What(), "refresh token failed (HTTP 400): invalid_grant");
  // The refresh failed, but its body was recorded first, and it shows the secret being sent once
  // there is one.
  EXPECT_EQ(doer->seen.back().body, "client_id=mine&client_secret=s&grant_type=refresh_token&refresh_token=rt");
}

// A lifetime that is no number or does not fit 64 bits becomes 0, meaning none given, and the
// token is still accepted. In JSON a lifetime of the wrong type rejects the JSON reading; the same
// text read as a form has no access_token, so the answer fails.
TEST(MCPOAuth, TokenAnswers) {
  struct Case {
    std::string body;
    bool ok;
    std::string access;
    int64_t expires_in;
  } cases[] = {
      {R"({"access_token":"a","expires_in":60,"token_type":"bearer"})", true, "a", 60},
      {"access_token=f&expires_in=90&token_type=bearer", true, "f", 90},
      {"access_token=f&expires_in=soon", true, "f", 0},
      {"access_token=f&expires_in=99999999999999999999999", true, "f", 0},
      {R"({"error":"invalid_grant"})", false, "", 0},
      {R"({"access_token":"a","expires_in":"60"})", false, "", 0},  // a wrong type: form parse
      {"", false, "", 0},
      {std::string("access_token=\0x", 15), true, std::string("\0x", 2), 0},
  };
  // The case with a NUL byte is built with an explicit length of 15, 13 for the name and equals
  // sign plus 2, since a plain literal would end at the NUL.
  for (const Case& c : cases) {
    auto t = ParseTokenResponse(c.body);
    ASSERT_EQ(t.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(t.error().What(), "token response missing access_token");
      continue;
    }
    EXPECT_EQ(t->access_token, c.access);
    EXPECT_EQ(t->expires_in, c.expires_in);
  }
}

// Accepts every save and keeps the order, so the number of entries is the number of refreshes that
// were stored.
class RecordingStore final : public TokenStore {
 public:
  base::Status SaveToken(const std::string& name, const OAuthToken& token,
                         const AuthorizationRequest&) override {
    saved.emplace_back(name, token.access_token);
    return base::Ok();
  }
  std::vector<std::pair<std::string, std::string>> saved;
};

// The limit is strict: with 300 s left the old token is still handed out, with 299 s it is
// refreshed. So 3600 s after 3299 leaves 301 and keeps it, after 3301 leaves 299 and refreshes. A
// lifetime of 0 never triggers a refresh, and one of 100 s does so on the first call.
TEST(MCPOAuth, TokenSourceRefreshesNearExpiry) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'700'000'000));
  struct Case {
    int64_t expires_in;
    int64_t after;  // seconds after obtaining
    bool refreshed;
  } cases[] = {
      {3600, 3299, false}, {3600, 3301, true}, {0, 999999, false}, {300, 0, false}, {300, 1, true},
      {100, 0, true},
  };
  for (const Case& c : cases) {
    auto doer = std::make_shared<TableDoer>();
    doer->answers["POST https://as/tok"] = {200, R"({"access_token":"new","expires_in":3600})"};
    auto store = std::make_shared<RecordingStore>();
    base::FakeClock clock(t0);
    OAuthTokenSource src(OAuthClient{.http = doer},
                         {.token_endpoint = "https://as/tok", .client_id = "c"},
                         {.access_token = "old", .refresh_token = "r", .expires_in = c.expires_in},
                         {.store = store, .server_name = "srv", .clock = &clock});
    // Must follow the construction: without an obtained_at the source takes the clock's time at
    // that moment as the token's start.
    clock.Advance(seconds(c.after));
    EXPECT_EQ(src.Token().value(), c.refreshed ? "new" : "old") << c.expires_in << "+" << c.after;
    EXPECT_EQ(store->saved.size(), c.refreshed ? 1u : 0u);
    if (!c.refreshed) continue;
    EXPECT_EQ(store->saved[0], std::make_pair(std::string("srv"), std::string("new")));
    // The answer had no refresh token: the new token is never refreshed.
    clock.Advance(seconds(7200));
    // A tempting answer, so that an unwanted second refresh would show up as a different token.
    doer->answers["POST https://as/tok"] = {200, R"({"access_token":"newer"})"};
    EXPECT_EQ(src.Token().value(), "new");
  }
}

// The token was obtained an hour ago and lived 10 s, so both calls find it expired. Each still
// succeeds with the old token.
TEST(MCPOAuth, FailedRefreshKeepsTheOldToken) {
  auto doer = std::make_shared<TableDoer>();
  doer->answers["POST https://as/tok"] = {500, "down"};
  base::FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
  OAuthTokenSource src(OAuthClient{.http = doer}, {.token_endpoint = "https://as/tok"},
                       {.access_token = "old", .refresh_token = "r", .expires_in = 10},
                       {.obtained_at = clock.Now() - std::chrono::hours(1), .clock = &clock});
  EXPECT_EQ(src.Token().value(), "old");
  EXPECT_EQ(src.Token().value(), "old");
  EXPECT_EQ(doer->seen.size(), 2u);  // each call tries again
}

}  // namespace
}  // namespace zedod::mcp
