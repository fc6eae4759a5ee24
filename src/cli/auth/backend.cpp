/*
 * Chooses between the production and the development backend by one comparison. APIBaseURL reads
 * the variable, IsProd compares the result with the record's production URL, and the identity URL,
 * client id, audience and token path each ask IsProd again. Nothing is remembered between calls,
 * so the answers agree with each other only while the environment stays the same.
 */
#include "cli/auth/backend.h"

#include <cstdlib>

#include "base/path.h"

#ifndef ZEDOD_PROD_BASE_URL
#define ZEDOD_PROD_BASE_URL "https://api.zedod.dev"
#endif
#ifndef ZEDOD_PROD_IDENTITY_URL
#define ZEDOD_PROD_IDENTITY_URL "https://login.zedod.dev"
#endif
#ifndef ZEDOD_DEV_IDENTITY_URL
#define ZEDOD_DEV_IDENTITY_URL "https://login-dev.zedod.dev"
#endif
#ifndef ZEDOD_PROD_CLIENT_ID
#define ZEDOD_PROD_CLIENT_ID "zedod-code-cli"
#endif
#ifndef ZEDOD_DEV_CLIENT_ID
#define ZEDOD_DEV_CLIENT_ID "zedod-code-cli-dev"
#endif
#ifndef ZEDOD_DEV_AUDIENCE
#define ZEDOD_DEV_AUDIENCE "https://api-dev.zedod.dev"
#endif

namespace zedod::cli::auth {

const BackendSettings& BuiltInBackend() {
  // The lambda runs once, on the first call; later changes of the environment do not reach the
  // record.
  static const BackendSettings settings = [] {
    BackendSettings s{
        .prod_base_url = ZEDOD_PROD_BASE_URL,
        .prod_identity_url = ZEDOD_PROD_IDENTITY_URL,
        .dev_identity_url = ZEDOD_DEV_IDENTITY_URL,
        .prod_client_id = ZEDOD_PROD_CLIENT_ID,
        .dev_client_id = ZEDOD_DEV_CLIENT_ID,
        .dev_audience = ZEDOD_DEV_AUDIENCE,
    };
#if ZEDOD_AUTH_ENV_OVERRIDES
    // Test builds: the tests' own loopback identity provider, on a free port.
    if (std::string url = ProcessGetenv("ZEDOD_DEV_IDENTITY_URL"); !url.empty()) {
      s.dev_identity_url = std::move(url);
    }
#endif
    return s;
  }();
  return settings;
}

std::string ProcessGetenv(std::string_view name) {
  // The view need not end in a NUL, which getenv needs, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

std::string APIBaseURL(const BackendSettings& s, const GetenvFunc& getenv) {
  // An empty `getenv` function falls back to the process environment.
  std::string url = getenv ? getenv("ZEDOD_API_BASE_URL") : ProcessGetenv("ZEDOD_API_BASE_URL");
  while (!url.empty() && url.back() == '/') url.pop_back();
  // A value of only slashes is set but names nothing: the production URL.
  return url.empty() ? s.prod_base_url : url;
}

bool IsProd(const BackendSettings& s, const GetenvFunc& getenv) {
  // An exact text comparison: an unset variable gives production because the fallback is that very
  // URL, while another spelling of the same host selects development.
  return APIBaseURL(s, getenv) == s.prod_base_url;
}

std::string IdentityURL(const BackendSettings& s, const GetenvFunc& getenv) {
  return IsProd(s, getenv) ? s.prod_identity_url : s.dev_identity_url;
}

std::string ClientID(const BackendSettings& s, const GetenvFunc& getenv) {
  return IsProd(s, getenv) ? s.prod_client_id : s.dev_client_id;
}

std::string Audience(const BackendSettings& s, const GetenvFunc& getenv) {
  // The development audience is fixed and does not follow the URL override.
  return IsProd(s, getenv) ? s.prod_base_url : s.dev_audience;
}

std::string TokenPath(const BackendSettings& s, const GetenvFunc& getenv, std::string_view home) {
  return base::path::Join(home, ".zedod", IsProd(s, getenv) ? "auth.json" : "auth-dev.json");
}

}  // namespace zedod::cli::auth
