/*
 * Folds a stream of provider events into one ChatResponse and offers chat calls built on that
 * fold. Text, reasoning and tool input collect in buffers, which become content blocks when an
 * event of another kind or the end of the stream closes them. ChatAggregated applies this to one
 * client, and ChatAggregatedWithFallback repeats it over a list of models as long as
 * ShouldFallbackLLMError allows.
 */
#include "provider/aggregate.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "otelutil/trace.h"
#include "provider/error.h"

namespace zedod::provider {

const base::Error kErrNoModelsConfigured =
    base::Error::Sentinel("provider: no models configured for side request");

namespace {

// The state of one fold; see AggregateStream.
class Aggregator {
 public:
  // Returns an error to end the fold, nullopt to go on.
  std::optional<base::Error> Apply(StreamEvent event) {
    // Overload resolution on the event's type picks the handler, so a new event type needs an On
    // of its own.
    return std::visit([this](auto&& e) { return On(std::move(e)); }, std::move(event));
  }

  // Call once, after the last event: it closes what is still buffered and moves the response out.
  ChatResponse Finish() {
    FinishToolCall();
    FlushReasoning();
    FlushText();
    return std::move(response_);
  }

 private:
  // Text closes pending reasoning but stays buffered itself until a tool call or the end, so text
  // deltas in between join into one block.
  std::optional<base::Error> On(TextDeltaEvent e) {
    FlushReasoning();
    text_ += e.text;
    return std::nullopt;
  }
  std::optional<base::Error> On(ThinkingDeltaEvent e) {
    thinking_ += e.thinking;
    return std::nullopt;
  }
  std::optional<base::Error> On(SignatureDeltaEvent e) {
    signature_ += e.signature;
    return std::nullopt;
  }
  // Keeps two successive thinking blocks, each with its own signature, from merging into one.
  std::optional<base::Error> On(ThinkingBlockBoundaryEvent) {
    FlushReasoning();
    return std::nullopt;
  }
  // The previous call takes its input before the buffer is reused, and pending reasoning and text
  // are pushed first so that they precede this call in the content.
  std::optional<base::Error> On(ToolUseStartEvent e) {
    FinishToolCall();
    FlushReasoning();
    FlushText();
    response_.content.push_back(message::ToolUseBlock{.id = std::move(e.id),
                                                      .name = std::move(e.name),
                                                      .input = {},
                                                      .signature = std::move(e.signature)});
    // An index stays valid when later blocks are appended, which a pointer into the content might
    // not.
    current_tool_ = response_.content.size() - 1;
    return std::nullopt;
  }
  std::optional<base::Error> On(ToolInputDeltaEvent e) {
    if (current_tool_) tool_input_ += e.partial_json;
    return std::nullopt;
  }
  std::optional<base::Error> On(MessageCompleteEvent e) {
    response_.stop_reason = std::move(e.stop_reason);
    response_.usage = e.usage;
    return std::nullopt;
  }
  std::optional<base::Error> On(ErrorEvent e) { return std::move(e.err); }

  // Sets the current tool call's input; the call stays current, so input
  // deltas that arrive later still extend it.
  void FinishToolCall() {
    if (!current_tool_) return;
    auto& block = std::get<message::ToolUseBlock>(response_.content[*current_tool_]);
    // A call that received no input deltas gets an empty JSON object instead of empty text.
    block.input.text = tool_input_.empty() ? "{}" : tool_input_;
    tool_input_.clear();
  }

  void FlushReasoning() {
    // A signature without any thinking text still produces a block.
    if (thinking_.empty() && signature_.empty()) return;
    response_.content.push_back(message::ThinkingBlock{.thinking = std::move(thinking_),
                                                       .signature = std::move(signature_)});
    // A moved-from string has an unspecified value, so it is cleared before the next delta is
    // appended.
    thinking_.clear();
    signature_.clear();
  }

  void FlushText() {
    if (text_.empty()) return;
    message::TextBlock block;
    block.text = std::move(text_);
    response_.content.push_back(std::move(block));
    text_.clear();
  }

