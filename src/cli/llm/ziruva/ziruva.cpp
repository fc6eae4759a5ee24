/*
 * Sends chat requests through the Anthropic client library and turns its replies, errors and usage
 * into the provider's types. Both kinds of call build their parameters the same way and pass
 * through one middleware, which authenticates, traces and inspects each HTTP attempt. A plain call
 * converts the finished message on the calling thread. A streaming call opens the stream there,
 * then hands it to a task that forwards events to the returned channel while accumulating the
 * message for its stop reason, usage and trace. Each call reports its outcome to a metric
 * recorder.
 */
#include "cli/llm/ziruva/ziruva.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "cli/llm/call_metrics.h"
#include "cli/llm/middleware/trace_capture.h"
#include "cli/llm/ziruva/encode.h"
#include "message/utils.h"
#include "provider/error.h"

namespace zedod::cli::llm::ziruva {
namespace {

namespace anthropic = platform::anthropic;

// Every HTTP attempt of both kinds of call: auth, dynamic headers and body
// buffering; the request's trace; after the answer, the error dump and the
// trace of a JSON answer.
anthropic::Middleware RequestMiddleware(TokenSource token_source,
                                        std::shared_ptr<DynamicHeaders> headers) {
  // The closure shares ownership of the header set with the client, so a header set after
  // construction is seen by later attempts, retries included.
  return [token_source = std::move(token_source), headers = std::move(headers)](
             const base::Context& ctx, platform::http::Request& request,
             const anthropic::SendFunc& send) -> base::Result<platform::http::Response> {
    // Runs before anything is sent: when it fails, the attempt ends here with that error and
    // neither send nor the response handling runs.
    auto body = ApplyAuthAndBuffer(request, token_source, headers.get());
    if (!body) return base::Fail(body.error());
    // A streamed body is made whole only for a trace that records it.
    if (const platform::http::RequestBody& sent = **body; sent && middleware::CaptureActive(ctx)) {
      // Tracing is best effort: a body that cannot be made whole is left out of the trace and the
      // request still goes out.
      if (auto whole = sent.Whole(); whole && *whole) CaptureZiruvaRequest(ctx, **whole);
    }
    base::Result<platform::http::Response> outcome = send(request);
    // The outcome is passed on unchecked, so failed attempts reach this handler as well as
    // answered ones.
    HandleAPIResponse(ctx, request, outcome, **body, CaptureZiruvaResponse);
    return outcome;
  };
}

// Falls back to the cancellation error when the context holds none, as can happen when a send is
// refused although the context has not ended.
base::Error ContextError(const base::Context& ctx) { return ctx.Err().value_or(base::kCanceled); }

}  // namespace

// Members are initialised in the order the class declares them, so headers_ exists before the
// middleware in client_ copies the pointer. The presence of an API key alone picks the mode;
// without one the library is given the placeholder "unused" and the bearer token comes from the
// token source.
Ziruva::Ziruva(Config config)
    : headers_(std::make_shared<DynamicHeaders>()),
      direct_api_(!config.api_key.empty()),
      idle_limit_(config.idle_limit),
      client_(anthropic::ClientOptions{
          .base_url = config.base_url,
          .api_key = config.api_key.empty() ? std::string("unused") : config.api_key,
          .middleware = RequestMiddleware(std::move(config.token_source), headers_),
          .retry = config.retry}) {}

Ziruva::~Ziruva() = default;

void Ziruva::SetHeader(std::string_view key, std::string_view value) { headers_->Set(key, value); }

anthropic::MessageNewParams Ziruva::BuildParams(const provider::ChatParams& params) const {
  return ziruva::BuildBorrowingParams(params, direct_api_);
}

base::Result<provider::ChatResponse> Ziruva::Chat(const base::Context& ctx,
                                                  const provider::ChatParams& params) {
  LLMMetricRecorder recorder(Sink(), "anthropic", params);
  auto message = client_.New(ctx, BuildParams(params));
  if (!message) {
    // The same wrapped error goes to the metrics and to the caller, so both see one classification
    // of the failure.
    base::Error err = WrapAPIError(message.error());
    recorder.Failure(err);
    return base::Fail(std::move(err));
  }
  provider::ChatResponse response = ConvertResponse(*message);
  const message::TokenUsage& u = response.usage;
  recorder.Success(response.stop_reason, u.input_tokens, u.output_tokens, u.cache_read_input_tokens,
                   u.cache_creation_input_tokens);
  return response;
}

base::Result<provider::EventStream> Ziruva::ChatStream(const base::Context& ctx,
                                                       const provider::ChatParams& params) {
  std::shared_ptr<provider::MetricSink> sink = Sink();
  auto recorder = std::make_shared<LLMMetricRecorder>(sink, "anthropic", params);
  // The task gets a context of its own below the caller's: cancelling it ends this stream alone,
  // while the end of ctx still reaches it.
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  std::shared_ptr<anthropic::MessageStream> stream =
      client_.NewStreaming(task_ctx, BuildParams(params));
  provider::EventStream events = provider::NewEventStream();
  // The task can outlive this call, so it shares ownership of the stream, channel, recorder and
  // sink and copies the model name instead of referring to params. It holds a bare this, which
  // stays valid because tasks_ is destroyed, and its threads joined, before the other members.
  tasks_.Start(
      task_ctx, cancel,
      [this, stream, events, recorder, sink, model = params.model](const base::Context& c) {
        RunStream(c, *stream, events, *recorder, model, *sink);
      });
  return events;
}

void Ziruva::RunStream(const base::Context& ctx, anthropic::MessageStream& stream,
                       const provider::EventStream& events, LLMMetricRecorder& recorder,
                       const std::string& model, provider::MetricSink& sink) const {
  anthropic::Message accumulated;
  bool stop_seen = false;
  std::string stop_reason;
  anthropic::Usage usage;
  // Nothing is sent once the call's context has ended.
  auto send = [&](provider::StreamEvent event) {
    return !ctx.Done() && events->Send(ctx, std::move(event));
  };
  // Closes the stream and records the failure before offering the error to the reader, so both
  // happen even if the send is refused.
  auto fail = [&](base::Error err) {
    stream.Close();
    recorder.Failure(err);
    (void)send(provider::ErrorEvent{std::move(err)});
  };

  // Only a capture writes the reply out again. Without one the message keeps
  // no tool input: the agent gathers its own, and it may be tens of megabytes.
  const bool capture = middleware::CaptureActive(ctx);

  // Every event the server sends, pings included, restarts the limit.
  stream.SetIdleLimit(idle_limit_);
  for (;;) {
    bool more = stream.Next();
    // Checked before the result of Next, so a cancelled call is recorded with the context's error
    // and not as a transport failure or a truncated stream. The reader gets no ErrorEvent, only
    // the close of the channel.
    if (ctx.Done()) {
      stream.Close();
      recorder.Failure(ContextError(ctx));
      break;
    }
    if (!more) {
      stream.Close();
      if (const std::optional<base::Error>& err = stream.Err()) {
        // An expired read deadline means the server was silent for idle_limit_. It is counted per
        // model and reported as an idle timeout instead of going through WrapAPIError.
        if (base::Is(*err, platform::http::kErrReadDeadline)) {
          sink.Counter("zedod.llm.stream.stall", 1, {{"model", MetricModelTag(model)}});
          fail(platform::http::StreamIdleTimeoutError(idle_limit_));
        } else {
          fail(WrapAPIError(*err));
        }
      } else if (stop_seen) {
        // Success is recorded only once the stream has ended without error after message_stop, not
        // when message_stop itself arrives.
        recorder.Success(stop_reason, usage.input_tokens, usage.output_tokens,
                         usage.cache_read_input_tokens, usage.cache_creation_input_tokens);
        if (capture) {
          if (auto json = anthropic::EncodeMessage(accumulated)) CaptureZiruvaResponse(ctx, *json);
        }
      } else {
        // A clean end of the connection is not enough: without message_stop the reply may be cut
        // short, so it is reported as a failure.
        fail(base::Error("stream truncated: connection closed without message_stop event"));
      }
      break;
    }

    const anthropic::StreamEvent& event = stream.Current();
    if (auto st = anthropic::Accumulate(accumulated, event); !st) {
      fail(st.error());
      break;
    }
    // Has to follow Accumulate, which takes in the delta. Clearing after each one keeps at most a
    // single delta's input in memory; the reader still gets the text from the event itself.
    if (!capture && event.delta_type == "input_json_delta") {
      accumulated.content[static_cast<std::size_t>(event.index)].input_json.clear();
    }
    std::optional<provider::StreamEvent> out;
    if (event.type == "content_block_delta") {
      const std::string& text = event.delta_text;
      if (event.delta_type == "text_delta") {
        out = provider::TextDeltaEvent{text};
      } else if (event.delta_type == "thinking_delta") {
        out = provider::ThinkingDeltaEvent{text};
      } else if (event.delta_type == "signature_delta") {
        out = provider::SignatureDeltaEvent{text};
      } else if (event.delta_type == "input_json_delta") {
        out = provider::ToolInputDeltaEvent{text};
      }
      // Only deltas with visible progress count as a token: signatures and empty texts are
      // skipped, while text, thinking and tool input qualify.
      if (out && event.delta_type != "signature_delta" && !text.empty()) recorder.FirstToken();
    } else if (event.type == "content_block_start" && event.block_type == "tool_use") {
      out = provider::ToolUseStartEvent{.id = message::NormalizeToolUseID(event.id),
                                        .name = event.name};
    } else if (event.type == "message_stop") {
      // Copies the totals accumulated so far, used both for the completion event and for the
      // metrics. The loop then goes on reading until the stream ends.
      stop_seen = true;
      stop_reason = accumulated.stop_reason;
      usage = accumulated.usage;
      out = provider::MessageCompleteEvent{
          .stop_reason = stop_reason,
          .usage = {.input_tokens = usage.input_tokens,
                    .output_tokens = usage.output_tokens,
                    .cache_read_input_tokens = usage.cache_read_input_tokens,
                    .cache_creation_input_tokens = usage.cache_creation_input_tokens}};
    }
    // Event kinds that set no output, such as pings, pass by here. A refused send means nobody
    // will receive more, so the stream is closed and the call recorded as ended by its context.
    if (out && !send(std::move(*out))) {
      stream.Close();
      recorder.Failure(ContextError(ctx));
      break;
    }
  }
  // Every way out of the loop is a break, so the channel is closed exactly once, after the last
  // event, and a reader waiting on it is released.
  events->Close();
}

std::shared_ptr<Ziruva> NewDefaultZiruva(std::string api_key, std::string gateway_base_url,
                                         TokenSource token_source) {
  Config config;
  if (!api_key.empty()) {
    config.api_key = std::move(api_key);
    // A variable that is set but empty counts as unset, leaving base_url empty, which selects
    // Anthropic's API.
    if (const char* base = std::getenv("ANTHROPIC_BASE_URL"); base != nullptr && *base != 0) {
      config.base_url = base;
    }
  } else {
    config.base_url = std::move(gateway_base_url);
    config.token_source = std::move(token_source);
  }
  return std::make_shared<Ziruva>(std::move(config));
}

// Blocks keep the order of the message, as each is appended when met.
provider::ChatResponse ConvertResponse(const anthropic::Message& m) {
  provider::ChatResponse out;
  for (const anthropic::ContentBlock& b : m.content) {
    std::string type = b.Type();
    if (type == "text") {
      out.content.push_back(message::TextBlock{.text = b.Str("text")});
    } else if (type == "thinking") {
      out.content.push_back(
          message::ThinkingBlock{.thinking = b.Str("thinking"), .signature = b.Str("signature")});
    } else if (type == "tool_use") {
      // A tool call whose input cannot be obtained gets "{}", so the block still carries a valid
      // JSON object.
      out.content.push_back(
          message::ToolUseBlock{.id = message::NormalizeToolUseID(b.Str("id")),
                                .name = b.Str("name"),
                                .input = {b.Input().value_or(std::string("{}"))}});
    } else if (type == "redacted_thinking") {
      out.content.push_back(message::RedactedThinkingBlock{.data = b.Str("data")});
    }
  }
  out.stop_reason = m.stop_reason;
  out.usage = {.input_tokens = m.usage.input_tokens,
               .output_tokens = m.usage.output_tokens,
               .cache_read_input_tokens = m.usage.cache_read_input_tokens,
               .cache_creation_input_tokens = m.usage.cache_creation_input_tokens};
  return out;
}

base::Error WrapAPIError(const base::Error& err) {
  // Looks for a library API error to take the HTTP status from; anything else is treated as a
  // transport error. Both results pass through the context-length check.
  if (const anthropic::APIError* api = base::As<anthropic::APIError>(err)) {
    return WrapContextLengthError(provider::NewAPIError(api->status_code, err));
  }
  return WrapContextLengthError(TransportError(err));
}

}  // namespace zedod::cli::llm::ziruva
