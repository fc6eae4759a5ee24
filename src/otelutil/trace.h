// Tracing helpers: trace attributes carried in a context, span start-up with
// those attributes, detached contexts that stay in the caller's trace, and the
// error classes of model-call failures.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "platform/trace/trace.h"

namespace zedod::otelutil {

using Attributes = std::vector<platform::trace::KeyValue>;

// A derived context carrying `attrs`; it replaces any list the parent carried
// (callers merge themselves).
base::Context WithTraceAttrs(const base::Context& ctx, Attributes attrs);

// The list `ctx` carries, or an empty list.
Attributes TraceAttrsFromContext(const base::Context& ctx);

// Starts a span named `span_name` with the global provider's tracer named
// `tracer_name`. The span's attributes are the context's trace attributes
// followed by `attrs`. Returns the context holding the span, and the span;
// the caller ends it.
std::pair<base::Context, std::shared_ptr<platform::trace::Span>> StartSpan(
    const base::Context& ctx, std::string_view tracer_name, std::string_view span_name,
    const Attributes& attrs = {});

// StartSpan with the span kind "client", for model calls.
std::pair<base::Context, std::shared_ptr<platform::trace::Span>> StartClientSpan(
    const base::Context& ctx, std::string_view tracer_name, std::string_view span_name,
    const Attributes& attrs = {});

// A new root context without cancellation, deadline or other values that
// carries the current span of `ctx` as a remote, non-recording parent and the
// trace attributes of `ctx` when it has any. For work that must finish after
// the request that started it.
base::Context DetachedContext(const base::Context& ctx);

// The error class of a model-call failure message: "cancelled", "timeout",
// "auth_error", "rate_limited", "overloaded", "context_length_exceeded",
// "invalid_request" or "llm_error". The checks run in that order on the
// lower-cased text and the first one that matches wins. URLs in the text
// (from "http://" or "https://" to the next quote, space or line end) are
// not looked at.
std::string ClassifyLLMError(std::string_view text);

}  // namespace zedod::otelutil
