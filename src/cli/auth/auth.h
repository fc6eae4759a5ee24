// Settles how a session reaches the backend: with a product API key from a
// fixed chain of sources (the --api-key flag, an approved ZEDOD_API_KEY, the
// apiKeyHelper command, the managed key) or with the browser login's token.
// A key first seen in the environment is asked about once and the answer kept
// in the credentials file.
//
// The process entry builds one Account per process (it owns the helper
// command's five-minute cache) and calls EnsureAuth once at start; any thread
// may call it. No key, helper output or token is ever written to a log or put
// into an error text; a key is shown only through MaskAPIKey.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "cli/auth/credentials.h"

namespace zedod::cli::auth {

// "not logged in": every failure of CheckLoggedIn wraps it.
extern const base::Error kErrNotLoggedIn;

// The signed-in user, as the account API gives it.
struct UserInfo {
  std::string id;
  std::string name;
  std::string email;
  std::string created_at;  // as the backend writes it
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// An access token, or an error; an empty token without error means none.
using TokenSource = std::function<base::Result<std::string>()>;

// The browser login and the account lookup. Implemented by the account's
// OAuth client; until that lands, by UnavailableLogin.
class Login {
 public:
  virtual ~Login() = default;
  // The stored access token, refreshed when it is about to expire; empty
  // when nobody is signed in.
  virtual base::Result<std::string> GetToken() = 0;
  // Signs the user in through the browser, writing its messages to `out_fd`.
  virtual base::Status SignIn(const base::Context& ctx, int out_fd) = 0;
  virtual base::Result<UserInfo> GetUserInfo(const base::Context& ctx, std::string_view token) = 0;
  // Where the token is kept, for messages.
  virtual std::string TokenPath() const = 0;
};

// A Login for builds without the browser login: no token is stored, and a
// sign-in fails with "browser login is not available in this build".
class UnavailableLogin final : public Login {
 public:
  explicit UnavailableLogin(std::string token_path) : token_path_(std::move(token_path)) {}
  base::Result<std::string> GetToken() override { return std::string(); }
  base::Status SignIn(const base::Context& ctx, int out_fd) override;
  base::Result<UserInfo> GetUserInfo(const base::Context& ctx, std::string_view token) override;
  std::string TokenPath() const override { return token_path_; }

 private:
  std::string token_path_;
};

enum class Mode {
  kOAuth = 0,   // the login's token
  kAPIKey = 1,  // an API key
};

// Where a key came from.
inline constexpr std::string_view kSourceFlag = "--api-key";
inline constexpr std::string_view kSourceEnv = "ZEDOD_API_KEY";
inline constexpr std::string_view kSourceHelper = "apiKeyHelper";
inline constexpr std::string_view kSourceManaged = "/login managed key";
inline constexpr std::string_view kSourceNone = "none";

struct AuthResult {
  Mode mode = Mode::kOAuth;
  TokenSource token_source;      // the key, or the login's GetToken
  std::string api_key_source;    // empty in OAuth mode
  std::string api_key;           // empty in OAuth mode
  std::optional<UserInfo> user;  // OAuth mode only
};

struct LoginState {
  std::string token;
  UserInfo user;
};

struct AccountOptions {
  CredentialsFile credentials{""};
  // Reads an environment variable; empty when unset.
  std::function<std::string(std::string_view)> getenv;
  const base::Clock* clock = &base::SystemClock();
  int prompt_in_fd = 0;    // the approval prompt's answers
  int message_fd = 2;      // the prompt and the login messages
  Login* login = nullptr;  // must outlive the Account; none: UnavailableLogin
};

class Account {
 public:
  explicit Account(AccountOptions options);

  // The session's credentials: --api-key; in bare mode the environment key
  // or the helper's (else "--bare mode requires ZEDOD_API_KEY or
  // apiKeyHelper"); otherwise, after asking about a new environment key when
  // not headless, the key chain, else the browser login.
  base::Result<AuthResult> EnsureAuth(const base::Context& ctx, std::string_view api_key_flag,
                                      bool bare, bool skip_helper, bool headless);

  // The key chain: the key and its source, or "" and "none".
  std::pair<std::string, std::string> GetZedodAPIKeyWithSource(std::string_view api_key_flag,
                                                               bool bare, bool skip_helper,
                                                               bool headless);

  // The stored token and user; failures wrap kErrNotLoggedIn.
  base::Result<LoginState> CheckLoggedIn(const base::Context& ctx);
  // A usable token and user, signing in (again) through the browser when needed.
  base::Result<LoginState> EnsureLoggedIn(const base::Context& ctx);

  // The approval prompt on `in_fd` and `out_fd`: whether the user said yes.
  static base::Result<bool> PromptApproveAPIKeyFrom(std::string_view key, int in_fd, int out_fd);

  const CredentialsFile& credentials() const { return options_.credentials; }

 private:
  // The helper command's key, cached for five minutes; nullopt when it
  // fails or prints nothing (never reported).
  std::optional<std::string> HelperKey(std::string_view command);
  void Say(std::string_view line) const;

  AccountOptions options_;
  std::unique_ptr<Login> owned_login_;  // when the options gave none
  std::mutex helper_mu_;  // guards helper_key_, helper_expiry_; held while the helper runs
  std::string helper_key_;
  std::chrono::system_clock::time_point helper_expiry_;
};

// Runs `command` with bash -c (no input, error output dropped, no time
// limit) and returns its output without trailing CR and LF bytes; a failure
// to start or a non-zero exit is "apiKeyHelper failed: <cause>".
base::Result<std::string> RunHelperCommand(const base::Context& ctx, std::string_view command);

}  // namespace zedod::cli::auth
