// The stream task of the OpenAI Responses client: one server-sent event at a
// time, chosen by the payload's "type" (the event name plays no part), turned
// into provider stream events. Runs on the call's stream thread only.
#include <map>
#include <set>
#include <utility>

#include "cli/llm/middleware/trace_capture.h"
#include "cli/llm/responses.h"
#include "cli/llm/sse_trace.h"
#include "cli/llm/stream_outlet.h"
#include "message/utils.h"

namespace zedod::cli::llm {
namespace {

// Holds the state of one streaming call and serves a single Run. Run pulls events and passes the
// decoded ones to Handle, which emits at once what can be emitted; Completed only stores usage and
// the cut-off reason and adds calls not yet seen. The success outcome and the final event come
// from Ended, once the body has closed, so nothing is emitted after them.
class ResponsesStream {
 public:
  ResponsesStream(const base::Context& ctx, const provider::EventStream& out,
                  LLMMetricRecorder& recorder)
      : ctx_(ctx), recorder_(recorder), outlet_(ctx, out, recorder), trace_(SseTraceFile::Open()) {
    // The trace file is optional: a null pointer means no tracing, and each use checks for it.
    if (trace_) trace_->StreamStart();
  }

  void Run(std::unique_ptr<platform::http::Body> body, std::chrono::nanoseconds idle_limit) {
    platform::http::SseStream sse(std::move(body), idle_limit);
    platform::http::SseEvent ev;
    for (;;) {
      auto got = sse.Next(ev);
      // Next has three results: an error, false for the end of the body, and true for an event in
      // ev.
      if (!got) return ReadFailed(got.error());
      if (!*got) return Ended();
      // Traced before any filtering, so payloads that are skipped below still show up in the file.
      if (trace_) trace_->Received(ev);
      if (ev.data.empty()) continue;
      auto env = DecodeResponsesEvent(ev.data);
      // A payload that does not decode is skipped and does not fail the stream.
      if (!env) continue;
      // Returns without Ended, so no completion event can follow an error or a cancelled emit.
      if (!Handle(*env)) return;
    }
  }

 private:
  // Hands `event` to the reader; false when the call's context ended first.
  bool Emit(provider::StreamEvent event) {
    // Written before the handover, so the trace may show an event that the reader never received.
    if (trace_) trace_->Emitted(event);
    return outlet_.Emit(std::move(event));
  }

  void Cancelled() { outlet_.Cancelled(); }

  void Fail(base::Error err) {
    // Must come before the next line, which moves the error away.
    recorder_.Failure(err);
    Emit(provider::ErrorEvent{std::move(err)});
  }

  void ReadFailed(const base::Error& err) {
    // Cancelling can itself make the read fail, so the context is checked first; otherwise a
    // cancelled call would be counted as an error.
    if (ctx_.Done()) return Cancelled();
    // Passed on without the "read sse" prefix, which keeps the idle timeout's own wording for the
    // reader.
    if (base::Is(err, platform::http::kErrStreamIdleTimeout)) return Fail(err);
    Fail(base::Wrap(err, "read sse"));
  }

  void Ended() {
    // A cleanly closed connection proves nothing: without the completed event the answer may be
    // cut short.
    if (!completed_) {
      return Fail(
          base::Error("stream truncated: connection closed without response.completed event"));
    }
    // A tool call outranks the cut-off, so an answer that called a tool and also hit the output
    // limit ends as tool use.
    std::string_view stop = calls_tool_                                 ? provider::kStopToolUse
                            : incomplete_reason_ == "max_output_tokens" ? provider::kStopMaxTokens
                                                                        : provider::kStopEndTurn;
    recorder_.Success(stop, usage_.input_tokens, usage_.output_tokens, usage_.cached_tokens, 0);
    Emit(
        provider::MessageCompleteEvent{.stop_reason = std::string(stop),
                                       .usage = {.input_tokens = usage_.input_tokens,
                                                 .output_tokens = usage_.output_tokens,
                                                 .cache_read_input_tokens = usage_.cached_tokens}});
  }

