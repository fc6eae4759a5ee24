// Authorising a remote MCP server in the browser, and the stored logins'
// token sources.
//
// RunOAuthFlowForEntry starts (or reuses) a loopback callback server on
// 127.0.0.1 at the entry's callback port (19876 by default), prepares the
// authorization request through the OAuth client, opens its URL in the
// browser, waits for the redirect carrying the request's state (or for the
// caller's context to end) and exchanges the code for a token. Callback
// servers live until the process ends and are shared by every flow on their
// port; each redirect reaches only the flow whose state it carries, and a
// state is accepted once.
//
// The authorization URL comes from the remote server's metadata, so only an
// https URL (http for a loopback host) is handed to the browser; anything
// else fails the flow naming the URL.
//
// Called by the interactive application's reconnect action (the flow) and
// by the connection configs (FileTokens: the stored tokens and their
// refreshing sources).
// THREAD-SAFETY: any number of flows may run at once from any threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/mcpio/token_file.h"
#include "cli/mcpio/tokens.h"
#include "mcp/oauth.h"
#include "mcp/serverconfig/serverconfig.h"

namespace zedod::cli::mcpio {

inline constexpr int kDefaultCallbackPort = 19876;
inline constexpr std::string_view kCallbackPath = "/mcp/oauth/callback";

struct OAuthResult {
  mcp::OAuthToken token;
  mcp::AuthorizationRequest auth_req;
};

// Opens a URL in the user's browser without waiting for it.
using URLOpener = std::function<base::Status(std::string_view url)>;

struct OAuthFlowOptions {
  URLOpener open;                      // none: the system's URL opener
  std::shared_ptr<mcp::HTTPDoer> http;  // none: a RealHTTPDoer
};

// "http://127.0.0.1:<port>/mcp/oauth/callback".
std::string RedirectURLForPort(int port);

// Whether the browser may be sent to `url`: https, or http to a loopback
// host (localhost, 127.0.0.0/8, ::1). Otherwise "refusing to open OAuth
// authorization URL ...".
base::Status CheckAuthorizationURL(std::string_view url);

base::Result<OAuthResult> RunOAuthFlowForEntry(const base::Context& ctx,
                                               std::string_view server_url,
                                               const mcp::serverconfig::MCPServerEntry& entry,
                                               const OAuthFlowOptions& options = {});

// Sends the OAuth client's requests: 15 s per request in all, answers read
// up to 1 MiB.
class RealHTTPDoer final : public mcp::HTTPDoer {
 public:
  RealHTTPDoer();
  ~RealHTTPDoer() override;
  base::Result<mcp::HTTPResponse> Do(const mcp::HTTPRequest& request) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The file entry of a completed authorisation: "expires_at" is now plus
// "expires_in" when that is positive, else 0.
TokenEntry TokenEntryFromOAuth(std::string_view server_url, const mcp::OAuthToken& token,
                               const mcp::AuthorizationRequest& request,
                               const base::Clock& clock = base::SystemClock());

// Saves a refreshed token into the token file under the server's name.
class FileTokenStore final : public mcp::TokenStore {
 public:
  explicit FileTokenStore(TokenFile file, const base::Clock& clock = base::SystemClock())
      : file_(std::move(file)), clock_(clock) {}
  base::Status SaveToken(const std::string& server_name, const mcp::OAuthToken& token,
                         const mcp::AuthorizationRequest& request) override;

 private:
  TokenFile file_;
  const base::Clock& clock_;
};

// A source for a stored entry, refreshing it at its first use less than
// 300 s before "expires_at" and saving the refreshed token back.
std::shared_ptr<mcp::OAuthTokenSource> BuildTokenSource(
    const std::string& name, const TokenEntry& entry, const TokenFile& file,
    std::shared_ptr<mcp::HTTPDoer> http = nullptr, const base::Clock& clock = base::SystemClock());

// The stored logins as the connection configs use them.
class FileTokens final : public TokenStore {
 public:
  explicit FileTokens(TokenFile file, std::shared_ptr<mcp::HTTPDoer> http = nullptr,
                      const base::Clock& clock = base::SystemClock())
      : file_(std::move(file)), http_(std::move(http)), clock_(clock) {}
  base::Result<std::map<std::string, StoredToken>> LoadTokens() override;
  auth::TokenSource BuildTokenSource(const std::string& name, const StoredToken& token) override;

 private:
  TokenFile file_;
  std::shared_ptr<mcp::HTTPDoer> http_;
  const base::Clock& clock_;
  std::mutex mu_;                             // guards loaded_
  std::map<std::string, TokenEntry> loaded_;  // the entries of the last LoadTokens
};

}  // namespace zedod::cli::mcpio
