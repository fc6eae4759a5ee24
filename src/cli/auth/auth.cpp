/*
 * Decides how a run authenticates: with an API key or with the token of a browser login.
 * EnsureAuth takes a key from the flag first, then settles the user's approval of an environment
 * key, then lets GetZedodAPIKeyWithSource walk the key sources. Outside bare mode, finding no key
 * leads to the login: EnsureLoggedIn may start one, while CheckLoggedIn, used in headless runs,
 * only inspects the existing one. Both outcomes carry a token_source callback, so the receiver can
 * ask for a token without knowing the mode. The helper command's key is shared between calls under
 * helper_mu_.
 */
#include "cli/auth/auth.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/path.h"
#include "base/text.h"
#include "cli/localenv/child_env.h"
#include "cli/localenv/shell.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"

namespace zedod::cli::auth {

// CheckLoggedIn attaches this as the cause of its errors, so the state can be told from the cause
// and not only from the message text.
const base::Error kErrNotLoggedIn = base::Error::Sentinel("not logged in");

namespace {

constexpr auto kHelperCacheFor = std::chrono::minutes(5);

std::string EnvOrEmpty(std::string_view name) {
  // The copy supplies the terminating NUL that a string_view may lack. An unset variable gives
  // null, which must not reach std::string, so unset and empty look alike to callers.
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

AuthResult KeyMode(std::string key, std::string_view source) {
  // The initializers run in order: the lambda copies `key` before the last one moves it away, so
  // token_source must stay ahead of api_key.
  return AuthResult{.mode = Mode::kAPIKey,
                    .token_source = [key]() -> base::Result<std::string> { return key; },
                    .api_key_source = std::string(source),
                    .api_key = std::move(key)};
}

void WriteText(int fd, std::string_view text) { (void)platform::os::WriteAll(fd, text, "output"); }

// The text of one line (line feed included) or what came before the end of input.
base::Result<std::string> ReadLine(int fd) {
  std::string line;
  for (;;) {
    // A byte at a time: input after the line stays for whoever reads next.
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return base::Fail(platform::os::SyscallError("read", errno));
    }
    // End of input is not an error: a "y" without a line feed still counts, and no input at all
    // gives an empty line.
    if (n == 0) return line;
    line.push_back(c);
    if (c == '\n') return line;
  }
}

}  // namespace

base::Status UnavailableLogin::SignIn(const base::Context&, int) {
  return base::Fail(base::Error("browser login is not available in this build"));
}

base::Result<UserInfo> UnavailableLogin::GetUserInfo(const base::Context&, std::string_view) {
  return base::Fail(base::Error("account lookup is not available in this build"));
}

// Fills in what the caller left unset. options_.login is a plain pointer, either to the caller's
// object, which must then outlive this one, or to owned_login_.
Account::Account(AccountOptions options) : options_(std::move(options)) {
  if (!options_.getenv) options_.getenv = EnvOrEmpty;
  if (options_.clock == nullptr) options_.clock = &base::SystemClock();
  if (options_.login == nullptr) {
    auto path = options_.credentials.Path();
    // The login gets the path of auth.json in the credentials file's folder, or an empty path when
    // the credentials path cannot be determined.
    owned_login_ = std::make_unique<UnavailableLogin>(
        path ? base::path::Join(base::path::Dir(*path), "auth.json") : std::string());
    options_.login = owned_login_.get();
  }
}

void Account::Say(std::string_view line) const {
  std::string text(line);
  text.push_back('\n');
  WriteText(options_.message_fd, text);
}

base::Result<std::string> RunHelperCommand(const base::Context& ctx, std::string_view command) {
  // The helper may need the user's other tokens to fetch the key; only the
  // program's own credentials are kept from it.
  localenv::Shell shell(localenv::OwnCredentialEnvPatterns());
  // The maximum duration means no practical time limit, so a slow helper is waited for.
  auto result = shell.Execute(ctx, command, std::chrono::nanoseconds::max());
  if (!result) return base::Fail(base::Wrap(result.error(), "apiKeyHelper failed"));
  // A failing helper's output is discarded even if it printed something that looks like a key.
  if (result->exit_code != 0) {
    return base::Fail(base::Errorf("apiKeyHelper failed: exit status {}", result->exit_code));
  }
  // Strips trailing line ends only: "key\r\n" gives "key", while spaces are kept.
  std::string out = std::move(result->stdout_text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  return out;
}

std::optional<std::string> Account::HelperKey(std::string_view command) {
  // Held while the helper runs, so a second caller waits and then gets the cached key instead of
  // starting another helper.
  std::lock_guard guard(helper_mu_);
  // Taken before the helper runs, so the five minutes include its running time: a helper that
  // needs one minute leaves four.
  const auto now = options_.clock->Now();
  if (!helper_key_.empty() && now < helper_expiry_) return helper_key_;
  auto key = RunHelperCommand(base::Context::Background(), command);
  // Failures are not cached, so the next call runs the helper again. An expired key is not handed
  // out in its place.
  if (!key || key->empty()) return std::nullopt;  // the next source is tried
  helper_key_ = *key;
  helper_expiry_ = now + kHelperCacheFor;
  return helper_key_;
}

std::pair<std::string, std::string> Account::GetZedodAPIKeyWithSource(std::string_view api_key_flag,
                                                                      bool bare, bool skip_helper,
                                                                      bool headless) {
  if (!api_key_flag.empty()) return {std::string(api_key_flag), std::string(kSourceFlag)};
  const std::string env_key = options_.getenv(kSourceEnv);
  auto loaded = options_.credentials.Load();
  // An unreadable file counts as an empty one, so there is no helper, managed key or stored
  // approval. EnsureAuth is what warns the user about it.
  const Credentials credentials = loaded ? std::move(*loaded) : Credentials{};
  // A lambda so that the command runs only when the chain reaches it, not when an earlier source
  // already gave a key.
  const auto helper = [&]() -> std::optional<std::string> {
    if (skip_helper || credentials.api_key_helper.empty()) return std::nullopt;
    return HelperKey(credentials.api_key_helper);
  };
  // Bare mode uses the environment key without asking for its approval status and does not look at
  // the managed key.
  if (bare) {
    if (!env_key.empty()) return {env_key, std::string(kSourceEnv)};
    if (auto key = helper()) return {std::move(*key), std::string(kSourceHelper)};
    return {"", std::string(kSourceNone)};
  }
  if (!env_key.empty()) {
    const std::string status = GetCustomAPIKeyStatus(&credentials, env_key);
    // An interactive run needs a stored approval. A headless run cannot ask, so it accepts a key
    // with no decision yet and skips only a rejected one.
    if (status == "approved" || (headless && status != "rejected")) {
      return {env_key, std::string(kSourceEnv)};
    }
  }
  if (auto key = helper()) return {std::move(*key), std::string(kSourceHelper)};
  if (!credentials.managed_api_key.empty()) {
    return {credentials.managed_api_key, std::string(kSourceManaged)};
  }
  return {"", std::string(kSourceNone)};
}

base::Result<bool> Account::PromptApproveAPIKeyFrom(std::string_view key, int in_fd, int out_fd) {
  std::string text = "Detected a custom API key in your environment:\n";
  text += "  ";
  text += kSourceEnv;
  text += "=";
  // Masked because the prompt goes to the terminal or a log, where the full key should not appear.
  text += MaskAPIKey(key);
  text += "\nDo you want to use this API key? [y/N]: ";
  WriteText(out_fd, text);
  auto line = ReadLine(in_fd);
  if (!line) return base::Fail(line.error());
  // Trimming and lower-casing make " YES \n" match "yes". Anything else, including an empty line
  // or end of input, is a no.
  std::string answer(base::TrimSpace(*line));
  for (char& c : answer) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return answer == "y" || answer == "yes";
}

base::Result<AuthResult> Account::EnsureAuth(const base::Context& ctx,
                                             std::string_view api_key_flag, bool bare,
                                             bool skip_helper, bool headless) {
  // Returns before the credentials file is read or a prompt is shown, in bare mode as well.
  if (!api_key_flag.empty()) return KeyMode(std::string(api_key_flag), kSourceFlag);
  if (bare) {
    auto [key, source] = GetZedodAPIKeyWithSource(api_key_flag, true, skip_helper, headless);
    if (key.empty()) {
      return base::Fail(base::Error("--bare mode requires ZEDOD_API_KEY or apiKeyHelper"));
    }
    return KeyMode(std::move(key), source);
  }
  // Asks only in an interactive run, and only while no decision is stored. If the credentials
  // cannot be loaded the status counts as new, so the question is put then too.
  if (const std::string env_key = options_.getenv(kSourceEnv); !headless && !env_key.empty()) {
    auto loaded = options_.credentials.Load();
    const std::string status = loaded ? GetCustomAPIKeyStatus(&*loaded, env_key) : "new";
    if (status == "new") {
      auto yes = PromptApproveAPIKeyFrom(env_key, options_.prompt_in_fd, options_.message_fd);
      if (!yes) return base::Fail(yes.error());
      const std::string suffix = NormalizeAPIKeyForConfig(env_key);
      // The answer has to be saved before the key chain below, which loads the credentials again
      // and learns of the decision only from there. A failed save therefore ends the call.
      if (*yes) {
        if (auto st = options_.credentials.ApproveAPIKey(suffix); !st) {
          return base::Fail(base::Wrap(st.error(), "save approval"));
        }
      } else if (auto st = options_.credentials.RejectAPIKey(suffix); !st) {
        return base::Fail(base::Wrap(st.error(), "save rejection"));
      }
    }
  }
  // The key chain passes over a credentials file it cannot read; the user
  // is told which file and why, since the login that follows may surprise.
  if (auto loaded = options_.credentials.Load(); !loaded && options_.credentials.Path()) {
    Say("warning: " + loaded.error().What() + " (ignored)");
  }
  auto [key, source] = GetZedodAPIKeyWithSource(api_key_flag, false, skip_helper, headless);
  if (!key.empty()) return KeyMode(std::move(key), source);

  // Nobody is there to finish a browser login in a headless run.
  auto state = headless ? CheckLoggedIn(ctx) : EnsureLoggedIn(ctx);
  if (!state && headless) {
    return base::Fail(base::Errorf("{}; a headless run does not start a browser login: log in "
                                   "with an interactive run, or set {}",
                                   state.error().What(), kSourceEnv)
                          .WithCause(state.error(), false));
  }
  if (!state) return base::Fail(state.error());
  Login* login = options_.login;
  // The callback asks the login for its token at each call instead of keeping today's. It holds a
  // bare pointer, so the login, which this Account may own, must outlive the result.
  return AuthResult{.mode = Mode::kOAuth,
                    .token_source = [login] { return login->GetToken(); },
                    .user = std::move(state->user)};
}

// Neither prompts nor signs in. A token that cannot be read, an empty token and a failed user
// lookup all end as kErrNotLoggedIn, with the message telling them apart.
base::Result<LoginState> Account::CheckLoggedIn(const base::Context& ctx) {
  Login& login = *options_.login;
  auto token = login.GetToken();
  if (!token) {
    return base::Fail(base::Errorf("{}: {} (token path: {})", kErrNotLoggedIn.What(),
                                   token.error().What(), login.TokenPath())
                          .WithCause(kErrNotLoggedIn, false));
  }
  if (token->empty()) {
    return base::Fail(
        base::Errorf("{}: no credentials found at {}", kErrNotLoggedIn.What(), login.TokenPath())
            .WithCause(kErrNotLoggedIn, false));
  }
  auto user = login.GetUserInfo(ctx, *token);
  if (!user) {
    return base::Fail(base::Errorf("{}: {}", kErrNotLoggedIn.What(), user.error().What())
                          .WithCause(kErrNotLoggedIn, false));
  }
  return LoginState{.token = std::move(*token), .user = std::move(*user)};
}

// Signs in at most twice: once when there is no usable token, and once more when the token does
// not get the user's data. A failure after the second sign-in is returned, so there is no endless
// loop.
base::Result<LoginState> Account::EnsureLoggedIn(const base::Context& ctx) {
  Login& login = *options_.login;
  auto token = login.GetToken();
  if (!token || token->empty()) {
    // An empty token means none is stored; an error from GetToken is presented to the user as an
    // expired session.
    Say(token ? "Not logged in. Starting login..." : "Session expired. Logging in again...");
    if (auto st = login.SignIn(ctx, options_.message_fd); !st) return base::Fail(st.error());
    token = login.GetToken();
    if (!token || token->empty()) return base::Fail(base::Error("failed to get token after login"));
  }
  // Having a token does not prove that the server accepts it, so the user lookup doubles as the
  // check.
  if (auto user = login.GetUserInfo(ctx, *token)) {
    return LoginState{.token = std::move(*token), .user = std::move(*user)};
  }
  Say("Session expired. Please login again...");
  if (auto st = login.SignIn(ctx, options_.message_fd); !st) return base::Fail(st.error());
  // Must be fetched anew, since the token in hand is the one the lookup just failed with.
  token = login.GetToken();
  if (!token) return base::Fail(token.error());
  auto user = login.GetUserInfo(ctx, *token);
  if (!user) return base::Fail(base::Wrap(user.error(), "failed to get user info"));
  return LoginState{.token = std::move(*token), .user = std::move(*user)};
}

}  // namespace zedod::cli::auth