  // False when the stream ends here.
  bool Handle(const ResponsesEvent& env) {
    const std::string& type = env.type;
    if (type == "response.output_item.added") {
      const auto& item = env.item;
      if (!item) return true;
      if (item->type == "reasoning") {
        // No separator is pending yet, so the first summary part of an item starts without a blank
        // line.
        reasoning_[env.output_index] = false;
      } else if (item->type == "function_call") {
        // The id is stored as received, not normalized, because Completed looks it up in that
        // form.
        if (!item->call_id.empty()) announced_.insert(item->call_id);
        calls_tool_ = true;
        return Emit(provider::ToolUseStartEvent{.id = message::NormalizeToolUseID(item->call_id),
                                                .name = item->name});
      }
    } else if (type == "response.output_text.delta") {
      if (env.delta.empty()) return true;
      // Called for each non-empty delta; repeated calls in one stream count as one first token.
      recorder_.FirstToken();
      return Emit(provider::TextDeltaEvent{env.delta});
    } else if (type == "response.reasoning_summary_text.delta") {
      if (env.delta.empty()) return true;
      recorder_.FirstToken();
      auto state = reasoning_.find(env.output_index);
      // The blank line waits until more text really arrives, so a summary never ends in one. For
      // "first", done, "second" the reader gets "first", "\n\n", "second".
      if (state != reasoning_.end() && state->second) {
        state->second = false;
        if (!Emit(provider::ThinkingDeltaEvent{"\n\n"})) return false;
      }
      return Emit(provider::ThinkingDeltaEvent{env.delta});
    } else if (type == "response.reasoning_summary_text.done") {
      auto state = reasoning_.find(env.output_index);
      // Only marks items already announced; an unknown index is ignored rather than added.
      if (state != reasoning_.end()) state->second = true;
    } else if (type == "response.function_call_arguments.delta") {
      if (env.delta.empty()) return true;
      recorder_.FirstToken();
      return Emit(provider::ToolInputDeltaEvent{env.delta});
    } else if (type == "response.output_item.done") {
      const auto& item = env.item;
      if (!item || item->type != "reasoning") return true;
      // The signature has to go out before the boundary, which closes the thinking block it
      // belongs to.
      if (!item->encrypted_content.empty() &&
          !Emit(provider::SignatureDeltaEvent{item->encrypted_content})) {
        return false;
      }
      reasoning_.erase(env.output_index);
      return Emit(provider::ThinkingBlockBoundaryEvent{});
    } else if (type == "response.completed") {
      // Reading goes on until the body closes. The flag is set even when the event carries no
      // response record, in which case usage stays at zero.
      completed_ = true;
      return Completed(env.response);
    } else if (type == "error") {
      // The message sits at the top of the payload, or inside "error" as
      // the gateway relays it.
      Fail(WrapContextLengthError(base::Errorf("openai stream error: {}", env.message)));
      return false;
    } else if (type == "response.failed") {
      Fail(WrapContextLengthError(
          base::Errorf("response.failed: {} ({})", env.failed_message, env.failed_code)));
      return false;
    }
    return true;
  }

  bool Completed(const std::optional<ResponsesResponse>& response) {
    if (!response) return true;
    if (response->usage) usage_ = *response->usage;
    incomplete_reason_ = response->incomplete_reason.value_or(std::string());
    for (const ResponsesItem& item : response->output) {
      if (item.type != "function_call") continue;
      calls_tool_ = true;
      // An announced call already reached the reader through its start and argument deltas;
      // sending it again would run it twice.
      if (!item.call_id.empty() && announced_.contains(item.call_id)) continue;
      if (!Emit(provider::ToolUseStartEvent{.id = message::NormalizeToolUseID(item.call_id),
                                            .name = item.name})) {
        return false;
      }
      if (!item.arguments.empty() && !Emit(provider::ToolInputDeltaEvent{item.arguments})) {
        return false;
      }
      // Keeps an id that is repeated within this list from being started a second time.
      announced_.insert(item.call_id);
    }
    // Checked first so that the response is not encoded again when nobody captures it.
    if (middleware::CaptureActive(ctx_)) {
      static const middleware::ResponsePreviewer previewer =
          middleware::PreviewByContentField("output");
      middleware::CaptureResponse(ctx_, EncodeResponsesResponse(*response), previewer);
    }
    return true;
  }

  // Both references must outlive this object; RunResponsesStream guarantees that by ending the
  // object before it returns.
  const base::Context& ctx_;
  LLMMetricRecorder& recorder_;
  StreamOutlet outlet_;
  std::unique_ptr<SseTraceFile> trace_;

  std::map<int64_t, bool> reasoning_;  // output index -> separator pending
  std::set<std::string> announced_;    // call ids already started
  bool calls_tool_ = false;
  bool completed_ = false;
  ResponsesUsage usage_;
  std::string incomplete_reason_;
};

}  // namespace

void RunResponsesStream(const base::Context& ctx, std::unique_ptr<platform::http::Body> body,
                        const provider::EventStream& out,
                        const std::shared_ptr<LLMMetricRecorder>& recorder,
                        std::chrono::nanoseconds idle_limit) {
  {
    // The inner scope destroys the stream, and with it the trace file, before the queue closes. A
    // reader woken by the close can then open a finished trace.
    ResponsesStream stream(ctx, out, *recorder);
    stream.Run(std::move(body), idle_limit);
  }
  // Reached on every ending, including cancellation; without it a reader that drains the queue
  // would wait forever.
  out->Close();
}

}  // namespace zedod::cli::llm
