/*
 * Carries out the OAuth authorization-code flow with PKCE for a remote server, over an HTTP client
 * supplied by the caller. StartAuth finds the endpoints, registers a client unless an id is
 * preset, and returns the login URL together with the secrets of this attempt. The caller sends
 * the user there and hands the same request, with the code that comes back, to CompleteAuth.
 * Refreshing needs that request too, so it has to live as long as the token. OAuthTokenSource
 * holds both and renews the token shortly before it expires.
 */
#include "mcp/oauth.h"

#include <utility>

#include "base/crypto.h"
#include "base/json.h"
#include "platform/http/urlform.h"

namespace zedod::mcp {
namespace {

namespace http = platform::http;
// How long before its expiry a token is renewed, so that one handed out now does not run out
// during the request that uses it.
constexpr std::chrono::seconds kRefreshMargin{300};

std::string Origin(const http::URLParts& u) { return u.scheme + "://" + u.hostport; }

// Endpoints assumed at the root of the origin when no metadata can be had; the path of the URL is
// dropped. No scopes are set, so StartAuth sends no scope parameter.
OAuthMetadata Fallback(const http::URLParts& u) {
  const std::string o = Origin(u);
  return {.issuer = o,
          .authorization_endpoint = o + "/authorize",
          .token_endpoint = o + "/token",
          .registration_endpoint = o + "/register"};
}

// Checks only that the document can be read; whether the needed endpoints are there is decided in
// FetchMetadata.
base::Result<OAuthMetadata> ParseMetadata(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return base::Fail(parsed.error());
  OAuthMetadata m;
  auto st = base::json::RecordReader(*parsed)
                .Str("issuer", m.issuer)
                .Str("authorization_endpoint", m.authorization_endpoint)
                .Str("token_endpoint", m.token_endpoint)
                .Str("registration_endpoint", m.registration_endpoint)
                .StrList("scopes_supported", m.scopes_supported)
                .Done();
  if (!st) return base::Fail(st.error());
  return m;
}

base::Result<OAuthMetadata> FetchMetadata(HTTPDoer& doer, const std::string& url) {
  auto resp = doer.Do({.method = "GET", .url = url});
  if (!resp) return base::Fail(resp.error());
  // Discover searches the error text for "HTTP 404" to tell missing metadata from other failures,
  // so this wording must stay in step with it.
  if (resp->status_code == 404) return base::Fail(base::Errorf("HTTP 404: {}", url));
  if (resp->status_code != 200) {
    return base::Fail(base::Errorf("HTTP {}: {}", resp->status_code, url));
  }
  auto m = ParseMetadata(resp->body);
  if (!m) return base::Fail(base::Wrap(m.error(), fmt::format("parse OAuth metadata from {:?}", url)));
  // The flow cannot run without these two. A missing registration endpoint is let through, because
  // a preset client id does not need one.
  if (m->authorization_endpoint.empty() || m->token_endpoint.empty()) {
    return base::Fail(base::Errorf("incomplete OAuth metadata from {:?}", url));
  }
  return m;
}

struct Registered {
  std::string client_id;
  std::string client_secret;
};

base::Result<Registered> Register(const OAuthClient& c, const OAuthMetadata& m) {
  // StartAuth comes here only without a preset client id, so for such a server setting one is the
  // way on.
  if (m.registration_endpoint.empty()) {
    return base::Fail(base::Error("no registration endpoint available"));
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("client_name").String(c.client_name);
  w.Key("grant_types").BeginArray().String("authorization_code").String("refresh_token").EndArray();
  w.Key("redirect_uris").BeginArray().String(c.redirect_uri).EndArray();
  w.Key("response_types").BeginArray().String("code").EndArray();
  // Must match PostToken, which sends the secret as a form field and not in an Authorization
  // header.
  w.Key("token_endpoint_auth_method").String("client_secret_post");
  w.EndObject();
  auto body = std::move(w).Finish();
  if (!body) return base::Fail(body.error());
  auto resp = c.http->Do({.method = "POST",
                          .url = m.registration_endpoint,
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::move(*body)});
  if (!resp) return base::Fail(base::Wrap(resp.error(), "registration request"));
  // The registration standard answers 201; a plain 200 is accepted too.
  if (resp->status_code != 200 && resp->status_code != 201) {
    return base::Fail(
        base::Errorf("registration failed (HTTP {}): {}", resp->status_code, resp->body));
  }
  auto parsed = base::json::Parse(resp->body);
  Registered r;
  base::Status st = parsed ? base::json::RecordReader(*parsed)
                                 .Str("client_id", r.client_id)
                                 .Str("client_secret", r.client_secret)
                                 .Done()
                           : base::Status(base::Fail(parsed.error()));
  if (!st) return base::Fail(base::Wrap(st.error(), "parse registration response"));
  // Only the id is required. An empty secret is valid and marks a client that PostToken identifies
  // by id alone.
  if (r.client_id.empty()) return base::Fail(base::Error("registration response missing client_id"));
  return r;
}

// Shared by the code exchange and the refresh. The two phrases name the calling step in errors:
// what_request when no response came, what_failed when the server answered with a status outside
// 200 to 299.
base::Result<OAuthToken> PostToken(const OAuthClient& c, const AuthorizationRequest& req,
                                   std::map<std::string, std::string> form,
                                   std::string_view what_request, std::string_view what_failed) {
  form["client_id"] = req.client_id;
  // Left out entirely for a client without a secret, rather than sent as an empty field.
  if (!req.client_secret.empty()) form["client_secret"] = req.client_secret;
  auto resp = c.http->Do({.method = "POST",
                          .url = req.token_endpoint,
                          .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                          .body = http::EncodeForm(form)});
  if (!resp) return base::Fail(base::Wrap(resp.error(), what_request));
  if (resp->status_code < 200 || resp->status_code > 299) {
    return base::Fail(base::Errorf("{} (HTTP {}): {}", what_failed, resp->status_code, resp->body));
  }
  return ParseTokenResponse(resp->body);
}

// The size counts random bytes, not characters: 64 bytes become 86 characters and 32 become 43.
// PKCE allows a verifier of 43 to 128 characters, so its byte count must stay between 32 and 96.
base::Result<std::string> RandomURLText(size_t n, std::string_view what) {
  auto bytes = base::RandomBytes(n);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), what));
  return base::Base64RawURLEncode(*bytes);
}

}  // namespace

