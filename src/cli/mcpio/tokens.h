// Stored MCP login tokens as the connection configs need them: the token
// file's entries by server name, and a refreshing token source made from
// one. The token store itself (file format, refresh) implements this.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "cli/auth/auth.h"

namespace zedod::cli::mcpio {

struct StoredToken {
  std::string server_url;    // the URL the token was obtained for
  std::string access_token;  // empty: no usable token
};

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Every stored entry by server name; a failure means no stored tokens.
  virtual base::Result<std::map<std::string, StoredToken>> LoadTokens() = 0;
  // A token source that refreshes `token` (stored under `name`) when due.
  virtual auth::TokenSource BuildTokenSource(const std::string& name, const StoredToken& token) = 0;
};

}  // namespace zedod::cli::mcpio
