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

}  // namespace

ChatCompletions::ChatCompletions(std::string_view base_url, TokenSource token_source,
                                 Options options)
    : GatewayClient(base_url, std::move(token_source), options) {}

std::shared_ptr<ChatCompletions> NewDefaultChatCompletions(std::string_view base_url,
                                                           TokenSource token_source) {
  return std::make_shared<ChatCompletions>(base_url, std::move(token_source));
}

base::Result<http::Request> ChatCompletions::NewRequest(const base::Context& ctx,
                                                        const provider::ChatParams& params,
                                                        bool stream) const {
  auto body = BuildRequest(stream, params);
  if (!body) return base::Fail(body.error());
  CaptureChatCompletionsRequest(ctx, *body);
  return NewPost("/v1/chat/completions", std::move(*body), "application/json, text/event-stream");
}

base::Result<provider::ChatResponse> ChatCompletions::Chat(const base::Context& ctx,
                                                           const provider::ChatParams& params) {
  LLMMetricRecorder recorder(Sink(), "", params);
  auto fail = [&](base::Error err) {
    recorder.Failure(err);
    return base::Fail(std::move(err));
  };
  auto req = NewRequest(ctx, params, /*stream=*/false);
  if (!req) return fail(req.error());
  auto answer = Exchange(ctx, *req, Dump::kNo);
  if (!answer) return fail(answer.error());
  const http::ReadAllResult& all = answer->all;
  if (all.err) return fail(base::Wrap(*all.err, "read response"));
  if (answer->head.status_code >= 400) {
    return fail(StatusError(answer->head.status_code, "chat completions", all.bytes));
  }
  CaptureChatCompletionsResponse(ctx, all.bytes);
  auto decoded = DecodeResponse(all.bytes);
  if (!decoded) return fail(base::Wrap(decoded.error(), "decode response"));
  if (decoded->choice_count == 0) return fail(base::Error("chat completions: empty choices"));

  provider::ChatResponse out{
      .content = MessageToBlocks(decoded->message),
      .stop_reason = decoded->finish_reason ? MapFinishReason(*decoded->finish_reason) : "",
      .usage = MapUsage(decoded->usage)};
  recorder.Success(out.stop_reason, out.usage.input_tokens, out.usage.output_tokens,
                   out.usage.cache_read_input_tokens, out.usage.cache_creation_input_tokens);
  return out;
}

base::Result<provider::EventStream> ChatCompletions::ChatStream(
    const base::Context& ctx, const provider::ChatParams& params) {
  auto recorder = std::make_shared<LLMMetricRecorder>(Sink(), "", params);
  auto fail = [&](base::Error err) {
    recorder->Failure(err);
    return base::Fail(std::move(err));
  };
  auto req = NewRequest(ctx, params, /*stream=*/true);
  if (!req) return fail(req.error());
  auto stream = OpenStream(
      ctx, *req, Dump::kNo,
      [](const http::Response& head, std::string_view bytes) {
        return StatusError(head.status_code, "chat completions stream", bytes);
      },
      [recorder](const base::Context& task_ctx, std::unique_ptr<http::Body> stream_body,
                 const provider::EventStream& out, std::chrono::nanoseconds idle) {
        RunStream(task_ctx, std::move(stream_body), out, *recorder, idle);
      });
  if (!stream) return fail(stream.error());
  return stream;
}

}  // namespace zedod::cli::llm::chatcompletions
