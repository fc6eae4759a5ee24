// The MCP token file (~/.zedod/mcp-auth.json): one JSON object mapping each
// server name to the login obtained for it in the browser. Loaded when the
// connection configs are built; saved after a browser authorisation and by a
// token source after a refresh; an entry is removed when the reconnect that
// followed its authorisation failed.
//
// The file is always replaced whole and atomically (a temporary file with
// mode 0600 beside it, renamed over it), so a reader without any lock sees
// the old or the new content, never a half-written file. Saves and
// removals run their load-change-write cycle under an exclusive lock on
// "<file>.lock", shared by every thread and process, so two of them never
// lose each other's entries. A save over a file that cannot be read or is
// not a token file fails and leaves the file as it is.
//
// No token is ever put in an error text.
//
// THREAD-SAFETY: a TokenFile is immutable; any thread may call it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace zedod::cli::mcpio {

struct TokenEntry {
  std::string server_url;
  std::string access_token;
  std::string refresh_token;  // left out of the file when empty
  int64_t expires_at = 0;     // Unix seconds; 0 (left out): no lifetime given
  std::string client_id;      // left out when empty
  std::string client_secret;  // left out when empty
  std::string token_endpoint;  // left out when empty
  friend bool operator==(const TokenEntry&, const TokenEntry&) = default;

  // False without a lifetime; else whether fewer than 300 s are left.
  bool IsExpired(const base::Clock& clock = base::SystemClock()) const;
};

using TokenMap = std::map<std::string, TokenEntry>;

// Entries in name order, two spaces per level, no final line feed.
std::string EncodeTokens(const TokenMap& tokens);
base::Result<TokenMap> DecodeTokens(std::string_view text);

// "<home>/.zedod/mcp-auth.json"; an error when `home` is empty.
base::Result<std::string> TokenFilePath(std::string_view home);

class TokenFile {
 public:
  explicit TokenFile(std::string path) : path_(std::move(path)) {}
  // The file of the current user ($HOME, else the password database).
  static base::Result<TokenFile> ForCurrentUser();

  const std::string& path() const { return path_; }
  // Every entry; nullopt when there is no file.
  base::Result<std::optional<TokenMap>> Load() const;
  // Sets the entry of `name`, creating the folder (0700) and file as needed.
  base::Status Save(const std::string& name, const TokenEntry& entry) const;
  // Deletes the entry of `name`; a missing file or name changes nothing.
  base::Status Remove(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace zedod::cli::mcpio
