// ChatCompletions: the model client of the OpenAI-style chat-completions
// protocol, serving the vendors "minimax", "moonshotai", "z-ai", "deepseek"
// and "alibaba" through the backend gateway (POST
// <gateway>/v1/chat/completions, the model id sent as given, prefix
// included). The router builds one per vendor prefix.
//
// A non-streaming call reads one JSON answer; a streaming call reads the
// body line by line on a stream task of the client's own, turning reasoning,
// text and tool-call fragments into provider stream events as they arrive,
// until "[DONE]" or the end of the body. No line for the idle limit ends the
// stream with an error event. Each call reports one outcome to the metric
// sink and records its request and response on the trace span of its
// context. Failed calls write no error dump.
//
// THREAD-SAFETY: every member may be called from any thread, and calls may
// run at once.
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
#include "platform/http/http.h"
#include "platform/http/sse.h"
#include "provider/provider.h"

namespace zedod::cli::llm::chatcompletions {

// The longest line of a stream; a longer one ends the stream with an error.
inline constexpr std::size_t kMaxLineBytes = 8 << 20;

using Options = GatewayClientOptions;

class ChatCompletions final : public MeteredGatewayClient {
 public:
  // `base_url` is the gateway base URL; trailing slashes are dropped.
  ChatCompletions(std::string_view base_url, TokenSource token_source, Options options = {});
};

std::shared_ptr<ChatCompletions> NewDefaultChatCompletions(std::string_view base_url,
                                                           TokenSource token_source);

// The stream task of one call (stream.cpp): reads `body` line by line to its
// end, fills `out` and closes it.
void RunStream(const base::Context& ctx, std::unique_ptr<platform::http::Body> body,
               const provider::EventStream& out, LLMMetricRecorder& recorder,
               std::chrono::nanoseconds idle_limit);

}  // namespace zedod::cli::llm::chatcompletions
