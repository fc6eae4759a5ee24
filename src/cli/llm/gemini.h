// Gemini: the model client of Gemini's streamGenerateContent protocol with
// server-sent events, serving every model id with the prefix "google/"
// through the backend gateway
// (<gateway>/v1beta/models/<model>:streamGenerateContent?alt=sse).
//
// Every call streams; Chat folds the stream. The stream task turns each
// response chunk into provider stream events: thought parts as reasoning (a
// thought signature as its signature), text, and function calls, each with
// its whole arguments. Tool-call ids are "gemini_<candidate>_<n>_<tag>",
// the tag drawn per stream so ids never repeat within a session. Gemini
// calls report no call metrics; each records its request and response on the
// trace span of its context.
//
// Built once per router; THREAD-SAFETY: every member may be called from any
// thread, and calls may run at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/llm/gateway.h"
#include "cli/llm/gateway_client.h"
#include "cli/llm/middleware/trace_capture.h"
#include "platform/http/http.h"
#include "platform/http/sse.h"
#include "provider/provider.h"

namespace zedod::cli::llm {

using GeminiOptions = GatewayClientOptions;

class Gemini final : public GatewayClient {
 public:
  // `base_url` is the gateway base URL; trailing slashes are dropped.
  Gemini(std::string_view base_url, TokenSource token_source, GeminiOptions options = {});

  // ChatStream folded into one reply.
  base::Result<provider::ChatResponse> Chat(const base::Context& ctx,
                                            const provider::ChatParams& params) override;
  base::Result<provider::EventStream> ChatStream(const base::Context& ctx,
                                                 const provider::ChatParams& params) override;

  // The streaming URL of a model: "google/" dropped, the path escaped.
  std::string ModelEndpoint(std::string_view model) const;
};

std::shared_ptr<Gemini> NewDefaultGemini(std::string_view base_url, TokenSource token_source);

// Trace previews of the Gemini layout: every part's text, function-call
// arguments and function-response payload shortened, inline data sanitised.
std::string PreviewGeminiContents(std::string_view contents);
middleware::Preview PreviewGeminiCandidates(std::string_view candidates);
bool PreviewGeminiContentFields(middleware::RawObject& content);
bool PreviewGeminiPartFields(middleware::RawObject& part);
// The system instruction's non-empty texts joined by a blank line.
std::string ExtractGeminiSystem(std::string_view system_instruction);
// The names of all function declarations of all tools, in order.
std::vector<std::string> GeminiToolNames(std::string_view tools);

// The stream task of one call (gemini_stream.cpp): reads `body` to its end,
// fills `out` and closes it.
void RunGeminiStream(const base::Context& ctx, std::unique_ptr<platform::http::Body> body,
                     const provider::EventStream& out, std::chrono::nanoseconds idle_limit);

}  // namespace zedod::cli::llm
