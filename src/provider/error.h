// Typed failures of model calls.
//
// An API failure is an Error carrying an APIError payload and the HTTP status;
// it prints "<status>: <cause>". A context-window overflow, whatever the vendor
// calls it, matches kErrContextLengthExceeded through the whole cause chain so
// callers can compact and retry instead of failing the turn.
#pragma once

#include <optional>

#include "base/error.h"

namespace zedod::provider {

// Payload of an HTTP failure: the response status and the cause. Find it with
// base::As<APIError>(err).
struct APIError {
  int status_code = 0;
  base::Error err;
};

// "<status>: <cause>", with the status (base::Error::Status) and the APIError
// payload attached; the cause stays in the chain for Is and As.
base::Error NewAPIError(int status_code, base::Error cause);

// "context length exceeded".
extern const base::Error kErrContextLengthExceeded;

// Payload of a context-window overflow: the vendor's failure, if any.
struct ContextLengthExceededError {
  std::optional<base::Error> err;
};

// The vendor's failure marked as a context-window overflow: its text is the
// cause's text (the sentinel's without a cause), it matches
// kErrContextLengthExceeded, and the cause's chain still matches.
base::Error NewContextLengthExceededError(std::optional<base::Error> cause);

// `err` unchanged when it already matches kErrContextLengthExceeded, otherwise
// NewContextLengthExceededError(err).
base::Error MarkContextLengthExceeded(base::Error err);

// "request cannot be sent": the call failed before anything reached the
// model (its URL does not parse, or the endpoint redirected it to another
// origin); trying it again cannot help, so neither the clients nor the agent
// retry it.
extern const base::Error kErrRequestNotSendable;

// `err` with its text and chain unchanged, also matching
// kErrRequestNotSendable.
base::Error MarkRequestNotSendable(base::Error err);

}  // namespace zedod::provider
