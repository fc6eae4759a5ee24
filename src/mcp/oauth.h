// The OAuth side of remote MCP servers: from a server's URL, discover its
// authorization server, register a client when none is configured, prepare
// an authorization-code request with PKCE (S256) and a random state,
// exchange the code for a token and refresh tokens. A token source hands
// out the current access token, refreshing it 300 s before it expires and
// saving the new one through a token store.
//
// All HTTP goes through the injected HTTPDoer, so nothing here does I/O of
// its own. The browser flow, the loopback callback and the token file
// (cli/mcpio) supply the doer and the store and call StartAuth and
// CompleteAuth; a token source's Token is called by the bearer transport of
// a server's HTTP client before every request.
//
// THREAD-SAFETY: an OAuthClient keeps no state between calls; any thread
// may use it. OAuthTokenSource::Token serialises its callers, so concurrent
// requests of one server wait for one refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zedod::mcp {

struct HTTPRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct HTTPResponse {
  int status_code = 0;
  std::string body;
};

// Sends one request; an error only for a transport failure (any HTTP status
// is a response).
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual base::Result<HTTPResponse> Do(const HTTPRequest& request) = 0;
};

struct OAuthMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::vector<std::string> scopes_supported;
};

struct OAuthToken {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds; 0: no lifetime given
  std::string scope;
};

struct AuthorizationRequest {
  std::string auth_url;
  std::string state;
  std::string code_verifier;
  std::string token_endpoint;
  std::string redirect_uri;
  std::string client_id;
  std::string client_secret;  // empty when none was issued
  std::string resource_url;   // the MCP server URL
};

// Where a token source saves a refreshed token.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual base::Status SaveToken(const std::string& server_name, const OAuthToken& token,
                                 const AuthorizationRequest& request) = 0;
};

struct OAuthClient {
  std::shared_ptr<HTTPDoer> http;
  std::string redirect_uri;
  std::string client_name;
  std::string override_client_id;    // when set, no registration
  std::string override_metadata_url;  // when set, no discovery

  base::Result<AuthorizationRequest> StartAuth(std::string_view server_url) const;
  base::Result<OAuthToken> CompleteAuth(const AuthorizationRequest& request,
                                        std::string_view code) const;
  base::Result<OAuthToken> RefreshToken(const AuthorizationRequest& request,
                                        std::string_view refresh_token) const;

  // The authorization server's metadata for an MCP server URL.
  base::Result<OAuthMetadata> Discover(std::string_view server_url) const;
};

// "<scheme>://<host>/.well-known/<suffix><path>" of `url` ("/" counts as no
// path; query and fragment dropped); empty when `url` does not parse.
std::string WellKnownURL(std::string_view url, std::string_view suffix);
// A token endpoint's answer: JSON, or else form-encoded.
base::Result<OAuthToken> ParseTokenResponse(std::string_view body);

struct TokenSourceOptions {
  std::shared_ptr<TokenStore> store;  // none: refreshed tokens are not saved
  std::string server_name;
  std::optional<std::chrono::system_clock::time_point> obtained_at;  // none: now
  const base::Clock* clock = nullptr;                                // none: the system clock
};

class OAuthTokenSource {
 public:
  OAuthTokenSource(OAuthClient client, AuthorizationRequest request, OAuthToken token,
                   TokenSourceOptions options = {});
  // The current access token, refreshed first when fewer than 300 s of its
  // lifetime are left and it has a refresh token. A failed refresh keeps the
  // old token; this never fails.
  base::Result<std::string> Token();

 private:
  std::mutex mu_;
  OAuthClient client_;
  AuthorizationRequest request_;
  OAuthToken token_;
  std::chrono::system_clock::time_point obtained_at_;
  TokenSourceOptions options_;
  const base::Clock* clock_;
};

}  // namespace zedod::mcp
