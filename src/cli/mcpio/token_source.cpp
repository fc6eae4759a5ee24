// The stored MCP logins as token sources (declared in oauth_flow.h).
#include <chrono>

#include "cli/mcpio/oauth_flow.h"

namespace zedod::cli::mcpio {
namespace {

int64_t UnixSeconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

}  // namespace

// Turns the relative lifetime into a moment that still holds after a restart: 3600 s obtained at
// 1700000000 becomes 1700003600. A lifetime of zero or less is stored as 0, none given. The client
// data and endpoint come from the request, as a later refresh needs them.
TokenEntry TokenEntryFromOAuth(std::string_view server_url, const mcp::OAuthToken& token,
                               const mcp::AuthorizationRequest& request, const base::Clock& clock) {
  return TokenEntry{
      .server_url = std::string(server_url),
      .access_token = token.access_token,
      .refresh_token = token.refresh_token,
      .expires_at = token.expires_in > 0 ? UnixSeconds(clock) + token.expires_in : 0,
      .client_id = request.client_id,
      .client_secret = request.client_secret,
      .token_endpoint = request.token_endpoint,
  };
}

// The resource URL is stored as server_url, and BuildTokenSource below puts it back as the
// resource URL, so a saved login keeps its server.
base::Status FileTokenStore::SaveToken(const std::string& server_name,
                                       const mcp::OAuthToken& token,
                                       const mcp::AuthorizationRequest& request) {
  return file_.Save(server_name, TokenEntryFromOAuth(request.resource_url, token, request, clock_));
}

std::shared_ptr<mcp::OAuthTokenSource> BuildTokenSource(const std::string& name,
                                                        const TokenEntry& entry,
                                                        const TokenFile& file,
                                                        std::shared_ptr<mcp::HTTPDoer> http,
                                                        const base::Clock& clock) {
  mcp::OAuthClient client{.http = http ? std::move(http) : std::make_shared<RealHTTPDoer>()};
  mcp::AuthorizationRequest req{.token_endpoint = entry.token_endpoint,
                                .client_id = entry.client_id,
                                .client_secret = entry.client_secret,
                                .resource_url = entry.server_url};
  const int64_t now = UnixSeconds(clock);
  // At least 1 for a known expiry, since 0 would read as no lifetime and an expired token would
  // never fall due. Expiry 5000 at 1400 leaves 3600; expiry 1000 at 5000 leaves 1.
  const int64_t left = entry.expires_at == 0 ? 0 : std::max<int64_t>(entry.expires_at - now, 1);
  mcp::OAuthToken token{.access_token = entry.access_token,
                        .refresh_token = entry.refresh_token,
                        .expires_in = left};
  // Obtained "left" seconds before expiry, so the refresh falls 300 s before
  // the stored moment.
  auto obtained = clock.Now();
  // Keeps obtained + left equal to the stored expiry: 5000 - 3600 gives 1400, and the expired case
  // gives 1000 - 1 = 999, well in the past.
  if (entry.expires_at > 0 && left > 0) {
    obtained = std::chrono::system_clock::time_point(std::chrono::seconds(entry.expires_at - left));
  }
  // The source keeps the address of `clock`, so the clock must outlive it.
  return std::make_shared<mcp::OAuthTokenSource>(
      std::move(client), std::move(req), std::move(token),
      mcp::TokenSourceOptions{.store = std::make_shared<FileTokenStore>(file, clock),
                              .server_name = name,
                              .obtained_at = obtained,
                              .clock = &clock});
}

base::Result<std::map<std::string, StoredToken>> FileTokens::LoadTokens() {
  auto loaded = file_.Load();
  if (!loaded) return base::Fail(loaded.error());
  std::map<std::string, StoredToken> out;
  // Taken after the file was read, so the lock is not held during disk access. A failed load has
  // returned by now and leaves the earlier entries in place.
  std::lock_guard lock(mu_);
  loaded_.clear();
  if (!*loaded) return out;
  for (auto& [name, entry] : **loaded) {
    // Copied out before the next line moves the entry away.
    out[name] = StoredToken{.server_url = entry.server_url, .access_token = entry.access_token};
    loaded_[name] = std::move(entry);
  }
  return out;
}

// StoredToken lacks the refresh token, expiry and client data, so the full entry is looked up
// among those of the last load. Without a match the source gets the access token alone, with no
// lifetime.
auth::TokenSource FileTokens::BuildTokenSource(const std::string& name, const StoredToken& token) {
  TokenEntry entry{.server_url = token.server_url, .access_token = token.access_token};
  {
    std::lock_guard lock(mu_);
    auto it = loaded_.find(name);
    // The name alone is not enough: after another load it may belong to a newer login, whose
    // refresh token must not be paired with this access token.
    if (it != loaded_.end() && it->second.server_url == token.server_url &&
        it->second.access_token == token.access_token) {
      entry = it->second;
    }
  }
  // Qualified because the member of the same name hides the free function.
  auto source = mcpio::BuildTokenSource(name, entry, file_, http_, clock_);
  return [source]() { return source->Token(); };
}

}  // namespace zedod::cli::mcpio
