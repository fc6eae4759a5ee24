// An HTTP round-tripper that puts the login's bearer token on every request:
// used by the MCP server connections (failing a request whose token cannot
// be had) and the trace exporter (sending it without one).
//
// THREAD-SAFETY: RoundTrip only reads the transport's fields; any number of
// threads may call it at once. The caller's request is never changed.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "cli/auth/auth.h"
#include "platform/http/http.h"

namespace zedod::cli::auth {

using RoundTripper = std::function<base::Result<platform::http::Response>(
    const base::Context& ctx, const platform::http::Request& request)>;

enum class OnTokenError {
  kFail = 0,     // a failing token source fails the request
  kProceed = 1,  // the request is sent without Authorization
};

struct BearerTransport {
  TokenSource token_source;
  RoundTripper base;  // none: a shared default client
  std::map<std::string, std::string> extra_headers;
  OnTokenError on_token_error = OnTokenError::kFail;

  // Asks the token source, sets the extra headers and "Authorization:
  // Bearer <token>" (over an extra header of that name) on a copy of the
  // request and sends it. Without a token the request goes without
  // Authorization (an extra one stays), except that a failing source with
  // kFail returns its error and sends nothing.
  base::Result<platform::http::Response> RoundTrip(const base::Context& ctx,
                                                   const platform::http::Request& request) const;
};

}  // namespace zedod::cli::auth