// Inserts the well-known part between host and path, not after the path: a server at /mcp gives
// /.well-known/<suffix>/mcp. A bare "/" adds nothing, and a URL that cannot be parsed gives an
// empty string.
std::string WellKnownURL(std::string_view url, std::string_view suffix) {
  auto u = http::ParseURL(url);
  if (!u) return {};
  std::string path = u->path == "/" ? "" : u->path;
  if (auto cut = path.find('#'); cut != std::string::npos) path.resize(cut);
  return fmt::format("{}://{}/.well-known/{}{}", u->scheme, u->hostport, suffix, path);
}

// Tries the server's own metadata first, then the authorization server named by its
// protected-resource document, and last the assumed endpoints.
base::Result<OAuthMetadata> OAuthClient::Discover(std::string_view server_url) const {
  auto u = http::ParseURL(server_url);
  if (!u) return base::Fail(base::Errorf("invalid server URL {:?}: not an absolute URL", server_url));
  auto direct = FetchMetadata(*http, WellKnownURL(server_url, "oauth-authorization-server"));
  if (direct) return direct;
  // Only a 404 means that nothing is published here. Other failures, such as a 500 or unreadable
  // JSON, are returned, so that a passing fault does not lead to assumed endpoints.
  if (direct.error().What().find("HTTP 404") == std::string::npos) return direct;

  auto prm = http->Do({.method = "GET", .url = WellKnownURL(server_url, "oauth-protected-resource")});
  if (!prm) return base::Fail(base::Wrap(prm.error(), "protected resource metadata request failed"));
  // A status other than 200 means no usable hint, so the endpoints are assumed on the server's own
  // origin; a request that got no response is an error instead.
  if (prm->status_code != 200) return Fallback(*u);
  auto parsed = base::json::Parse(prm->body);
  std::vector<std::string> servers;
  base::Status st = parsed ? base::json::RecordReader(*parsed)
                                 .StrList("authorization_servers", servers)
                                 .Done()
                           : base::Status(base::Fail(parsed.error()));
  if (!st) return base::Fail(base::Wrap(st.error(), "parse protected resource metadata"));
  if (servers.empty()) {
    return base::Fail(base::Error("protected resource metadata contains no authorization_servers"));
  }
  // Only the first listed server is considered; later entries are not tried.
  auto as = http::ParseURL(servers.front());
  if (!as) {
    return base::Fail(base::Errorf("invalid authorization_server URL: {:?} is not an absolute URL",
                                   servers.front()));
  }
  // Unlike the first lookup, any failure here moves on to the OpenID document and then to the
  // fallback, which uses the authorization server's origin and not that of the MCP server.
  if (auto m = FetchMetadata(*http, WellKnownURL(servers.front(), "oauth-authorization-server"))) {
    return m;
  }
  if (auto m = FetchMetadata(*http, WellKnownURL(servers.front(), "openid-configuration"))) {
    return m;
  }
  return Fallback(*as);
}

