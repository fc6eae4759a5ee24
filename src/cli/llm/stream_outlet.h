// StreamOutlet: the sending end of one streaming model call as its stream
// task uses it: events go to the reader, the call's end by cancellation or
// failure to its metric recorder.
//
// Made by the chat-completions and OpenAI Responses stream tasks, one per
// call, and used on that call's stream thread only.
#pragma once

#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cli/llm/call_metrics.h"
#include "provider/provider.h"

namespace zedod::cli::llm {

class StreamOutlet {
 public:
  // Every argument outlives the outlet.
  StreamOutlet(const base::Context& ctx, const provider::EventStream& out,
               LLMMetricRecorder& recorder)
      : ctx_(ctx), out_(out), recorder_(recorder) {}

  // Hands `event` to the reader; false when the call's context ended first,
  // which is then recorded as the call's failure.
  bool Emit(provider::StreamEvent event) {
    if (out_->Send(ctx_, std::move(event))) return true;
    Cancelled();
    return false;
  }

  // Records the end of the call's context as its failure, once.
  void Cancelled() {
    if (!cancelled_) recorder_.Failure(ctx_.Err().value_or(base::kCanceled));
    cancelled_ = true;
  }

  // Records `err` as the call's failure and hands it to the reader.
  void Fail(base::Error err) {
    recorder_.Failure(err);
    Emit(provider::ErrorEvent{std::move(err)});
  }

 private:
  const base::Context& ctx_;
  const provider::EventStream& out_;
  LLMMetricRecorder& recorder_;
  bool cancelled_ = false;
};

}  // namespace zedod::cli::llm
