/*
 * Implements the parts of the tracing API that need no recording: random ids, the process-wide
 * provider, the no-op tracer and the current span kept in a context. Start reads the parent's
 * identity from the context, asks the tracer for a span and returns a context that carries it, so
 * passing that context on is what links children to parents. Only the installed provider is shared
 * mutable state here, and a mutex guards it.
 */
#include "platform/trace/trace.h"

#include <algorithm>
#include <mutex>
#include <random>

#include "base/thread_random.h"

namespace zedod::platform::trace {
namespace {

template <std::size_t N>
bool AnyNonZero(const std::array<std::uint8_t, N>& bytes) {
  return std::ranges::any_of(bytes, [](std::uint8_t b) { return b != 0; });
}

// Writes the high four bits of each byte first, so 0xa5 becomes "a5" and leading zeros stay.
template <std::size_t N>
std::string ToHex(const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

// Each 64-bit draw fills up to eight bytes, lowest byte first: two draws for a trace id, one for a
// span id. An all-zero result is drawn again, because IsValid would reject it.
template <std::size_t N>
std::array<std::uint8_t, N> RandomNonZero() {
  std::mt19937_64& rng = base::ThreadRandom();
  std::array<std::uint8_t, N> out{};
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t r = rng();
      for (std::size_t j = i; j < std::min(N, i + 8); ++j, r >>= 8) {
        out[j] = static_cast<std::uint8_t>(r);
      }
    }
  } while (!AnyNonZero(out));
  return out;
}

class NonRecording final : public Span {
 public:
  explicit NonRecording(SpanContext sc) : sc_(sc) {}
  SpanContext span_context() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttributes(const std::vector<KeyValue>&) override {}
  void SetStatus(StatusCode, std::string_view) override {}
  void RecordError(const base::Error&) override {}
  void End() override {}

 private:
  SpanContext sc_;
};

class NoopTracer final : public Tracer {
 protected:
  std::shared_ptr<Span> NewSpan(const SpanContext& parent, std::string_view,
                                StartOptions) override {
    // Passing the parent's identity on lets a trace that arrived from elsewhere continue through a
    // process with no provider installed.
    return NonRecordingSpan(parent);
  }
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view) override {
    static const auto tracer = std::make_shared<NoopTracer>();
    return tracer;
  }
};

struct Global {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider;
};

// A function-local static is built on first use, so the provider can be reached even while other
// globals are being initialised.
Global& TheGlobal() {
  static Global global;
  return global;
}

std::shared_ptr<TracerProvider> Noop() {
  static const auto noop = std::make_shared<NoopProvider>();
  return noop;
}

constexpr base::ContextKey<std::shared_ptr<Span>> kSpanKey;

}  // namespace

bool TraceId::IsValid() const { return AnyNonZero(bytes); }
std::string TraceId::Hex() const { return ToHex(bytes); }
bool SpanId::IsValid() const { return AnyNonZero(bytes); }
std::string SpanId::Hex() const { return ToHex(bytes); }

TraceId NewTraceId() { return TraceId{RandomNonZero<16>()}; }
SpanId NewSpanId() { return SpanId{RandomNonZero<8>()}; }

std::pair<base::Context, std::shared_ptr<Span>> Tracer::Start(const base::Context& parent,
                                                              std::string_view name,
                                                              StartOptions options) {
  std::shared_ptr<Span> span = NewSpan(SpanContextFromContext(parent), name, std::move(options));
  // The context takes its own copy of the pointer here, before `span` is moved into the result.
  base::Context ctx = ContextWithSpan(parent, span);
  return {std::move(ctx), std::move(span)};
}

std::shared_ptr<TracerProvider> GetTracerProvider() {
  Global& g = TheGlobal();
  std::lock_guard lock(g.mu);
  // The caller gets shared ownership, so the provider stays alive in its hands even if another is
  // installed meanwhile.
  return g.provider ? g.provider : Noop();
}

std::shared_ptr<TracerProvider> SetTracerProvider(std::shared_ptr<TracerProvider> provider) {
  Global& g = TheGlobal();
  std::lock_guard lock(g.mu);
  // Never null, so it can be passed back to restore the earlier state. It also keeps the old
  // provider alive past the assignment below, so its destructor cannot run under the lock.
  std::shared_ptr<TracerProvider> previous = g.provider ? g.provider : Noop();
  g.provider = std::move(provider);
  return previous;
}

std::shared_ptr<Span> NonRecordingSpan(SpanContext sc) {
  return std::make_shared<NonRecording>(sc);
}

std::shared_ptr<Span> SpanFromContext(const base::Context& ctx) {
  // A stored null pointer counts as no span, so ContextWithSpan with nullptr hides the current
  // one.
  if (const auto* span = ctx.Value(kSpanKey); span && *span) return *span;
  static const std::shared_ptr<Span> none = NonRecordingSpan(SpanContext{});
  return none;
}

SpanContext SpanContextFromContext(const base::Context& ctx) {
  if (const auto* span = ctx.Value(kSpanKey); span && *span) return (*span)->span_context();
  // The default identity is all zero and so invalid, which makes the next span started a root.
  return SpanContext{};
}

base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span) {
  return base::WithValue(ctx, kSpanKey, std::move(span));
}

base::Context ContextWithRemoteSpanContext(const base::Context& ctx, SpanContext remote) {
  // Marks the by-value copy only. An invalid `remote` is not refused, and the context then carries
  // an invalid identity.
  remote.remote = true;
  return ContextWithSpan(ctx, NonRecordingSpan(remote));
}

}  // namespace zedod::platform::trace
