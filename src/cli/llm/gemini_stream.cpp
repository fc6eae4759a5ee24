// The stream task of the Gemini client: one response chunk per server-sent
// event, its candidates' parts turned into provider stream events in order.
// Runs on the call's stream thread only.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <utility>

#include "base/crypto.h"
#include "cli/llm/gemini.h"
#include "cli/llm/gemini_request.h"
#include "cli/llm/stream_payloads.h"
#include "message/utils.h"

namespace zedod::cli::llm {
namespace {

// A tag that makes this stream's tool-call ids unlike those of every other
// stream of the session.
std::string StreamTag() {
  // Six random bytes give twelve hex digits. When no random bytes can be had, the clock, the
  // process id and a counter stand in; the counter separates two streams of one process that read
  // the same clock value.
  if (auto hex = base::RandomHex(6)) return *hex;
  static std::atomic<uint64_t> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch().count();
  return fmt::format("{:x}{:x}{:x}", static_cast<uint64_t>(now), static_cast<unsigned>(::getpid()),
                     counter.fetch_add(1));
}

class GeminiStream {
 public:
  // Context and event stream are held by reference and must outlive this object. Whether to
  // capture is decided once here, so parts are collected for the whole response or not at all.
  GeminiStream(const base::Context& ctx, const provider::EventStream& out)
      : ctx_(ctx), out_(out), tag_(StreamTag()), capture_(middleware::CaptureActive(ctx)) {}

  // Every way out of the loop but one ends without a completion event: cancellation and a refused
  // send end silently, while read, decode and block failures end with one error event. Only a
  // regular end of the stream goes through Ended.
  void Run(std::unique_ptr<platform::http::Body> body, std::chrono::nanoseconds idle_limit) {
    platform::http::SseStream sse(std::move(body), idle_limit);
    platform::http::SseEvent ev;
    for (;;) {
      auto got = sse.Next(ev);
      if (!got) {
        // A read that fails after cancellation is a consequence of the cancellation, so it is not
        // reported as an error.
        if (ctx_.Done()) return;
        Emit(provider::ErrorEvent{got.error()});
        return;
      }
      if (!*got) return Ended();
      if (ev.data.empty()) continue;
      auto chunk = DecodeGeminiChunk(ev.data);
      if (!chunk) {
        Emit(provider::ErrorEvent{base::Wrap(chunk.error(), "decode gemini sse")});
        return;
      }
      // Tested before Handle, so candidates arriving in the same chunk as a block reason are
      // dropped and the error is all the reader gets from it.
      if (!chunk->block_reason.empty()) {
        Emit(provider::ErrorEvent{base::Errorf("gemini blocked: {}", chunk->block_reason)});
        return;
      }
      if (!Handle(*chunk)) return;
    }
  }

 private:
  // Kept per candidate because chunks may interleave candidates: each has its own open thinking
  // block and its own numbering of function calls.
  struct CandState {
    bool in_thought = false;
    int next_fn_index = 0;
    GeminiCandidate accumulated;
  };

  // False means the event was not taken; Handle passes that up and Run stops reading.
  bool Emit(provider::StreamEvent event) { return out_->Send(ctx_, std::move(event)); }

  bool Handle(GeminiChunk& chunk) {
    // Usage is replaced, not added up, so the last chunk that reports any decides the final
    // counts.
    if (chunk.usage) usage_ = chunk.usage;
    for (GeminiCandidate& cand : chunk.candidates) {
      CandState& state = candidates_[cand.index];
      state.accumulated.index = cand.index;
      for (GeminiPart& part : cand.parts) {
        if (part.function_call) {
          // An open thinking block has to be closed before a call starts, or the reader could not
          // tell where the reasoning ends.
          if (state.in_thought) {
            state.in_thought = false;
            if (!Emit(provider::ThinkingBlockBoundaryEvent{})) return false;
          }
          // The first call of candidate 0 becomes "gemini_0_0_" plus the tag, its second
          // "gemini_0_1_" plus the same tag.
          std::string id = message::NormalizeToolUseID(
              fmt::format("gemini_{}_{}_{}", cand.index, state.next_fn_index, tag_));
          ++state.next_fn_index;
          if (!Emit(provider::ToolUseStartEvent{.id = std::move(id),
                                                .name = part.function_call->name,
                                                .signature = part.thought_signature})) {
            return false;
          }
          // A call without arguments still sends one input event holding "{}", so the reader has a
          // JSON object for every call.
          const std::string& args = part.function_call->args;
          if (!Emit(provider::ToolInputDeltaEvent{args.empty() ? "{}" : args})) return false;
          saw_function_call_ = true;
        } else if (part.thought && !part.text.empty()) {
          state.in_thought = true;
          if (!Emit(provider::ThinkingDeltaEvent{part.text})) return false;
          if (!part.thought_signature.empty() &&
              !Emit(provider::SignatureDeltaEvent{part.thought_signature})) {
            return false;
          }
        } else if (!part.text.empty()) {
          if (state.in_thought) {
            state.in_thought = false;
            if (!Emit(provider::ThinkingBlockBoundaryEvent{})) return false;
          }
          if (!Emit(provider::TextDeltaEvent{part.text})) return false;
        } else {
          // Skips the capture below as well, so a part that produced no event is also missing from
          // the trace.
          continue;  // inline data, empty text, a lone signature
        }
        // Kept only for the trace of the whole response.
        if (capture_) state.accumulated.parts.push_back(std::move(part));
      }
      if (!cand.finish_reason.empty()) {
        state.accumulated.finish_reason = cand.finish_reason;
        last_finish_reason_ = cand.finish_reason;
      }
    }
    return true;
  }

