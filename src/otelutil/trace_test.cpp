/*
 * Checks the error classes with a table of failure texts, and the span helpers against a recording
 * provider. The fixture installs that provider globally for the length of one test, so spans
 * started through the helpers land in recorder_. Finished spans are listed in the order they were
 * ended, not started, and the index-based checks rely on the order of the End calls.
 */
#include "otelutil/trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/trace/recorder.h"

namespace zedod::otelutil {
namespace {

TEST(ClassifyLLMErrorTest, Classes) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Rows with several needles pin the order of the checks: "status 429 after cancel" is cancelled,
  // and "status 400: prompt is too long" is a context-length error. The ports 42901, 40149 and
  // 5290 contain 429, 401 and 529, so those rows would change class if URLs were read.
  const Case cases[] = {
      {"operation was canceled", "cancelled"},
      {"request Cancelled by user", "cancelled"},
      {"status 429 after cancel", "cancelled"},
      {"Request Timeout", "timeout"},
      {"context deadline exceeded", "timeout"},
      {"status 401", "auth_error"},
      {"403 Forbidden", "auth_error"},
      {"Authentication failed", "auth_error"},
      {"UNAUTHORIZED", "auth_error"},
      {"Rate limit reached", "rate_limited"},
      {"error type rate_limit_error", "rate_limited"},
      {"status 429", "rate_limited"},
      {"529 Overloaded", "overloaded"},
      {"status 400: prompt is too long: 210000 tokens", "context_length_exceeded"},
      {"exceeds the context window", "context_length_exceeded"},
      {"This model's maximum context length is 8192", "context_length_exceeded"},
      {"Input is too long for requested model", "context_length_exceeded"},
      {"input length should be in the range of input length", "context_length_exceeded"},
      {"Input length exceeds the limit", "context_length_exceeded"},
      {"status 400", "invalid_request"},
      {"Invalid JSON in body", "invalid_request"},
      {"connection reset by peer", "llm_error"},
      // The request's URL, port and path included, is not the failure.
      {"400: POST \"http://127.0.0.1:42901/v1/messages\": 400 Bad Request invalid_request_error",
       "invalid_request"},
      {"400: POST \"http://127.0.0.1:40149/v1/messages\": 400 Bad Request", "invalid_request"},
      {"POST \"https://h:5290/timeout/cancel/v1/messages\": connection reset", "llm_error"},
      {"Post https://api.example/v1/messages?x=429 EOF", "llm_error"},
      {"http://", "llm_error"},
      {"see http://h:1/ then 429", "rate_limited"},
      {"", "llm_error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyLLMError(c.text), c.want) << c.text;
  }
}

namespace trace = platform::trace;

// The tracer provider is process-wide state. GoogleTest builds a new fixture object per test, so
// each test starts with an empty recorder.
class SpanHelpersTest : public ::testing::Test {
 protected:
  // Setting a provider hands back the one it replaces, which is kept for TearDown.
  void SetUp() override { previous_ = trace::SetTracerProvider(recorder_); }
  // This runs even when a fatal assertion leaves the test early, so the recorder does not leak
  // into later tests.
  void TearDown() override { trace::SetTracerProvider(previous_); }

