// One model call returned whole: folding a stream into a response, calling a
// client whichever way it offers, walking a chain of models, and the rule that
// decides whether a failure justifies trying the next model.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"
#include "provider/router.h"

namespace zedod::provider {

// "provider: no models configured for side request".
extern const base::Error kErrNoModelsConfigured;

// Reads `stream` until it closes and assembles the reply. Reasoning is flushed
// into a ThinkingBlock before the text that follows it; visible text gathers
// into one TextBlock placed before the next tool call or at the end; a tool
// call's input is the concatenation of its input deltas ("{}" when none); the
// last MessageCompleteEvent gives the stop reason and usage. An ErrorEvent
// fails the call with its error; an ended context fails it with the context's
// error. In both cases the stream is not drained.
base::Result<ChatResponse> AggregateStream(const base::Context& ctx, const EventStream& stream);

// One call with whatever the client offers: its stream folded by
// AggregateStream when it streams, else Chat. The stream's producer runs under
// a child context that is cancelled on return, so a producer never waits on a
// reader that has stopped.
base::Result<ChatResponse> ChatAggregated(const base::Context& ctx, LLM& client,
                                          const ChatParams& params);

// Tries `models` in order with ChatAggregated, setting params.model to each.
// A model without a client is skipped; a failure moves on only when
// ShouldFallbackLLMError allows it; the context's end, a cancellation or a
// deadline stops the walk. When every model failed, the last failure is
// returned as it is.
base::Result<ChatResponse> ChatAggregatedWithFallback(const base::Context& ctx, Router& router,
                                                      const std::vector<std::string>& models,
                                                      const ChatParams& params);

// Whether a failed call should be retried on the next model: yes after a rate
// limit (429), a server error (5xx) or a failure without a status that does not
// read as a cancellation, an authentication failure, an invalid request or a
// context overflow; no after a cancellation, a deadline, a context overflow or
// any other client error.
bool ShouldFallbackLLMError(const base::Error& err);

}  // namespace zedod::provider
