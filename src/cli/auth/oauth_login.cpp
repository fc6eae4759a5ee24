/*
 * Signs a user in through the browser with the OAuth authorization code flow and PKCE, and stores
 * the resulting token. SignIn creates the one-time secrets, starts a local callback server, sends
 * the browser to the URL from AuthorizeURL, and waits for the answer before exchanging the code.
 * The verifier and redirect URI made at the start are needed again for the exchange, so one call
 * carries the whole attempt. Token storage and account requests are left to the two members that
 * share the same settings.
 */
#include "cli/auth/oauth_login.h"

#include <charconv>
#include <string>

#include "base/crypto.h"
#include "cli/auth/backend.h"
#include "platform/http/urlform.h"
#include "platform/os/fsutil.h"

namespace zedod::cli::auth {

using platform::http::QueryEscape;

namespace {

// Output is best effort: a closed or full descriptor does not fail the login.
void Say(int fd, std::string_view text) { (void)platform::os::WriteAll(fd, text, "output"); }

// 32 random bytes become 43 URL-safe characters without padding, the shortest length PKCE allows
// for a verifier.
base::Result<std::string> RandomToken() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(bytes.error());
  return base::Base64RawURLEncode(*bytes);
}

}  // namespace

std::uint16_t LoginCallbackPort() {
#if ZEDOD_AUTH_ENV_OVERRIDES
  const std::string value = ProcessGetenv("ZEDOD_LOGIN_CALLBACK_PORT");
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  // The whole value must be a number from 1 to 65535; 0, 70000, 80x or an empty value falls back
  // to the default port.
  if (ec == std::errc() && end == value.data() + value.size() && port >= 1 && port <= 65535) {
    return static_cast<std::uint16_t>(port);
  }
#endif
  return kCallbackPort;
}

std::string CodeChallenge(std::string_view verifier) {
  return base::Base64RawURLEncode(base::Sha256(verifier));
}

OAuthLogin::OAuthLogin(OAuthLoginOptions options)
    : options_(std::move(options)), tokens_(options_.tokens), account_(tokens_) {
  if (!options_.open_url) {
    opener_ = std::make_unique<browser::Opener>();
    // The lambda keeps a plain pointer to the opener, which opener_ owns on the heap, so it is
    // valid as long as this object lives.
    options_.open_url = [opener = opener_.get()](std::string_view url) {
      return opener->Open(url);
    };
  }
}

std::string OAuthLogin::AuthorizeURL(std::string_view challenge, std::string_view state,
                                     std::string_view redirect_uri) const {
  const auto& o = tokens_.options();
  std::string url = IdentityURL(o.backend, o.getenv) + "/authorize";
  url += "?response_type=code";
  url += "&client_id=" + QueryEscape(ClientID(o.backend, o.getenv));
  url += "&redirect_uri=" + QueryEscape(redirect_uri);
  url += "&audience=" + QueryEscape(Audience(o.backend, o.getenv));
  url += "&scope=openid+profile+email+offline_access";
  // The challenge and state go in unescaped, because SignIn passes base64url text, which has no
  // characters special to a query.
  url += "&code_challenge=" + std::string(challenge);
  url += "&code_challenge_method=S256";
  url += "&state=" + std::string(state);
  return url;
}

base::Status OAuthLogin::SignIn(const base::Context& ctx, int out_fd) {
  auto verifier = RandomToken();
  if (!verifier) return base::Fail(base::Wrap(verifier.error(), "generate PKCE verifier"));
  auto state = RandomToken();
  if (!state) return base::Fail(base::Wrap(state.error(), "generate PKCE verifier"));
  // The server has to be listening before the browser opens, or a quick redirect would find nobody
  // there. It is given the state that also goes into the URL.
  auto server = CallbackServer::Start(*state, options_.callback_port);
  if (!server) return base::Fail(server.error());
  const std::string redirect_uri = (*server)->RedirectURI();
  const std::string url = AuthorizeURL(CodeChallenge(*verifier), *state, redirect_uri);

  Say(out_fd, "Opening browser for login...\n");
  Say(out_fd, "If the browser doesn't open, visit:\n" + url + "\n\n");
  (void)options_.open_url(url);
  Say(out_fd, "Waiting for login callback...\n");

  auto [wait_ctx, cancel] = base::WithTimeout(ctx, options_.login_timeout);
  auto result = (*server)->Results().Receive(wait_ctx);
  cancel();
  (*server)->Shutdown();
  if (!result) {
    // The caller's own context is asked, not the derived one, which tells a cancelled login from
    // one that ran out of time.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(base::Errorf("login timed out after {} s: no answer came from the browser",
                                   options_.login_timeout.count() / 1000));
  }
  if (result->error) return base::Fail(base::Wrap(*result->error, "login failed"));
  // The redirect URI must be the one sent in the authorization request, and the verifier must
  // match its challenge, or the server refuses the code.
  auto token = tokens_.ExchangeCode(result->code, *verifier, redirect_uri);
  if (!token) return base::Fail(base::Wrap(token.error(), "token exchange failed"));
  if (auto st = tokens_.Save(*token); !st) return base::Fail(base::Wrap(st.error(), "save token"));
  Say(out_fd, "Login successful!\n");
  return base::Ok();
}

base::Result<UserInfo> OAuthLogin::GetUserInfo(const base::Context&, std::string_view token) {
  return account_.GetUserInfo(token);
}

base::Status OAuthLogin::Logout(int out_fd) {
  // A failed delete is returned before the message, so success is reported only once the token is
  // removed.
  if (auto st = tokens_.Delete(); !st) return st;
  Say(out_fd, "Logged out successfully.\n");
  return base::Ok();
}

}  // namespace zedod::cli::auth
