// Call metrics of model calls: one LLMMetricRecorder per call reports the
// call's outcome (once), its latency, the time to the first token and the
// token, cache and output-budget figures to the client's metric sink as the
// "zedod.llm.api.*" series.
//
// The OpenAI Responses, Anthropic and chat-completions clients create one on
// the calling thread; the call's stream task then uses it too. THREAD-SAFETY:
// FirstToken, Success and Failure may be called from any thread; each of
// FirstToken and the outcome (Success or Failure, whichever comes first)
// takes effect at most once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "provider/metrics.h"
#include "provider/provider.h"

namespace zedod::cli::llm {

class LLMMetricRecorder {
 public:
  // Starts timing now. `provider` is "openai", "anthropic", or "" to derive
  // it from the model id; a null sink records nothing.
  LLMMetricRecorder(std::shared_ptr<provider::MetricSink> sink, std::string provider,
                    const provider::ChatParams& params,
                    const base::Clock& clock = base::SystemClock());

  // The first non-empty text, reasoning or tool-argument delta.
  void FirstToken();
  void Success(std::string_view stop_reason, int64_t input_tokens, int64_t output_tokens,
               int64_t cache_read_tokens, int64_t cache_creation_tokens);
  void Failure(const base::Error& err);

 private:
  provider::MetricTags BaseTags() const;
  double ElapsedMs() const;

  std::shared_ptr<provider::MetricSink> sink_;
  std::string provider_;
  std::string model_;
  std::string lane_;
  std::string call_site_;
  std::string execution_phase_;
  int max_tokens_;
  const base::Clock& clock_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> outcome_done_{false};
  std::atomic<bool> first_token_done_{false};
};

// The `model` tag: "unknown" for "", the id when the model table knows it,
// "custom" otherwise.
std::string MetricModelTag(std::string_view model);

// The `provider` tag: `provider` when set; else "unknown" for an empty model
// id, the text before the first "/" when it comes after at least one
// character, and "anthropic" otherwise.
std::string MetricProvider(std::string_view provider, std::string_view model);

// The `error_type` tag: "cancelled", "deadline_exceeded", "rate_limit" (429),
// "api_5xx", "api_<status>" (below 400), "api_4xx" or "other".
std::string MetricErrorType(const base::Error& err);

}  // namespace zedod::cli::llm
