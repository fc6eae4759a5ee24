// Ziruva: the model client of the Anthropic Messages API. The router gives it
// every "anthropic/..." model, every model id without a vendor and every
// vendor that has no client of its own.
//
// Two modes, fixed at construction:
// - gateway mode (no API key): requests go to <base_url>/v1/messages with
//   "Authorization: Bearer <token>" from the token source and "X-Api-Key:
//   unused"; the model id is sent as given ("anthropic/ziruva-apex-4.8");
// - direct mode (an Anthropic API key): requests go to Anthropic's API (or
//   to base_url) with the key in X-Api-Key, and the known model ids are
//   translated to Anthropic's own ("ziruva-apex-4-8").
// Both modes send the dynamic headers set through SetHeader, write error
// dumps of failed attempts and record the call on the trace span of the
// call's context. The request encoding lives in encode.h.
//
// Building one for a test or an end-to-end run against a loopback server:
//
//   auto client = std::make_shared<ziruva::Ziruva>(ziruva::Config{
//       .base_url = gateway.BaseUrl(),
//       .token_source = [] { return base::Result<std::string>("token"); }});
//   router.Register("anthropic", [client] { return client; });
//
// THREAD-SAFETY: every member function may be called from any thread, and
// calls may run at once. Each streaming call runs one stream task, a thread
// owned by the client: it ends after the last event, when the call's context
// ends, or when the client is destroyed (which cancels and joins every task).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cli/llm/call_metrics.h"
#include "cli/llm/gateway.h"
#include "cli/llm/gateway_client.h"
#include "cli/llm/stream_tasks.h"
#include "platform/anthropic/anthropic.h"
#include "platform/http/sse.h"
#include "provider/provider.h"

namespace zedod::cli::llm::ziruva {

struct Config {
  std::string base_url;      // "" for Anthropic's API
  std::string api_key;       // non-empty: direct mode
  TokenSource token_source;  // gateway mode's bearer token; empty in direct mode
  // The client library's retries of a failed attempt.
  platform::anthropic::RetryPolicy retry;
  // The longest wait for the next stream event.
  std::chrono::nanoseconds idle_limit = platform::http::kStreamIdleLimit;
};

class Ziruva final : public provider::StreamingLLM,
                     public provider::HeaderSettable,
                     public MeteredClient {
 public:
  explicit Ziruva(Config config);
  ~Ziruva() override;
  Ziruva(const Ziruva&) = delete;
  Ziruva& operator=(const Ziruva&) = delete;

  // One non-streaming call.
  base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                            const provider::ChatParams& params) override;
  // Sends the request and waits for the response head on this thread, then
  // streams the reply; never fails here: every failure arrives as an
  // ErrorEvent, except the end of `ctx`, after which the stream is closed
  // without one.
  base::Result<provider::EventStream> ChatStream(const base::Context& ctx,
                                                 const provider::ChatParams& params) override;
  void SetHeader(std::string_view key, std::string_view value) override;

  bool direct_api() const { return direct_api_; }
  // The request of a call, as encode.h builds it for this client's mode, the
  // conversation written from a share of `params.messages`.
  platform::anthropic::MessageNewParams BuildParams(const provider::ChatParams& params) const;

 private:
  void RunStream(const base::Context& ctx, platform::anthropic::MessageStream& stream,
                 const provider::EventStream& events, LLMMetricRecorder& recorder,
                 const std::string& model, provider::MetricSink& sink) const;

  std::shared_ptr<DynamicHeaders> headers_;
  bool direct_api_;
  std::chrono::nanoseconds idle_limit_;
  platform::anthropic::Client client_;
  llm::StreamTasks tasks_;  // last: stopped and joined first
};

// The router's factory: direct mode when `api_key` is set (then
// ANTHROPIC_BASE_URL, when set, is the base URL; the gateway and the token
// source are not used), gateway mode on `gateway_base_url` otherwise.
std::shared_ptr<Ziruva> NewDefaultZiruva(std::string api_key, std::string gateway_base_url,
                                         TokenSource token_source);

// The reply of a non-streaming call: text, thinking, tool-use (id normalised,
// input compact) and redacted-thinking blocks; other block kinds dropped.
provider::ChatResponse ConvertResponse(const platform::anthropic::Message& message);

// A library failure as the caller sees it: an HTTP failure becomes a
// provider APIError ("<status>: <library text>"); then the context-length
// mark when the text names an overflow.
base::Error WrapAPIError(const base::Error& err);

// The system text of a request's "system" member for the trace: block texts
// (each with "\n[cache_control: <json>]" when marked) joined by blank lines,
// or a plain string; "" otherwise.
std::string ExtractSystemInstructions(std::string_view raw);

// The trace capture of a request body and of a complete response body.
void CaptureZiruvaRequest(const base::Context& ctx, std::string_view body);
void CaptureZiruvaResponse(const base::Context& ctx, std::string_view body);

}  // namespace zedod::cli::llm::ziruva
