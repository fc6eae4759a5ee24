// Tracing helpers: trace attributes carried in a context, span start-up with
// those attributes, detached contexts that stay in the caller's trace, and the
// error classes of model-call failures.
#pragma once

#include <string>
#include <string_view>

namespace zedod::otelutil {

// The error class of a model-call failure message: "cancelled", "timeout",
// "auth_error", "rate_limited", "overloaded", "context_length_exceeded",
// "invalid_request" or "llm_error". The checks run in that order on the
// lower-cased text and the first one that matches wins.
std::string ClassifyLLMError(std::string_view text);

}  // namespace zedod::otelutil
