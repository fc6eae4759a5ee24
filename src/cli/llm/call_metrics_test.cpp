/*
 * Drives the recorder against an in-memory sink and compares what the sink received. The main test
 * renders each record as one line of text, so kind, name, value, tags and order of emission are
 * all pinned together; the others look at single tags or count the "calls" series, which stands
 * for the outcome. A fake clock is passed only where a duration is asserted, and the other
 * recorders run on the default clock. The tag helpers are also called directly as plain functions.
 */
#include "cli/llm/call_metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "provider/error.h"
#include "testkit/recording_metric_sink.h"

namespace zedod::cli::llm {
namespace {

using std::chrono::microseconds;
using testkit::MetricRecord;
using testkit::RecordingMetricSink;

provider::ChatParams Params(std::string model, int max_tokens) {
  provider::ChatParams p;
  p.model = std::move(model);
  p.max_tokens = max_tokens;
  p.call_lane = "main";
  p.call_site = "agent_loop";
  return p;
}

// std::to_string prints six decimals, so a ratio of 2/15 reads "0.133333". Tags follow the order
// of the record's own container, and the expected strings list them by name.
std::string Describe(const MetricRecord& r) {
  std::string s = r.kind + " " + r.name + " " + std::to_string(r.value);
  for (const auto& [k, v] : r.tags) s += " " + k + "=" + v;
  return s;
}

std::vector<std::string> Describe(const std::vector<MetricRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(Describe(r));
  return out;
}

TEST(CallMetricsTest, SuccessReportsEverySeries) {
  auto sink = std::make_shared<RecordingMetricSink>();
  base::FakeClock clock;
  LLMMetricRecorder rec(sink, "anthropic", Params("anthropic/ziruva-apex-4.8", 1000), clock);
  // 1900 microseconds are reported as 1 ms and the later total of 41900 as 41: the recorder drops
  // the fraction of a millisecond and does not round.
  clock.Advance(microseconds(1900));
  rec.FirstToken();
  // A repeated first token must leave no second ttft_ms record; the expected list holds just one.
  rec.FirstToken();
  clock.Advance(microseconds(40000));
  rec.Success("end_turn", 100, 50, 30, 20);

  // The tags each record carries. Params sets no execution phase, which is why that tag reads
  // "unknown".
  const std::string base =
      " call_site=agent_loop execution_phase=unknown lane=main model=anthropic/ziruva-apex-4.8 "
      "provider=anthropic";
  // The input count excludes cached tokens, so the cache ratios divide by 100 + 30 + 20 = 150:
  // 30/150 is 0.2 and 20/150 is 0.133333. Output use is 50 of the budget of 1000, or 0.05.
  const std::vector<std::string> want = {
      "histogram zedod.llm.api.ttft_ms 1.000000" + base,
      "counter zedod.llm.api.calls 1.000000" + base + " status=success stop_reason=end_turn",
      "histogram zedod.llm.api.latency_ms 41.000000" + base +
          " status=success stop_reason=end_turn",
      "counter zedod.llm.api.tokens 100.000000" + base + " token_type=input",
      "histogram zedod.llm.api.tokens.per_call 100.000000" + base + " token_type=input",
      "counter zedod.llm.api.tokens 50.000000" + base + " token_type=output",
      "histogram zedod.llm.api.tokens.per_call 50.000000" + base + " token_type=output",
      "counter zedod.llm.api.tokens 30.000000" + base + " token_type=cache_read",
      "histogram zedod.llm.api.tokens.per_call 30.000000" + base + " token_type=cache_read",
      "counter zedod.llm.api.tokens 20.000000" + base + " token_type=cache_creation",
      "histogram zedod.llm.api.tokens.per_call 20.000000" + base + " token_type=cache_creation",
      "histogram zedod.llm.api.cache.hit_ratio 0.200000" + base,
      "histogram zedod.llm.api.cache.write_ratio 0.133333" + base,
      "gauge zedod.llm.api.tokens.output.budget 1000.000000" + base,
      "histogram zedod.llm.api.tokens.output.utilization_ratio 0.050000" + base +
          " stop_reason=end_turn",
  };
  EXPECT_EQ(Describe(sink->Records()), want);
}

TEST(CallMetricsTest, ZeroCountsAndNoBudgetLeaveOnlyTheCall) {
  auto sink = std::make_shared<RecordingMetricSink>();
  LLMMetricRecorder rec(sink, "", Params("moonshotai/kimi-k2.7-code", 0));
  // Zero counts drop the token and ratio series and a zero budget drops the budget series, which
  // leaves the call and its latency. The empty stop reason is reported as "unknown".
  rec.Success("", 0, 0, 0, 0);
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "zedod.llm.api.calls");
  EXPECT_EQ(records[0].tags.at("stop_reason"), "unknown");
  EXPECT_EQ(records[0].tags.at("provider"), "moonshotai");
  EXPECT_EQ(records[1].name, "zedod.llm.api.latency_ms");
}

TEST(CallMetricsTest, OneOutcomePerCall) {
  auto sink = std::make_shared<RecordingMetricSink>();
  LLMMetricRecorder rec(sink, "openai", Params("openai/gpt-5.5", 0));
  rec.Success("end_turn", 1, 1, 0, 0);
  rec.Success("end_turn", 1, 1, 0, 0);
  rec.Failure(base::Error("late"));
  EXPECT_EQ(sink->Named("zedod.llm.api.calls").size(), 1u);

  // Racing outcomes: whichever comes first wins.
  for (int i = 0; i < 50; ++i) {
    auto racing = std::make_shared<RecordingMetricSink>();
    LLMMetricRecorder r(racing, "openai", Params("openai/gpt-5.5", 0));
    // The loop repeats the race because a single run would seldom interleave the two calls. Both
    // threads are joined before the sink is read.
    std::jthread a([&] { r.Success("end_turn", 1, 1, 0, 0); });
    std::jthread b([&] { r.Failure(base::Error("x")); });
    a.join();
    b.join();
    ASSERT_EQ(racing->Named("zedod.llm.api.calls").size(), 1u);
  }
}

TEST(CallMetricsTest, ModelAndProviderTags) {
  EXPECT_EQ(MetricModelTag(""), "unknown");
  EXPECT_EQ(MetricModelTag("anthropic/ziruva-apex-4.8"), "anthropic/ziruva-apex-4.8");
  EXPECT_EQ(MetricModelTag("acme/unknown-model"), "custom");

  // An explicit provider wins over the prefix "x" of the model id.
  EXPECT_EQ(MetricProvider("openai", "x/y"), "openai");
  EXPECT_EQ(MetricProvider("", ""), "unknown");
  EXPECT_EQ(MetricProvider("", "moonshotai/kimi-k2.7-code"), "moonshotai");
  EXPECT_EQ(MetricProvider("", "ziruva-apex-4-8"), "anthropic");
  // A slash in first place leaves no text for a provider, so this falls back like an id without a
  // slash.
  EXPECT_EQ(MetricProvider("", "/leading"), "anthropic");
}

TEST(CallMetricsTest, FailureClassification) {
  auto [cancelled_ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [late_ctx, stop] = base::WithTimeout(base::Context::Background(), microseconds(1));
  // Waits for the timeout to expire; Err() is dereferenced below and must hold an error by then.
  late_ctx.Wait();
  struct Case {
    base::Error err;
    std::string type;
    std::string status;
  };
  // 429 has its own type although it is also a 4xx, and 302 keeps its number. The wrapped errors
  // show that the cause is found beneath added context. Cancellation is the one case whose status
  // is not "error".
  const Case cases[] = {
      {provider::NewAPIError(404, base::Error("not found")), "api_4xx", "error"},
      {provider::NewAPIError(429, base::Error("slow")), "rate_limit", "error"},
      {provider::NewAPIError(503, base::Error("down")), "api_5xx", "error"},
      {provider::NewAPIError(302, base::Error("moved")), "api_302", "error"},
      {base::Wrap(provider::NewAPIError(400, base::Error("x")), "call"), "api_4xx", "error"},
      {base::Wrap(*cancelled_ctx.Err(), "read sse"), "cancelled", "cancelled"},
      {*late_ctx.Err(), "deadline_exceeded", "error"},
      {base::Error("stream truncated"), "other", "error"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<RecordingMetricSink>();
    LLMMetricRecorder rec(sink, "", Params("", 0));
    rec.Failure(c.err);
    auto calls = sink->Named("zedod.llm.api.calls");
    ASSERT_EQ(calls.size(), 1u) << c.err.What();
    EXPECT_EQ(calls[0].tags.at("error_type"), c.type) << c.err.What();
    EXPECT_EQ(calls[0].tags.at("status"), c.status) << c.err.What();
    EXPECT_EQ(calls[0].tags.count("stop_reason"), 0u);
    // The latency record carries the same tags as the call, error type included.
    EXPECT_EQ(sink->Named("zedod.llm.api.latency_ms").at(0).tags, calls[0].tags);
  }
  stop();
}

TEST(CallMetricsTest, NullSinkIsQuiet) {
  // There is nothing to inspect without a sink; the test passes when none of the calls crashes.
  LLMMetricRecorder rec(nullptr, "openai", Params("openai/gpt-5.5", 10));
  rec.FirstToken();
  rec.Success("end_turn", 1, 2, 3, 4);
}

}  // namespace
}  // namespace zedod::cli::llm
