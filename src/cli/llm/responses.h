// OpenAI: the model client of the OpenAI Responses protocol, serving every
// model id with the prefix "openai/" through the backend gateway (POST
// <gateway>/v1/responses, the model id sent as given, prefix included).
//
// A non-streaming call reads one JSON answer; a streaming call reads server-
// sent events on a stream task of the client's own and turns them into
// provider stream events: text, reasoning summaries (parts of one reasoning
// item separated by a blank line), encrypted reasoning as the signature, and
// function calls, whether announced while streaming or seen only in the
// completed response. Each call reports one outcome to the metric sink and
// records its request and response on the trace span of its context.
//
// Built once per router; THREAD-SAFETY: every member may be called from any
// thread, and calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/llm/call_metrics.h"
#include "cli/llm/gateway.h"
#include "cli/llm/gateway_client.h"
#include "cli/llm/responses_request.h"
#include "cli/llm/stream_payloads.h"
#include "platform/http/http.h"
#include "platform/http/sse.h"
#include "provider/provider.h"

namespace zedod::cli::llm {

// The record as JSON again, for the trace.
std::string EncodeResponsesResponse(const ResponsesResponse& response);

// Text, thinking and tool-use blocks in output order; stop reason "tool_use"
// when a tool is called, else "max_tokens" when the answer was cut at the
// output limit, else "end_turn".
provider::ChatResponse ConvertResponsesResponse(const ResponsesResponse& response);

// The trace preview of a request's "input": each item's reasoning tokens
// cut, tool outputs and call arguments shortened.
std::string PreviewResponsesInput(std::string_view input);

using OpenAIOptions = GatewayClientOptions;

class OpenAI final : public MeteredGatewayClient {
 public:
  // `base_url` is the gateway base URL; trailing slashes are dropped.
  OpenAI(std::string_view base_url, TokenSource token_source, OpenAIOptions options = {});
};

// The stream task of one call (responses_stream.cpp): reads `body` to its
// end, fills `out` and closes it.
void RunResponsesStream(const base::Context& ctx, std::unique_ptr<platform::http::Body> body,
                        const provider::EventStream& out,
                        const std::shared_ptr<LLMMetricRecorder>& recorder,
                        std::chrono::nanoseconds idle_limit);

}  // namespace zedod::cli::llm