// Only prepares the login; it neither opens the URL nor waits for the redirect. CompleteAuth takes
// no state value, so comparing the one that comes back with the request's is left to the caller.
base::Result<AuthorizationRequest> OAuthClient::StartAuth(std::string_view server_url) const {
  auto meta = override_metadata_url.empty() ? Discover(server_url)
                                            : FetchMetadata(*http, override_metadata_url);
  if (!meta) return base::Fail(base::Wrap(meta.error(), "discover OAuth metadata"));
  // A preset id carries no secret, so the token requests will send none.
  Registered client{.client_id = override_client_id};
  if (override_client_id.empty()) {
    auto r = Register(*this, *meta);
    if (!r) return base::Fail(base::Wrap(r.error(), "client registration"));
    client = std::move(*r);
  }
  auto verifier = RandomURLText(64, "generate code verifier");
  if (!verifier) return base::Fail(verifier.error());
  auto state = RandomURLText(32, "generate state");
  if (!state) return base::Fail(state.error());
  // The challenge is the hash of the verifier's text, not of the raw random bytes, as S256
  // requires. The verifier itself stays out of the URL and is first sent in the code exchange.
  std::map<std::string, std::string> query{
      {"client_id", client.client_id},
      {"code_challenge", base::Base64RawURLEncode(base::Sha256(*verifier))},
      {"code_challenge_method", "S256"},
      {"redirect_uri", redirect_uri},
      {"resource", std::string(server_url)},
      {"response_type", "code"},
      {"state", *state},
  };
  // Asks for every scope the server lists, joined by single spaces: "read" and "write" become
  // "read write". With no list the parameter is left out.
  if (!meta->scopes_supported.empty()) {
    std::string scope;
    for (const std::string& s : meta->scopes_supported) {
      if (!scope.empty()) scope += ' ';
      scope += s;
    }
    query["scope"] = scope;
  }
  // The query already holds copies of the state and client id, so both can be moved from here;
  // building it later would read emptied strings.
  return AuthorizationRequest{
      .auth_url = meta->authorization_endpoint + "?" + http::EncodeForm(query),
      .state = std::move(*state),
      .code_verifier = std::move(*verifier),
      .token_endpoint = meta->token_endpoint,
      .redirect_uri = redirect_uri,
      .client_id = std::move(client.client_id),
      .client_secret = std::move(client.client_secret),
      .resource_url = std::string(server_url),
  };
}