  std::shared_ptr<trace::RecordingProvider> recorder_ =
      std::make_shared<trace::RecordingProvider>();
  std::shared_ptr<trace::TracerProvider> previous_;
};

TEST_F(SpanHelpersTest, TraceAttrsGoFirstAndStayUnchanged) {
  base::Context bg = base::Context::Background();
  EXPECT_TRUE(TraceAttrsFromContext(bg).empty());
  base::Context ctx = WithTraceAttrs(bg, {trace::String("gen_ai.agent.name", "Zedod"),
                                          trace::String("gen_ai.conversation.id", "abc")});
  // A second list replaces the first.
  base::Context replaced = WithTraceAttrs(ctx, {trace::String("gen_ai.agent.id", "x")});
  EXPECT_EQ(TraceAttrsFromContext(replaced), (Attributes{trace::String("gen_ai.agent.id", "x")}));

  auto [span_ctx, span] = StartSpan(ctx, "zedod_agent_sdk", "invoke_agent Zedod",
                                    {trace::String("gen_ai.operation.name", "invoke_agent")});
  // Started from span_ctx, this span becomes a child of the first and also inherits the trace
  // attributes, which span_ctx still carries from ctx.
  auto [client_ctx, client] = StartClientSpan(span_ctx, "zedod_agent_sdk", "chat m",
                                              {trace::Int("gen_ai.request.max_tokens", 512)});
  // The child ends first and is therefore spans[0] below.
  client->End();
  span->End();
  // Starting two spans with attributes of their own has not lengthened the carried list.
  EXPECT_EQ(TraceAttrsFromContext(ctx).size(), 2u);

  std::vector<trace::SpanData> spans = recorder_->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].name, "chat m");
  EXPECT_EQ(spans[0].kind, trace::SpanKind::kClient);
  EXPECT_EQ(spans[0].attributes, (Attributes{trace::String("gen_ai.agent.name", "Zedod"),
                                             trace::String("gen_ai.conversation.id", "abc"),
                                             trace::Int("gen_ai.request.max_tokens", 512)}));
  EXPECT_EQ(spans[0].parent.span_id, spans[1].span_context.span_id);
  EXPECT_EQ(spans[1].name, "invoke_agent Zedod");
  EXPECT_EQ(spans[1].instrumentation_name, "zedod_agent_sdk");
  EXPECT_EQ(spans[1].kind, trace::SpanKind::kInternal);
  EXPECT_EQ(spans[1].attributes.back(), trace::String("gen_ai.operation.name", "invoke_agent"));
}

TEST_F(SpanHelpersTest, WithoutTraceAttrsTheSpanHasExactlyTheGivenOnes) {
  auto [ctx, span] = StartSpan(base::Context::Background(), "t", "s", {trace::Bool("b", true)});
  span->End();
  // at() throws if nothing was recorded, where an index would be undefined behaviour.
  EXPECT_EQ(recorder_->Ended().at(0).attributes, (Attributes{trace::Bool("b", true)}));
}

TEST_F(SpanHelpersTest, DetachedContextOutlivesItsParentInTheSameTrace) {
  // Stands for an ordinary context value, which must not cross into the detached context.
  static constexpr base::ContextKey<int> kOther;
  // The deadline is an hour away, so within the test the context ends through cancel() alone.
  auto [parent, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  base::Context valued = WithTraceAttrs(base::WithValue(parent, kOther, 1),
                                        {trace::String("gen_ai.conversation.id", "s1")});
  auto [turn_ctx, turn] = StartSpan(valued, "zedod_agent_sdk", "invoke_agent");

  base::Context detached = DetachedContext(turn_ctx);
  // Cancelling after the detachment shows that the new context has no link to its parent's
  // lifetime.
  cancel();
  EXPECT_TRUE(turn_ctx.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(detached.Value(kOther), nullptr);
  EXPECT_EQ(TraceAttrsFromContext(detached), TraceAttrsFromContext(valued));
  // Just the identity of the turn span is carried over, so the span found in the detached context
  // records nothing.
  EXPECT_FALSE(trace::SpanFromContext(detached)->IsRecording());
  EXPECT_TRUE(trace::SpanContextFromContext(detached).remote);

  auto [later_ctx, later] = StartSpan(detached, "zedod_agent_sdk", "memory_extraction");
  // The later span ends before the turn, which makes it spans[0] and the turn spans[1].
  later->End();
  turn->End();
  std::vector<trace::SpanData> spans = recorder_->Ended();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].span_context.trace_id, spans[1].span_context.trace_id);
  // The remote span context acts as parent: the later span joins the trace directly under the
  // turn.
  EXPECT_EQ(spans[0].parent.span_id, spans[1].span_context.span_id);
  EXPECT_EQ(spans[0].attributes, (Attributes{trace::String("gen_ai.conversation.id", "s1")}));

  // Nothing to carry: a bare root.
  base::Context bare = DetachedContext(base::Context::Background());
  EXPECT_FALSE(trace::SpanContextFromContext(bare).IsValid());
  EXPECT_TRUE(TraceAttrsFromContext(bare).empty());
}

}  // namespace
}  // namespace zedod::otelutil
