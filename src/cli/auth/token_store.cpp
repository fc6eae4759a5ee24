/*
 * Keeps the login's tokens in a JSON file and renews them at the identity provider. GetToken loads
 * the file and returns the access token while it has enough time left; otherwise RefreshUnderLock
 * loads it again under the lock, posts the refresh grant and saves the answer. ExchangeCode and
 * Refresh share PostTokenRequest and only return the token, so their caller has to Save it. The
 * path, client id and URLs are worked out anew on each call from the backend settings and the
 * environment.
 */
#include "cli/auth/token_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "base/path.h"
#include "cli/auth/bounded_body.h"
#include "platform/http/urlform.h"
#include "platform/os/bounded_read.h"
#include "platform/os/file_lock.h"
#include "platform/os/fsutil.h"
#include "platform/os/os_error.h"
#include "platform/os/replace_file.h"

namespace zedod::cli::auth {

using platform::http::EncodeForm;

namespace {

// A stored token is handed out only with more than this left. A freshly granted one is returned
// whatever its lifetime, so with a lifetime of 60 s or less every GetToken would refresh.
constexpr auto kRefreshMargin = std::chrono::seconds(60);
constexpr auto kAccountRequestLimit = std::chrono::seconds(30);

}  // namespace

std::string EncodeTokenFile(const TokenData& token) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("access_token").String(token.access_token);
  w.StringIfNotEmpty("refresh_token", token.refresh_token);
  // The local zone changes only how the time reads: RFC 3339 carries the offset, so decoding gives
  // the same instant.
  w.Key("expires_at").String(base::FormatRFC3339Nano(token.expires_at, base::Zone::kLocal));
  w.EndObject();
  auto text = std::move(w).Finish();
  return text ? base::json::Indent(*text) : std::string();
}

// Fields that are absent keep the defaults of TokenData, while a field of the wrong type, such as
// a number for access_token, fails the whole file.
base::Result<TokenData> DecodeTokenFile(std::string_view text) {
  auto parsed = base::json::Parse(text);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) {
    return base::Fail(base::Error("token file is not a JSON object"));
  }
  TokenData token;
  if (auto st = base::json::ReadString(*parsed, "access_token", token.access_token); !st) {
    return base::Fail(st.error());
  }
  if (auto st = base::json::ReadString(*parsed, "refresh_token", token.refresh_token); !st) {
    return base::Fail(st.error());
  }
  std::string expires;
  if (auto st = base::json::ReadString(*parsed, "expires_at", expires); !st) {
    return base::Fail(st.error());
  }
  // "0001-01-01T00:00:00Z" leaves expires_at at the earliest instant, so the token is refreshed at
  // its next use; "soon" is an error.
  if (!expires.empty()) {
    auto t = base::ParseRFC3339(expires);
    if (t) {
      token.expires_at = *t;
    } else if (!expires.starts_with("0")) {
      // Years before 1678 (Go's zero time) are long past: expired. Anything
      // else that does not read as a time is a damaged file.
      return base::Fail(base::Wrap(t.error(), "expires_at"));
    }
  }
  return token;
}

// The client takes ca_pem from options_, as the parameter has been moved from by then. This relies
// on options_ being declared before client_, since members are initialized in the order of
// declaration.
TokenStore::TokenStore(TokenStoreOptions options)
    : options_(std::move(options)),
      client_(platform::http::ClientOptions{.timeout = kAccountRequestLimit,
                                            .ca_pem = options_.ca_pem}) {
  // Both defaults are filled in here, so the other methods use getenv and clock without a check.
  if (!options_.getenv) options_.getenv = ProcessGetenv;
  if (options_.clock == nullptr) options_.clock = &base::SystemClock();
}

std::string TokenStore::Path() const {
  return TokenPath(options_.backend, options_.getenv, options_.home);
}

std::string TokenStore::APIBaseURL() const {
  // The qualifier is needed: inside the class the plain name finds this member function, which
  // takes no arguments.
  return auth::APIBaseURL(options_.backend, options_.getenv);
}

// A missing file is a success without a value, meaning that nobody is signed in. Any other read
// failure and any damaged content are errors, so a broken file is not mistaken for a logout.
base::Result<std::optional<TokenData>> TokenStore::Load() const {
  auto text = platform::os::ReadRegularFile(Path(), kMaxTokenBytes);
  if (!text) {
    if (base::Is(text.error(), platform::os::kErrNoSuchFile)) return std::optional<TokenData>();
    return base::Fail(text.error());
  }
  auto token = DecodeTokenFile(*text);
  // The path goes in front of the parse error to tell the user which file is damaged.
  if (!token) return base::Fail(base::Wrap(token.error(), "read " + Path()));
  return std::optional<TokenData>(std::move(*token));
}

base::Status TokenStore::Save(const TokenData& token) const {
  const std::string path = Path();
  // The folder comes first, because the temporary file is created inside it.
  if (auto st = platform::os::MkdirAll(base::path::Dir(path), 0700); !st) return st;
  return platform::os::WriteFileAtomically(path, EncodeTokenFile(token), 0600);
}

// The lock file stays. If it were unlinked, one process could hold a lock on the old file while
// another locks a new one of the same name.
base::Status TokenStore::Delete() const {
  const std::string path = Path();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(platform::os::PathError("remove", path, errno));
  }
  return base::Ok();
}

bool TokenStore::ExpiresSoon(const TokenData& token) const {
  if (token.expires_at == base::TimePoint::min()) return true;
  // Exactly 60 s left counts as soon: with the clock at 1000, a token that expires at 1060 is
  // refreshed and one that expires at 1061 is not.
  return !(options_.clock->Now() + kRefreshMargin < token.expires_at);
}