// The request must be the one whose URL produced the code, since the server checks the verifier
// against its challenge and the redirect URI against the one sent at login.
base::Result<OAuthToken> OAuthClient::CompleteAuth(const AuthorizationRequest& request,
                                                   std::string_view code) const {
  return PostToken(*this, request,
                   {{"grant_type", "authorization_code"},
                    {"code", std::string(code)},
                    {"redirect_uri", request.redirect_uri},
                    {"code_verifier", request.code_verifier}},
                   "token exchange request", "token exchange failed");
}

// Uses only the token endpoint and client identity of the request; the verifier and state play no
// part any more.
base::Result<OAuthToken> OAuthClient::RefreshToken(const AuthorizationRequest& request,
                                                   std::string_view refresh_token) const {
  return PostToken(*this, request,
                   {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}},
                   "refresh token request", "refresh token failed");
}

// Tries JSON first and then form encoding, which some servers answer with. JSON without an access
// token also falls through, and normally ends in the missing-token error below.
base::Result<OAuthToken> ParseTokenResponse(std::string_view body) {
  if (auto parsed = base::json::Parse(body)) {
    OAuthToken t;
    auto st = base::json::RecordReader(*parsed)
                  .Str("access_token", t.access_token)
                  .Str("token_type", t.token_type)
                  .Str("refresh_token", t.refresh_token)
                  .Int("expires_in", t.expires_in)
                  .Str("scope", t.scope)
                  .Done();
    if (st && !t.access_token.empty()) return t;
  }
  const auto form = http::ParseQuery(body);
  auto first = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  OAuthToken t{.access_token = first("access_token"),
               .token_type = first("token_type"),
               .refresh_token = first("refresh_token"),
               .scope = first("scope")};
  const std::string expires = first("expires_in");
  // At most 18 digits are accepted, which always fit in 64 bits, so stoll cannot throw. Other text
  // is ignored and the token is still used.
  if (!expires.empty() && expires.size() < 19 &&
      expires.find_first_not_of("0123456789") == std::string::npos) {
    t.expires_in = std::stoll(expires);
  }
  if (t.access_token.empty()) return base::Fail(base::Error("token response missing access_token"));
  return t;
}

OAuthTokenSource::OAuthTokenSource(OAuthClient client, AuthorizationRequest request,
                                   OAuthToken token, TokenSourceOptions options)
    : client_(std::move(client)),
      request_(std::move(request)),
      token_(std::move(token)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &base::SystemClock()) {
  // A token loaded from storage should come with the time it was obtained; without one its
  // lifetime is counted from now.
  obtained_at_ = options_.obtained_at.value_or(clock_->Now());
}

// The lock is held during the refresh, so callers arriving together wait and then find the new
// token instead of each spending the refresh token. A failed refresh is not reported: the old
// access token is returned, which may have up to 300 s left.
base::Result<std::string> OAuthTokenSource::Token() {
  std::lock_guard lock(mu_);
  // With a lifetime of 3600 s the refresh falls due after 3300 s. A lifetime of zero or less is
  // treated as unknown and never triggers one.
  const bool expired = token_.expires_in > 0 &&
                       clock_->Now() > obtained_at_ + std::chrono::seconds(token_.expires_in) -
                                           kRefreshMargin;
  if (expired && !token_.refresh_token.empty()) {
    if (auto fresh = client_.RefreshToken(request_, token_.refresh_token)) {
      token_ = std::move(*fresh);
      // Has to move together with the token, or the next call would measure the new lifetime from
      // the old start.
      obtained_at_ = clock_->Now();
      // The request is saved along with the token because a later refresh needs its endpoint and
      // client identity. A failed save is ignored, and the new token still serves from memory.
      if (options_.store) {
        (void)options_.store->SaveToken(options_.server_name, token_, request_);
      }
    }
  }
  return token_.access_token;
}

}  // namespace zedod::mcp
