/*
 * Supplies the chat-completions side of the metered gateway client as a table of functions:
 * building the request, reading a whole answer, wording an HTTP error and running a stream. The
 * client class itself only hands that table to its base. A whole answer goes from raw bytes
 * through the decoder to content blocks, while a stream body is passed on to RunStream.
 */
#include "cli/llm/chatcompletions/client.h"

#include <utility>

#include "base/text.h"
#include "cli/llm/chatcompletions/trace_preview.h"
#include "cli/llm/chatcompletions/wire.h"
#include "message/utils.h"
#include "provider/error.h"

namespace zedod::cli::llm::chatcompletions {
namespace {

namespace http = platform::http;

// The body is trimmed into the message, so status 503 with "busy\n" reads "503: chat completions:
// busy". The outer wrap lets callers match a context-length refusal while the status code stays
// reachable.
base::Error StatusError(int status, std::string_view what, std::string_view body) {
  return WrapContextLengthError(
      provider::NewAPIError(status, base::Errorf("{}: {}", what, base::TrimSpace(body))));
}

// Thinking, text and tool-use blocks of an answer's message, in that order.
std::vector<message::ContentBlock> MessageToBlocks(const ChatMessage& m) {
  std::vector<message::ContentBlock> out;
  if (!m.reasoning_content.empty()) {
    out.emplace_back(message::ThinkingBlock{.thinking = m.reasoning_content});
  }
  // Absent or empty content gives no block, so an answer made of tool calls alone carries no empty
  // text.
  if (const auto* text = std::get_if<std::string>(&m.content); text && !text->empty()) {
    out.emplace_back(message::TextBlock{.text = *text});
  }
  for (const ToolCall& c : m.tool_calls) {
    out.emplace_back(message::ToolUseBlock{.id = message::NormalizeToolUseID(c.id),
                                           .name = c.name,
                                           .input = {c.arguments.empty() ? "{}" : c.arguments}});
  }
  return out;
}

base::Result<http::Request> NewRequest(const GatewayClient& client, const base::Context& ctx,
                                       const provider::ChatParams& params, bool stream) {
  auto body = BuildRequest(stream, params);
  if (!body) return base::Fail(body.error());
  // The capture has to precede NewPost, which takes the body by move.
  CaptureChatCompletionsRequest(ctx, *body);
  return client.NewPost("/v1/chat/completions", std::move(*body),
                        "application/json, text/event-stream");
}

base::Result<provider::ChatResponse> ReadAnswer(const base::Context& ctx,
                                                const GatewayClient::Answer& answer) {
  const http::ReadAllResult& all = answer.all;
  // A failed read is reported before the status is looked at, since the body that would explain
  // the status may be incomplete.
  if (all.err) return base::Fail(base::Wrap(*all.err, "read response"));
  if (answer.head.status_code >= 400) {
    return base::Fail(StatusError(answer.head.status_code, "chat completions", all.bytes));
  }
  // Captured before decoding, so an answer that does not decode has been captured too.
  CaptureChatCompletionsResponse(ctx, all.bytes);
  auto decoded = DecodeResponse(all.bytes);
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "decode response"));
  if (decoded->choice_count == 0) return base::Fail(base::Error("chat completions: empty choices"));
  return provider::ChatResponse{
      .content = MessageToBlocks(decoded->message),
      .stop_reason = decoded->finish_reason ? MapFinishReason(*decoded->finish_reason) : "",
      .usage = MapUsage(decoded->usage)};
}

// The empty provider makes the metrics derive their tag from the model id:
// "deepseek/deepseek-v4-pro" is counted under "deepseek".
const MeteredGatewayClient::Protocol kProtocol{
    .provider = "",
    .dump = GatewayClient::Dump::kNo,
    .new_request = NewRequest,
    .read_answer = ReadAnswer,
    .stream_status_error =
        [](const http::Response& head, std::string_view body) {
          return StatusError(head.status_code, "chat completions stream", body);
        },
    .read_stream =
        [](const base::Context& ctx, std::unique_ptr<http::Body> body,
           const provider::EventStream& out, const std::shared_ptr<LLMMetricRecorder>& recorder,
           std::chrono::nanoseconds idle_limit) {
          // Ownership of the body moves to the stream run; the recorder goes along as a plain
          // reference, so the caller's shared_ptr must outlive the run.
          RunStream(ctx, std::move(body), out, *recorder, idle_limit);
        },
};

}  // namespace

ChatCompletions::ChatCompletions(std::string_view base_url, TokenSource token_source,
                                 Options options)
    : MeteredGatewayClient(kProtocol, base_url, std::move(token_source), options) {}

std::shared_ptr<ChatCompletions> NewDefaultChatCompletions(std::string_view base_url,
                                                           TokenSource token_source) {
  return std::make_shared<ChatCompletions>(base_url, std::move(token_source));
}

}  // namespace zedod::cli::llm::chatcompletions