base::Result<std::string> TokenStore::GetToken() const {
  auto loaded = Load();
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded) return std::string();
  const TokenData& token = **loaded;
  if (!ExpiresSoon(token)) return token.access_token;
  // Checked before the lock is taken, as without a refresh token no grant can be sent.
  if (token.refresh_token.empty()) {
    return base::Fail(
        base::Error("token expired and no refresh token available, please login again"));
  }
  // The test above ran without the lock and may be out of date, so RefreshUnderLock repeats it.
  auto refreshed = RefreshUnderLock();
  if (!refreshed) return base::Fail(refreshed.error());
  return std::move(refreshed->access_token);
}

base::Result<TokenData> TokenStore::RefreshUnderLock() const {
  // The lock needs a file of its own, because Save renames a new file over the token file. A lock
  // on the token file would stay with the replaced one, and the next process would lock the new
  // one at the same time.
  const std::string lock_path = Path() + ".lock";
  auto fd = platform::os::OpenFile(lock_path, O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "open token lock"));
  if (auto st = platform::os::LockFile(fd->get()); !st) {
    return base::Fail(base::Wrap(st.error(), "acquire token lock"));
  }
  // Declared after fd, so it is destroyed first and unlocks while the descriptor is still open, on
  // every return path and after Save.
  struct Unlock {
    int fd;
    ~Unlock() { (void)platform::os::UnlockFile(fd); }
  } unlock{fd->get()};

  auto loaded = Load();
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded) {
    // A logout won the race for the file. Here that is an error and not the empty token, since the
    // caller did start out with a login.
    return base::Fail(base::Error("token was removed during refresh, please login again"));
  }
  TokenData token = std::move(**loaded);
  // Another process refreshed while this one waited for the lock; its token is used and no grant
  // is sent.
  if (!ExpiresSoon(token)) return token;
  auto fresh = Refresh(token.refresh_token);
  if (!fresh) {
    return base::Fail(base::Wrap(fresh.error(), "token refresh failed, please login again"));
  }
  // A provider may leave out the refresh token when the old one stays valid. Without this line the
  // file would lose it, and the next expiry would force a new login.
  if (fresh->refresh_token.empty()) fresh->refresh_token = token.refresh_token;
  // Saved while the lock is held, so the next process in line reads the new tokens and does not
  // send the old refresh token again.
  if (auto st = Save(*fresh); !st) return base::Fail(st.error());
  return std::move(*fresh);
}

// OAuth requires the redirect URI to equal the one in the authorize request, and the verifier to
// be the one whose challenge was sent there.
base::Result<TokenData> TokenStore::ExchangeCode(std::string_view code, std::string_view verifier,
                                                 std::string_view redirect_uri) const {
  return PostTokenRequest({{"client_id", ClientID(options_.backend, options_.getenv)},
                           {"code", std::string(code)},
                           {"code_verifier", std::string(verifier)},
                           {"grant_type", "authorization_code"},
                           {"redirect_uri", std::string(redirect_uri)}});
}

base::Result<TokenData> TokenStore::Refresh(std::string_view refresh_token) const {
  return PostTokenRequest({{"client_id", ClientID(options_.backend, options_.getenv)},
                           {"grant_type", "refresh_token"},
                           {"refresh_token", std::string(refresh_token)}});
}

// Runs on the background context, so a caller cannot cancel it; only the client's time limit ends
// it early.
base::Result<TokenData> TokenStore::PostTokenRequest(
    const std::map<std::string, std::string>& form) const {
  platform::http::Request req;
  req.method = "POST";
  req.url = IdentityURL(options_.backend, options_.getenv) + "/oauth/token";
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = EncodeForm(form);
  // The form carries a code or a refresh token, so a redirect must not take it to another origin.
  req.same_origin_redirects_only = true;
  auto resp = client_.Do(base::Context::Background(), req);
  if (!resp) return base::Fail(resp.error());
  // Read before the status is checked, because the error for a status other than 200 quotes the
  // body.
  auto body = ReadBodyLimited(*resp->body, kMaxTokenBytes);
  if (!body) return base::Fail(body.error());
  if (resp->status_code != 200) {
    return base::Fail(base::Errorf("token request failed ({}): {}", resp->status_code, *body));
  }
  auto parsed = base::json::Parse(*body);
  if (!parsed) return base::Fail(parsed.error());
  if (!parsed->is_object()) return base::Fail(base::Error("token response is not a JSON object"));
  TokenData token;
  int64_t expires_in = 0;
  if (auto st = base::json::ReadString(*parsed, "access_token", token.access_token); !st) {
    return base::Fail(st.error());
  }
  if (auto st = base::json::ReadString(*parsed, "refresh_token", token.refresh_token); !st) {
    return base::Fail(st.error());
  }
  if (auto st = base::json::ReadInt(*parsed, "expires_in", expires_in); !st) {
    return base::Fail(st.error());
  }
  // A lifetime beyond a century is as good as none; keeps the sum in range.
  constexpr int64_t kMaxLifetime = int64_t{100} * 365 * 24 * 3600;
  // The cap is 3,153,600,000 s. A signed 64-bit count of nanoseconds spans about 9.2 billion
  // seconds either side of 1970, so the sum with the present time still fits.
  if (expires_in > kMaxLifetime) expires_in = kMaxLifetime;
  if (expires_in < -kMaxLifetime) expires_in = -kMaxLifetime;
  // Counted from the arrival of the answer, slightly later than the provider's own count; the
  // refresh margin absorbs the difference.
  token.expires_at = options_.clock->Now() + std::chrono::seconds(expires_in);
  return token;
}

}  // namespace zedod::cli::auth