  void Ended() {
    // A function call outranks the finish reason: a response with a call that also reports
    // MAX_TOKENS stops as tool use. Reasons other than MAX_TOKENS, and none at all, count as a
    // normal end of turn.
    std::string_view stop = saw_function_call_                    ? provider::kStopToolUse
                            : last_finish_reason_ == "MAX_TOKENS" ? provider::kStopMaxTokens
                                                                  : provider::kStopEndTurn;
    if (!candidates_.empty() && capture_) CaptureResponse();
    message::TokenUsage usage;
    if (usage_) {
      // The prompt count includes the cached tokens, which are reported separately: 100 prompt
      // tokens with 30 cached give 70 input tokens. The clamp turns 1 with 30 cached into 0 rather
      // than -29.
      usage.input_tokens = std::max<int64_t>(0, usage_->prompt - usage_->cached);
      usage.output_tokens = usage_->candidates + usage_->thoughts;
      usage.cache_read_input_tokens = usage_->cached;
    }
    Emit(provider::MessageCompleteEvent{.stop_reason = std::string(stop), .usage = usage});
  }

  // Rebuilds one response object out of the collected chunks, shaped like a single Gemini answer,
  // so that the trace shows it whole. Candidates come out in index order because the map is
  // sorted.
  void CaptureResponse() {
    base::json::Writer w;
    w.BeginObject();
    w.Key("candidates").BeginArray();
    for (const auto& [index, state] : candidates_) {
      w.BeginObject();
      w.Key("content").BeginObject().Key("parts").BeginArray();
      for (const GeminiPart& p : state.accumulated.parts) WriteJSON(w, p);
      w.EndArray().EndObject();
      w.StringIfNotEmpty("finishReason", state.accumulated.finish_reason);
      w.Key("index").Int(index);
      w.EndObject();
    }
    w.EndArray();
    if (usage_) {
      w.Key("usageMetadata").BeginObject();
      w.Key("promptTokenCount").Int(usage_->prompt);
      w.Key("candidatesTokenCount").Int(usage_->candidates);
      w.Key("thoughtsTokenCount").Int(usage_->thoughts);
      w.Key("cachedContentTokenCount").Int(usage_->cached);
      w.Key("totalTokenCount").Int(usage_->total);
      w.EndObject();
    }
    w.EndObject();
    auto text = std::move(w).Finish();
    if (!text) return;
    static const middleware::ResponsePreviewer previewer =
        middleware::PreviewObjectField("candidates", PreviewGeminiCandidates);
    middleware::CaptureResponse(ctx_, *text, previewer);
  }

  const base::Context& ctx_;
  const provider::EventStream& out_;
  const std::string tag_;
  const bool capture_;                       // the response will be recorded on the trace span
  std::map<int64_t, CandState> candidates_;  // by candidate index
  std::optional<GeminiUsage> usage_;
  // The last non-empty reason of any candidate, so a later one replaces an earlier MAX_TOKENS.
  std::string last_finish_reason_;
  bool saw_function_call_ = false;
};

}  // namespace

// The inner block ends the stream object before Close, so nothing can be sent after the reader
// sees the end. Close follows every way out of Run, which is what releases a reader still waiting
// for events.
void RunGeminiStream(const base::Context& ctx, std::unique_ptr<platform::http::Body> body,
                     const provider::EventStream& out, std::chrono::nanoseconds idle_limit) {
  {
    GeminiStream stream(ctx, out);
    stream.Run(std::move(body), idle_limit);
  }
  out->Close();
}

}  // namespace zedod::cli::llm
