// The steps every model request to the backend gateway passes: the account's
// bearer token, the client's dynamic headers, no User-Agent and a buffered
// copy of the body; after the answer, the error dump of a failed call and the
// hand-over of a JSON answer to the trace capture; and the recognition of
// context-window overflows in failure texts.
//
// Used by the four model clients on the calling thread of each model call.
// DynamicHeaders is shared by a client's concurrent calls and the router;
// everything else works on data owned by one request.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/http.h"

namespace zedod::cli::llm {

// The account's bearer token, asked for once per outgoing gateway request.
using TokenSource = std::function<base::Result<std::string>()>;

// A client's own request headers (X-Session-ID, X-Workspace-ID,
// X-Swim-Lane), set through the router. THREAD-SAFETY: any thread; a
// snapshot is always one consistent set.
class DynamicHeaders {
 public:
  // Stores `value` under `name`, replacing an earlier value.
  void Set(std::string_view name, std::string_view value);
  std::map<std::string, std::string> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> headers_;  // guarded by mu_
};

// A transport failure as the model clients return it: one that sending again
// cannot mend (an unparsable URL, a redirect to another origin, no HTTP
// client in this process) also matches provider::kErrRequestNotSendable, so
// that nothing retries it.
base::Error TransportError(base::Error err);

// Prepares a gateway request: with a token source, "Authorization: Bearer
// <token>" (an empty token still gives the header); then every dynamic header,
// replacing the request's own value; then no User-Agent at all; redirects
// stay within the request's origin. Returns the request's own body (nullopt
// when it has none) for the dump and the trace capture: not a copy, since a
// prompt may be tens of megabytes; it stays valid while the request does. A
// failing token source fails with "get auth token: <cause>" and the request
// must not be sent.
base::Result<const platform::http::RequestBody*> ApplyAuthAndBuffer(
    platform::http::Request& request, const TokenSource& token_source,
    const DynamicHeaders* headers);

// Receives the body of a successful JSON answer (the trace capture).
using JsonBodyCallback = std::function<void(const base::Context& ctx, std::string_view body)>;

// Looks at the outcome of one request (of the Anthropic client's middleware)
// and leaves it as it was, except that a body it reads is put back as an
// in-memory copy the caller can still read:
// - a transport failure: a dump of the request alone, when it had a body;
// - status 400 or more: the whole error body is read and dumped with the
//   request (when the request had a body) and the "x-trace-id" header;
// - a status below 400 with an "application/json" Content-Type: the body is
//   read whole and handed to `on_json` (when given); event streams are left
//   alone.
void HandleAPIResponse(const base::Context& ctx, const platform::http::Request& request,
                       base::Result<platform::http::Response>& outcome,
                       const platform::http::RequestBody& request_body,
                       const JsonBodyCallback& on_json);

// Whether a failure text names a context-window overflow: it contains, in any
// letter case, "prompt is too long", "context window", "maximum context
// length", "input is too long", "range of input length" or "input length
// exceed".
bool IsContextLengthErrorText(std::string_view text);

// `err` marked as a context-length failure (provider::kErrContextLengthExceeded)
// when its text names an overflow; unchanged otherwise or when already marked.
// The APIError inside stays reachable with base::As.
base::Error WrapContextLengthError(base::Error err);

}  // namespace zedod::cli::llm
