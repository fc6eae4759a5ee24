// The browser login: OAuth 2.0 authorization code with PKCE (S256) against
// the product's identity provider, the redirect received by the loopback
// callback server, the tokens stored by the TokenStore. Also the logout, and
// the Login the account selection (auth.h) signs in and looks users up with.
//
// The process entry builds one OAuthLogin for --login, --logout and the
// session's account step; it must outlive every token source it hands out.
//
// THREAD-SAFETY: SignIn runs on the caller's thread (the callback server has
// one of its own, joined before SignIn returns); GetToken and GetUserInfo
// may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cli/auth/account_api.h"
#include "cli/auth/auth.h"
#include "cli/auth/callback_server.h"
#include "cli/auth/token_store.h"
#include "cli/browser/browser.h"

namespace zedod::cli::auth {

// The port the login's callback server listens on: kCallbackPort. A test
// build takes ZEDOD_LOGIN_CALLBACK_PORT (1..65535) when that is set, so that
// test runs side by side each listen on a free port.
std::uint16_t LoginCallbackPort();

struct OAuthLoginOptions {
  TokenStoreOptions tokens;
  // How long SignIn waits for the browser's redirect.
  std::chrono::milliseconds login_timeout = std::chrono::minutes(5);
  std::uint16_t callback_port = LoginCallbackPort();
  // Opens the authorize URL; none: the system's URL opener.
  std::function<base::Status(std::string_view url)> open_url;
};

class OAuthLogin final : public Login {
 public:
  explicit OAuthLogin(OAuthLoginOptions options);

  base::Result<std::string> GetToken() override { return tokens_.GetToken(); }
  // Prints the URL to `out_fd`, opens it, waits for the callback, exchanges
  // the code and stores the token.
  base::Status SignIn(const base::Context& ctx, int out_fd) override;
  base::Result<UserInfo> GetUserInfo(const base::Context& ctx, std::string_view token) override;
  std::string TokenPath() const override { return tokens_.Path(); }

  // Removes the token file (a missing one is fine) and says so on `out_fd`.
  base::Status Logout(int out_fd);

  // The authorize URL for a challenge, state and redirect URI.
  std::string AuthorizeURL(std::string_view challenge, std::string_view state,
                           std::string_view redirect_uri) const;

  const TokenStore& tokens() const { return tokens_; }
  const AccountAPI& account() const { return account_; }

 private:
  OAuthLoginOptions options_;
  TokenStore tokens_;
  AccountAPI account_;
  std::unique_ptr<browser::Opener> opener_;  // when no open_url was given
};

// The PKCE challenge of a verifier: base64url (no padding) of its SHA-256.
std::string CodeChallenge(std::string_view verifier);

}  // namespace zedod::cli::auth