  ChatResponse response_;
  std::string text_;
  std::string thinking_;
  std::string signature_;
  std::string tool_input_;
  std::optional<std::size_t> current_tool_;
};

base::Error ContextError(const base::Context& ctx) { return ctx.Err().value_or(base::kCanceled); }

}  // namespace

base::Result<ChatResponse> AggregateStream(const base::Context& ctx, const EventStream& stream) {
  Aggregator agg;
  std::vector<StreamEvent> batch;
  while (true) {
    if (ctx.Done()) return base::Fail(ContextError(ctx));
    if (!stream->ReceiveAll(ctx, batch)) {
      // The receive can also end because the context did; without this check a cut-off stream
      // would pass for a complete response.
      if (ctx.Done()) return base::Fail(ContextError(ctx));
      return agg.Finish();
    }
    for (StreamEvent& event : batch) {
      if (ctx.Done()) return base::Fail(ContextError(ctx));
      if (std::optional<base::Error> err = agg.Apply(std::move(event))) {
        return base::Fail(std::move(*err));
      }
    }
  }
}

base::Result<ChatResponse> ChatAggregated(const base::Context& ctx, LLM& client,
                                          const ChatParams& params) {
  auto* streaming = dynamic_cast<StreamingLLM*>(&client);
  if (streaming == nullptr) return client.Chat(ctx, params);
  // The child context lets an early return, for example after an error event, stop the stream
  // without cancelling the caller's context. It is cancelled only after the fold, which checks it
  // between events.
  auto [call_ctx, cancel] = base::WithCancel(ctx);
  base::Result<EventStream> stream = streaming->ChatStream(call_ctx, params);
  if (!stream) {
    cancel();
    return base::Fail(std::move(stream.error()));
  }
  base::Result<ChatResponse> response = AggregateStream(call_ctx, *stream);
  cancel();
  return response;
}

// Returns the first success, or the error of the last model tried. If the first model fails with
// 429 and the second has no client, the caller sees the missing client error.
base::Result<ChatResponse> ChatAggregatedWithFallback(const base::Context& ctx, Router& router,
                                                      const std::vector<std::string>& models,
                                                      const ChatParams& params) {
  if (models.empty()) return base::Fail(kErrNoModelsConfigured);
  std::optional<base::Error> last_err;
  for (const std::string& model : models) {
    if (ctx.Done()) return base::Fail(ContextError(ctx));
    std::shared_ptr<LLM> client = router.For(model);
    if (!client) {
      last_err = base::Errorf("no LLM client for model {}", model);
      continue;
    }
    ChatParams attempt = params;
    attempt.model = model;
    base::Result<ChatResponse> response = ChatAggregated(ctx, *client, attempt);
    if (response) return response;
    const base::Error& err = response.error();
    if (ctx.Done() || base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded) ||
        !ShouldFallbackLLMError(err)) {
      return response;
    }
    last_err = err;
  }
  // Always set here: the list is not empty, and each pass that neither returns nor succeeds stores
  // an error.
  return base::Fail(std::move(*last_err));
}

// Known sentinels decide first, then the HTTP status, then the class derived from the message. 429
// must be tested before the general 4xx rule, which would refuse it: 429 and 503 move on to the
// next model, 404 does not. A status below 400 falls through to the message.
bool ShouldFallbackLLMError(const base::Error& err) {
  if (base::Is(err, base::kCanceled) || base::Is(err, base::kDeadlineExceeded) ||
      base::Is(err, kErrContextLengthExceeded)) {
    return false;
  }
  if (const APIError* api = base::As<APIError>(err)) {
    int status = api->status_code;
    if (status == 429) return true;
    if (status == 401 || status == 402 || status == 403) return false;
    if (status >= 500) return true;
    if (status >= 400) return false;
  }
  std::string cls = otelutil::ClassifyLLMError(err.What());
  return cls != "cancelled" && cls != "auth_error" && cls != "invalid_request" &&
         cls != "context_length_exceeded";
}

}  // namespace zedod::provider
