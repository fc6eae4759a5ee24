// Which backend the account code talks to, and where it keeps the login.
//
// The built-in production base URL, the two identity providers, the two
// OAuth client ids and the development audience are settings of the build,
// gathered in one BackendSettings record so tests can point the login, the
// token refresh and the account API at loopback servers. Everything else is
// worked out afresh on every use from ZEDOD_API_BASE_URL: a value equal to
// the production base URL (trailing slashes removed) selects production, any
// other selects the development backend and its own token file.
//
// Pure functions over the record and the environment; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zedod::cli::auth {

struct BackendSettings {
  std::string prod_base_url;      // "https://api.example"
  std::string prod_identity_url;  // scheme and host of the identity provider
  std::string dev_identity_url;
  std::string prod_client_id;
  std::string dev_client_id;
  std::string dev_audience;
};

// The values this program was built with. A test build takes the development
// identity provider from ZEDOD_DEV_IDENTITY_URL when that is set.
const BackendSettings& BuiltInBackend();

// Reads an environment variable; empty when unset.
using GetenvFunc = std::function<std::string(std::string_view)>;
std::string ProcessGetenv(std::string_view name);

// ZEDOD_API_BASE_URL without trailing slashes when set, else the production
// base URL.
std::string APIBaseURL(const BackendSettings& s, const GetenvFunc& getenv);
bool IsProd(const BackendSettings& s, const GetenvFunc& getenv);
std::string IdentityURL(const BackendSettings& s, const GetenvFunc& getenv);
std::string ClientID(const BackendSettings& s, const GetenvFunc& getenv);
std::string Audience(const BackendSettings& s, const GetenvFunc& getenv);
// ~/.zedod/auth.json for production, ~/.zedod/auth-dev.json otherwise.
std::string TokenPath(const BackendSettings& s, const GetenvFunc& getenv, std::string_view home);

}  // namespace zedod::cli::auth
