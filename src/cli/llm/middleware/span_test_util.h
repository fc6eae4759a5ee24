// Test helper of the trace-capture tests: a recording tracer installed for
// the helper's life with the content switch (ZEDOD_OTEL_CAPTURE_CONTENT)
// unset, both put back afterwards; the span one call records, and its
// attributes as text. Test binaries only; one at a time.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "platform/trace/recorder.h"

namespace zedod::cli::llm::testing {

class SpanRecorder {
 public:
  SpanRecorder()
      : recorder_(std::make_shared<platform::trace::RecordingProvider>()),
        previous_(platform::trace::SetTracerProvider(recorder_)) {
    if (const char* v = std::getenv(kSwitch)) saved_switch_ = v;
    unsetenv(kSwitch);
  }
  ~SpanRecorder() {
    platform::trace::SetTracerProvider(previous_);
    if (saved_switch_) {
      setenv(kSwitch, saved_switch_->c_str(), 1);
    } else {
      unsetenv(kSwitch);
    }
  }
  SpanRecorder(const SpanRecorder&) = delete;
  SpanRecorder& operator=(const SpanRecorder&) = delete;

  // Runs `fn(ctx)` under a new span and returns what the span recorded.
  template <class Fn>
  platform::trace::SpanData Capture(Fn&& fn) {
    recorder_->Reset();
    auto [ctx, span] = platform::trace::GetTracerProvider()->GetTracer("test")->Start(
        base::Context::Background(), "chat");
    fn(ctx);
    span->End();
    return recorder_->Ended().at(0);
  }

  const std::shared_ptr<platform::trace::RecordingProvider>& recording() const { return recorder_; }

  // An attribute as text; nullopt when the span has none by that key.
  static std::optional<std::string> Attr(const platform::trace::SpanData& d, std::string_view key) {
    const platform::trace::AttributeValue* v = d.Attribute(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(v)) return std::to_string(*i);
    return "?";
  }

 private:
  static constexpr const char* kSwitch = "ZEDOD_OTEL_CAPTURE_CONTENT";

  std::shared_ptr<platform::trace::RecordingProvider> recorder_;
  std::shared_ptr<platform::trace::TracerProvider> previous_;
  std::optional<std::string> saved_switch_;
};

}  // namespace zedod::cli::llm::testing
