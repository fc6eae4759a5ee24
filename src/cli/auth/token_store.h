// The browser login's token file and the token endpoint of the identity
// provider: GetToken hands out the stored access token and refreshes it
// shortly before it expires.
//
// Every GetToken reads and decodes the file afresh (nothing is kept in
// memory), so a refresh or a logout by another process takes effect at once.
// A token that expires within 60 s is refreshed under an exclusive lock on
// "<token file>.lock", shared by every process: the token file is read again
// under the lock, so a process that waited finds the token the other one
// refreshed and sends no grant of its own. The file is replaced atomically (a
// temporary file beside it, renamed over it), so a reader without the lock
// sees the old or the new token, never a half-written file, and a crash
// during a refresh keeps the refresh token.
//
// No token ever reaches a log record or an error text.
//
// THREAD-SAFETY: a TokenStore is immutable after construction; any thread
// may call it. Concurrent refreshes in one process take the file lock in turn.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "cli/auth/backend.h"
#include "platform/http/http.h"

namespace zedod::cli::auth {

// The token file's record.
struct TokenData {
  std::string access_token;
  std::string refresh_token;  // left out when empty
  // Absent in the file: the earliest instant, so the token counts as expired.
  base::TimePoint expires_at = base::TimePoint::min();
};

// The file's JSON, indented by two spaces, without a final line feed.
std::string EncodeTokenFile(const TokenData& token);
base::Result<TokenData> DecodeTokenFile(std::string_view text);

// The largest token file or token endpoint answer read.
inline constexpr std::size_t kMaxTokenBytes = std::size_t{1} << 20;

struct TokenStoreOptions {
  BackendSettings backend = BuiltInBackend();
  std::string home;                    // the user's home folder
  GetenvFunc getenv;                   // none: the process environment
  const base::Clock* clock = nullptr;  // none: the system clock
  std::string ca_pem;                  // tests: trust a loopback TLS identity provider
};

class TokenStore {
 public:
  explicit TokenStore(TokenStoreOptions options);

  // The token file of the selected backend.
  std::string Path() const;
  std::string APIBaseURL() const;
  const TokenStoreOptions& options() const { return options_; }
  // The account HTTP client: 30 s per request, body included.
  const platform::http::Client& http() const { return client_; }

  // The access token, refreshed when it expires within 60 s; empty when
  // nobody is signed in.
  base::Result<std::string> GetToken() const;

  // The stored token; nullopt when there is no file.
  base::Result<std::optional<TokenData>> Load() const;
  // Writes the token file through a temporary file (0600) renamed over it,
  // creating the folder (0700) when missing.
  base::Status Save(const TokenData& token) const;
  // Removes the token file; a missing one is not an error.
  base::Status Delete() const;

  // The authorization-code grant.
  base::Result<TokenData> ExchangeCode(std::string_view code, std::string_view verifier,
                                       std::string_view redirect_uri) const;
  // The refresh grant.
  base::Result<TokenData> Refresh(std::string_view refresh_token) const;

 private:
  base::Result<TokenData> PostTokenRequest(const std::map<std::string, std::string>& form) const;
  base::Result<TokenData> RefreshUnderLock() const;
  bool ExpiresSoon(const TokenData& token) const;

  TokenStoreOptions options_;
  platform::http::Client client_;
};

}  // namespace zedod::cli::auth
