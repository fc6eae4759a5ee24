#include "cli/llm/chatcompletions/client.h"

#include <mutex>
#include <shared_mutex>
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
    : token_source_(std::move(token_source)),
      options_(options),
      sink_(provider::SinkOrNop(nullptr)) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  base_url_ = std::string(base_url);
}

std::shared_ptr<ChatCompletions> NewDefaultChatCompletions(std::string_view base_url,
                                                           TokenSource token_source) {
  return std::make_shared<ChatCompletions>(base_url, std::move(token_source));
}

void ChatCompletions::SetHeader(std::string_view key, std::string_view value) {
  headers_.Set(key, value);
}

void ChatCompletions::SetMetricSink(std::shared_ptr<provider::MetricSink> sink) {
  std::unique_lock lock(sink_mu_);
  sink_ = provider::SinkOrNop(std::move(sink));
}

std::shared_ptr<provider::MetricSink> ChatCompletions::Sink() const {
  std::shared_lock lock(sink_mu_);
  return sink_;
}

base::Result<http::Response> ChatCompletions::Send(const base::Context& ctx,
                                                   std::string body) const {
  http::Request req;
  req.method = "POST";
  req.url = base_url_ + "/v1/chat/completions";
  req.body = std::move(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  // The token, then the dynamic headers over what is set above, then no
  // User-Agent whatever they say.
  if (auto prepared = ApplyAuthAndBuffer(req, token_source_, &headers_); !prepared) {
    return base::Fail(prepared.error());
  }
  return http_.Do(ctx, req);
}

base::Result<provider::ChatResponse> ChatCompletions::Chat(const base::Context& ctx,
                                                           const provider::ChatParams& params) {
  LLMMetricRecorder recorder(Sink(), "", params);
  auto fail = [&](base::Error err) {
    recorder.Failure(err);
    return base::Fail(std::move(err));
  };
  auto body = BuildRequest(/*stream=*/false, params);
  if (!body) return fail(body.error());
  CaptureChatCompletionsRequest(ctx, *body);
  auto resp = Send(ctx, std::move(*body));
  if (!resp) return fail(TransportError(resp.error()));
  http::ReadAllResult all = http::ReadAll(*resp->body);
  resp->body->Close();
  if (all.err) return fail(base::Wrap(*all.err, "read response"));
  if (resp->status_code >= 400) {
    return fail(StatusError(resp->status_code, "chat completions", all.bytes));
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
  auto body = BuildRequest(/*stream=*/true, params);
  if (!body) return fail(body.error());
  CaptureChatCompletionsRequest(ctx, *body);

  // The call's own context: the stream task cancels it when it ends, which
  // releases the transfer, and so does the client when it goes.
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  auto resp = Send(call_ctx, std::move(*body));
  if (!resp) {
    cancel();
    return fail(TransportError(resp.error()));
  }
  if (resp->status_code >= 400) {
    http::ReadAllResult all = http::ReadAll(*resp->body);
    resp->body->Close();
    cancel();
    return fail(StatusError(resp->status_code, "chat completions stream", all.bytes));
  }
  provider::EventStream stream = provider::NewEventStream();
  tasks_.Start(call_ctx, cancel,
               [body = std::move(resp->body), stream, recorder,
                idle = options_.stream_idle_limit](const base::Context& task_ctx) mutable {
                 RunStream(task_ctx, std::move(body), stream, *recorder, idle);
               });
  return stream;
}

}  // namespace zedod::cli::llm::chatcompletions
