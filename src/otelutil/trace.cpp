/*
 * Starts spans with attributes inherited from the context, hands tracing state to detached work
 * and sorts model-call failure texts into error classes. WithTraceAttrs stores a list under a key
 * private to this code and TraceAttrsFromContext copies it out; both public span starters go
 * through Start, which puts that list ahead of the span's own attributes. DetachedContext reuses
 * the same pair of accessors on a fresh root. ClassifyLLMError stands apart and works on text
 * alone.
 */
#include "otelutil/trace.h"

#include <algorithm>
#include <initializer_list>

namespace zedod::otelutil {
namespace {

namespace trace = platform::trace;

constexpr base::ContextKey<Attributes> kTraceAttrsKey;

std::pair<base::Context, std::shared_ptr<trace::Span>> Start(const base::Context& ctx,
                                                             std::string_view tracer_name,
                                                             std::string_view span_name,
                                                             const Attributes& attrs,
                                                             trace::SpanKind kind) {
  trace::StartOptions options;
  options.kind = kind;
  // This is a copy, so appending below leaves the context's list as it was.
  options.attributes = TraceAttrsFromContext(ctx);
  options.attributes.insert(options.attributes.end(), attrs.begin(), attrs.end());
  // The provider is looked up at each start, so one installed later applies to the spans that
  // follow.
  auto tracer = trace::GetTracerProvider()->GetTracer(tracer_name);
  return tracer->Start(ctx, span_name, std::move(options));
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(
      needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

base::Context WithTraceAttrs(const base::Context& ctx, Attributes attrs) {
  return base::WithValue(ctx, kTraceAttrsKey, std::move(attrs));
}

Attributes TraceAttrsFromContext(const base::Context& ctx) {
  const Attributes* attrs = ctx.Value(kTraceAttrsKey);
  return attrs != nullptr ? *attrs : Attributes{};
}

std::pair<base::Context, std::shared_ptr<trace::Span>> StartSpan(const base::Context& ctx,
                                                                 std::string_view tracer_name,
                                                                 std::string_view span_name,
                                                                 const Attributes& attrs) {
  return Start(ctx, tracer_name, span_name, attrs, trace::SpanKind::kInternal);
}

std::pair<base::Context, std::shared_ptr<trace::Span>> StartClientSpan(const base::Context& ctx,
                                                                       std::string_view tracer_name,
                                                                       std::string_view span_name,
                                                                       const Attributes& attrs) {
  return Start(ctx, tracer_name, span_name, attrs, trace::SpanKind::kClient);
}

base::Context DetachedContext(const base::Context& ctx) {
  base::Context detached = base::Context::Background();
  // An invalid span context means there is no trace to join, and the result stays a root.
  if (trace::SpanContext sc = trace::SpanContextFromContext(ctx); sc.IsValid()) {
    detached = trace::ContextWithRemoteSpanContext(detached, sc);
  }
  if (Attributes attrs = TraceAttrsFromContext(ctx); !attrs.empty()) {
    detached = WithTraceAttrs(detached, std::move(attrs));
  }
  return detached;
}

std::string ClassifyLLMError(std::string_view text) {
  // ASCII folding is enough: every needle is ASCII. URLs are left out: a
  // port or path such as ":4290" or "/v401/" says nothing of the failure.
  std::string lower;
  // The output never outgrows the input: a URL shrinks to one space and other bytes map one to
  // one.
  lower.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
      while (i < text.size() && text[i] != '"' && text[i] != ' ' && text[i] != '\n') ++i;
      lower += ' ';
      continue;
    }
    char c = text[i++];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    lower += c;
  }
  // The stem covers both "canceled" and "cancelled".
  if (ContainsAny(lower, {"cancel"})) return "cancelled";
  if (ContainsAny(lower, {"timeout", "deadline"})) return "timeout";
  if (ContainsAny(lower, {"401", "403", "authentication", "unauthorized"})) return "auth_error";
  if (ContainsAny(lower, {"429", "rate limit", "rate_limit"})) return "rate_limited";
  if (ContainsAny(lower, {"overloaded", "529"})) return "overloaded";
  // This must run before the check for "400", since providers report an overlong prompt as "status
  // 400: prompt is too long".
  if (ContainsAny(lower, {"prompt is too long", "context window", "maximum context length",
                          "input is too long", "range of input length", "input length exceed"})) {
    return "context_length_exceeded";
  }
  if (ContainsAny(lower, {"400", "invalid"})) return "invalid_request";
  // Empty text ends up here too.
  return "llm_error";
}

}  // namespace zedod::otelutil
