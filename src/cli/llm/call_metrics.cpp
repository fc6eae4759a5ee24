/*
 * Turns one model call into metrics: the time to the first token, then a single outcome with its
 * latency, and on success the token counts and ratios. Success and Failure share one flag, so
 * whichever comes first is recorded and later outcomes are dropped. The tag helpers at the end
 * fold models and errors into small groups and supply a value where a name is missing.
 */
#include "cli/llm/call_metrics.h"

#include <utility>

#include "base/context.h"
#include "provider/error.h"
#include "provider/model_config.h"

namespace zedod::cli::llm {
namespace {

std::string OrUnknown(std::string_view v) { return v.empty() ? "unknown" : std::string(v); }

}  // namespace

// The clock starts here, so any time between construction and the request counts towards both the
// first-token time and the latency.
LLMMetricRecorder::LLMMetricRecorder(std::shared_ptr<provider::MetricSink> sink,
                                     std::string provider, const provider::ChatParams& params,
                                     const base::Clock& clock)
    : sink_(provider::SinkOrNop(std::move(sink))),
      provider_(std::move(provider)),
      model_(params.model),
      lane_(params.call_lane),
      call_site_(params.call_site),
      execution_phase_(params.execution_phase),
      max_tokens_(params.max_tokens),
      clock_(clock),
      start_(clock.SteadyNow()) {}

provider::MetricTags LLMMetricRecorder::BaseTags() const {
  return {
      {"model", MetricModelTag(model_)},
      {"provider", MetricProvider(provider_, model_)},
      {"lane", OrUnknown(lane_)},
      {"call_site", OrUnknown(call_site_)},
      {"execution_phase", OrUnknown(execution_phase_)},
  };
}

double LLMMetricRecorder::ElapsedMs() const {
  // The cast drops fractions: 1.9 ms is reported as 1.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SteadyNow() - start_);
  return static_cast<double>(ms.count());
}

void LLMMetricRecorder::FirstToken() {
  // exchange returns the old value, so only the first call gets past this line, even if two
  // threads arrive together.
  if (first_token_done_.exchange(true)) return;
  sink_->Histogram("zedod.llm.api.ttft_ms", ElapsedMs(), BaseTags());
}

void LLMMetricRecorder::Success(std::string_view stop_reason, int64_t input_tokens,
                                int64_t output_tokens, int64_t cache_read_tokens,
                                int64_t cache_creation_tokens) {
  if (outcome_done_.exchange(true)) return;
  const provider::MetricTags base = BaseTags();
  provider::MetricTags call = base;
  call["status"] = "success";
  call["stop_reason"] = OrUnknown(stop_reason);
  sink_->Counter("zedod.llm.api.calls", 1, call);
  sink_->Histogram("zedod.llm.api.latency_ms", ElapsedMs(), call);

  const std::pair<const char*, int64_t> tokens[] = {
      {"input", input_tokens},
      {"output", output_tokens},
      {"cache_read", cache_read_tokens},
      {"cache_creation", cache_creation_tokens},
  };
  for (const auto& [type, count] : tokens) {
    // A count of zero sends no sample, which keeps unused token types out of the per-call
    // distribution.
    if (count <= 0) continue;
    provider::MetricTags tags = base;
    tags["token_type"] = type;
    sink_->Counter("zedod.llm.api.tokens", static_cast<double>(count), tags);
    sink_->Histogram("zedod.llm.api.tokens.per_call", static_cast<double>(count), tags);
  }

  // The prompt size is the sum of three separate counts. With 100 input, 800 read and 100 created
  // the total is 1000, giving a hit ratio of 0.8 and a write ratio of 0.1; a total of 0 would
  // divide by zero.
  const int64_t total = input_tokens + cache_read_tokens + cache_creation_tokens;
  if (total > 0) {
    sink_->Histogram("zedod.llm.api.cache.hit_ratio",
                     static_cast<double>(cache_read_tokens) / static_cast<double>(total), base);
    sink_->Histogram("zedod.llm.api.cache.write_ratio",
                     static_cast<double>(cache_creation_tokens) / static_cast<double>(total), base);
  }
  // Without a positive limit there is no budget to compare with. An output of 1024 against a limit
  // of 4096 gives 0.25.
  if (max_tokens_ > 0) {
    sink_->Gauge("zedod.llm.api.tokens.output.budget", max_tokens_, base);
    provider::MetricTags tags = base;
    tags["stop_reason"] = OrUnknown(stop_reason);
    sink_->Histogram("zedod.llm.api.tokens.output.utilization_ratio",
                     static_cast<double>(output_tokens) / static_cast<double>(max_tokens_), tags);
  }
}

void LLMMetricRecorder::Failure(const base::Error& err) {
  if (outcome_done_.exchange(true)) return;
  std::string type = MetricErrorType(err);
  provider::MetricTags call = BaseTags();
  // A cancelled call gets its own status and so stays out of the errors; an exceeded deadline
  // still counts as one.
  call["status"] = type == "cancelled" ? "cancelled" : "error";
  call["error_type"] = type;
  sink_->Counter("zedod.llm.api.calls", 1, call);
  sink_->Histogram("zedod.llm.api.latency_ms", ElapsedMs(), call);
}

std::string MetricModelTag(std::string_view model) {
  if (model.empty()) return "unknown";
  // Models without a configuration share one tag value, so arbitrary model names cannot multiply
  // the metric series.
  return provider::GetModelConfig(model) != nullptr ? std::string(model) : "custom";
}

std::string MetricProvider(std::string_view provider, std::string_view model) {
  if (!provider.empty()) return std::string(provider);
  if (model.empty()) return "unknown";
  std::size_t slash = model.find('/');
  // "acme/m1" gives "acme"; "m1" and "/m1" have no prefix to use and fall through to the default.
  if (slash != std::string_view::npos && slash > 0) return std::string(model.substr(0, slash));
  return "anthropic";
}

std::string MetricErrorType(const base::Error& err) {
  // Cancellation and deadline are tested first, so an error that also carries an API error is
  // still named after them.
  if (base::Is(err, base::kCanceled)) return "cancelled";
  if (base::Is(err, base::kDeadlineExceeded)) return "deadline_exceeded";
  if (const auto* api = base::As<provider::APIError>(err)) {
    int status = api->status_code;
    // 429 must come before the general 4xx result. A status below 400 keeps its number, so 302
    // becomes "api_302".
    if (status == 429) return "rate_limit";
    if (status >= 500) return "api_5xx";
    if (status < 400) return "api_" + std::to_string(status);
    return "api_4xx";
  }
  return "other";
}

}  // namespace zedod::cli::llm
