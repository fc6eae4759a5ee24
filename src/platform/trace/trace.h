// A small tracing API in the OpenTelemetry style: a process-wide tracer
// provider (no-op until one is installed), named tracers, spans with
// attributes, status and error events, and the current span carried in a
// base::Context.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zedod::platform::trace {

using AttributeValue = std::variant<std::string, std::int64_t, double, bool>;

struct KeyValue {
  std::string key;
  AttributeValue value;

  bool operator==(const KeyValue&) const = default;
};

inline KeyValue String(std::string key, std::string value) {
  return {std::move(key), std::move(value)};
}
inline KeyValue Int(std::string key, std::int64_t value) { return {std::move(key), value}; }
inline KeyValue Double(std::string key, double value) { return {std::move(key), value}; }
inline KeyValue Bool(std::string key, bool value) { return {std::move(key), value}; }

struct TraceId {
  std::array<std::uint8_t, 16> bytes{};

  bool IsValid() const;
  std::string Hex() const;  // 32 lower-case hexadecimal digits
  bool operator==(const TraceId&) const = default;
};

struct SpanId {
  std::array<std::uint8_t, 8> bytes{};

  bool IsValid() const;
  std::string Hex() const;  // 16 lower-case hexadecimal digits
  bool operator==(const SpanId&) const = default;
};

// The identity of a span as children and other processes see it.
struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  bool sampled = false;
  bool remote = false;  // learnt from elsewhere rather than started here

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool operator==(const SpanContext&) const = default;
};

enum class SpanKind { kInternal, kClient };

// Ordered as in OpenTelemetry: a status may only move up (Ok is final).
enum class StatusCode { kUnset = 0, kError = 1, kOk = 2 };

class Span {
 public:
  virtual ~Span() = default;

  virtual SpanContext span_context() const = 0;
  // Whether the span records what is set on it; callers may skip building
  // costly attributes when it does not.
  virtual bool IsRecording() const = 0;
  // Sets attributes; a key already set takes the new value.
  virtual void SetAttributes(const std::vector<KeyValue>& attributes) = 0;
  // Error keeps the description, Ok drops it; Ok is never replaced, and
  // Unset never replaces anything.
  virtual void SetStatus(StatusCode code, std::string_view description = {}) = 0;
  // Adds an "exception" event with the error's text as "exception.message".
  // It does not change the status.
  virtual void RecordError(const base::Error& err) = 0;
  // Ends the span; later calls on it do nothing.
  virtual void End() = 0;
};

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<KeyValue> attributes;
};

class Tracer {
 public:
  virtual ~Tracer() = default;

  // Starts a span whose parent is the span `parent` carries (if any) and
  // returns a context carrying the new span, with the span.
  std::pair<base::Context, std::shared_ptr<Span>> Start(const base::Context& parent,
                                                        std::string_view name,
                                                        StartOptions options = {});

 protected:
  // `parent` is invalid for a root span.
  virtual std::shared_ptr<Span> NewSpan(const SpanContext& parent, std::string_view name,
                                        StartOptions options) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name) = 0;
};

// The process-wide provider; a no-op one until SetTracerProvider is called.
// The no-op tracer's spans record nothing but carry their parent's identity.
std::shared_ptr<TracerProvider> GetTracerProvider();
// Installs `provider` (nullptr: the no-op one) and returns the previous one.
std::shared_ptr<TracerProvider> SetTracerProvider(std::shared_ptr<TracerProvider> provider);

// The current span of `ctx`; a non-recording span with an invalid identity
// when there is none (never null).
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);
SpanContext SpanContextFromContext(const base::Context& ctx);
base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span);
// A context whose current span is a non-recording stand-in for `remote`
// (marked remote), so that spans started from it join that trace.
base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext remote);
// A span that records nothing and reports `sc` as its identity.
std::shared_ptr<Span> NonRecordingSpan(SpanContext sc);

// Fresh random identities, never all zero.
TraceId NewTraceId();
SpanId NewSpanId();

}  // namespace zedod::platform::trace
