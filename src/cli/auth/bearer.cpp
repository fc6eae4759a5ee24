/*
 * Wraps one HTTP exchange: it asks for a token, copies the request when something must be added,
 * and hands it to `base` or to the shared default client. The copy keeps the caller's request
 * untouched.
 */
#include "cli/auth/bearer.h"

namespace zedod::cli::auth {
namespace {

base::Result<platform::http::Response> DefaultRoundTrip(const base::Context& ctx,
                                                        const platform::http::Request& request) {
  static const platform::http::Client client;  // immutable, shared by every thread
  return client.Do(ctx, request);
}

}  // namespace

base::Result<platform::http::Response> BearerTransport::RoundTrip(
    const base::Context& ctx, const platform::http::Request& request) const {
  const auto send = [&](const platform::http::Request& r) {
    return base ? base(ctx, r) : DefaultRoundTrip(ctx, r);
  };
  // No token source counts as an empty token, which is not an error, so the request is sent even
  // with kFail.
  base::Result<std::string> token =
      token_source ? token_source() : base::Result<std::string>(std::string());
  if (!token && on_token_error == OnTokenError::kFail) return base::Fail(token.error());
  if (!token || token->empty()) {
    // Nothing to add, so the original goes out without a copy.
    if (extra_headers.empty()) return send(request);
    platform::http::Request copy = request;
    for (const auto& [name, value] : extra_headers) copy.headers.Set(name, value);
    return send(copy);
  }
  platform::http::Request copy = request;
  for (const auto& [name, value] : extra_headers) copy.headers.Set(name, value);
  copy.headers.Set("Authorization", "Bearer " + *token);
  // The token stays with the origin it was sent to.
  copy.same_origin_redirects_only = true;
  return send(copy);
}

}  // namespace zedod::cli::auth
