/*
 * Exercises the tracing API through the global provider: how a span's identity travels in a
 * context, what a finished span holds, and how spans behave when several threads create them.
 * Fixture tests install a recorder first, then fetch a tracer from the global provider, and read
 * the finished spans back from that recorder in the order they ended. Tests outside the fixture
 * install nothing and expect spans that do not record.
 */
#include "platform/trace/trace.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "platform/trace/recorder.h"

namespace zedod::platform::trace {
namespace {

// Installs a recorder for one test and puts the previous provider back.
class TraceTest : public ::testing::Test {
 protected:
  // SetTracerProvider hands back the provider it replaces. Without restoring it, the recorder
  // would stay installed and the tests that expect non-recording spans could fail, depending on
  // test order.
  void SetUp() override { previous_ = SetTracerProvider(recorder_); }
  void TearDown() override { SetTracerProvider(previous_); }

  std::shared_ptr<RecordingProvider> recorder_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<TracerProvider> previous_;
};

TEST(NoopTracerTest, RecordsNothingButKeepsTheParentIdentity) {
  auto tracer = GetTracerProvider()->GetTracer("t");
  auto [root_ctx, root] = tracer->Start(base::Context::Background(), "root");
  EXPECT_FALSE(root->IsRecording());
  EXPECT_FALSE(root->span_context().IsValid());

  SpanContext remote{NewTraceId(), NewSpanId(), true, false};
  base::Context joined = ContextWithRemoteSpanContext(base::Context::Background(), remote);
  auto [ctx, span] = tracer->Start(joined, "child");
  EXPECT_FALSE(span->IsRecording());
  // A span that records nothing still takes the caller's trace id, so the trace is not broken
  // where tracing is off.
  EXPECT_EQ(span->span_context().trace_id, remote.trace_id);
  EXPECT_TRUE(SpanContextFromContext(ctx).remote);
  span->SetAttributes({String("k", "v")});
  span->End();
}

TEST(SpanContextTest, CarriedInContext) {
  base::Context bg = base::Context::Background();
  EXPECT_FALSE(SpanFromContext(bg)->IsRecording());
  EXPECT_FALSE(SpanContextFromContext(bg).IsValid());

  SpanContext sc{NewTraceId(), NewSpanId(), true, false};
  EXPECT_EQ(sc.trace_id.Hex().size(), 32u);
  EXPECT_EQ(sc.span_id.Hex().size(), 16u);
  base::Context ctx = ContextWithRemoteSpanContext(bg, sc);
  SpanContext got = SpanContextFromContext(ctx);
  EXPECT_EQ(got.trace_id, sc.trace_id);
  EXPECT_EQ(got.span_id, sc.span_id);
  EXPECT_TRUE(got.remote);
  // The context holds only an identity, no live span, yet SpanFromContext still gives a span that
  // can be called.
  EXPECT_FALSE(SpanFromContext(ctx)->IsRecording());
  EXPECT_EQ(TraceId{}.Hex(), "00000000000000000000000000000000");
}

TEST_F(TraceTest, ParentAndChildShareTheTrace) {
  auto tracer = GetTracerProvider()->GetTracer("zedod_agent_sdk");
  auto [root_ctx, root] = tracer->Start(base::Context::Background(), "invoke_agent");
  auto [child_ctx, child] =
      tracer->Start(root_ctx, "chat", {.kind = SpanKind::kClient, .attributes = {Int("n", 1)}});
  EXPECT_TRUE(child->IsRecording());
  // The context returned by Start carries the new span itself, which is what makes it the parent
  // of later spans.
  EXPECT_EQ(SpanFromContext(child_ctx), child);
  child->End();
  root->End();
  EXPECT_FALSE(child->IsRecording());

  std::vector<SpanData> spans = recorder_->Ended();
  ASSERT_EQ(spans.size(), 2u);
  // The child ended first, so it is at index 0 and the root at index 1.
  const SpanData& c = spans[0];
  const SpanData& r = spans[1];
  EXPECT_EQ(c.name, "chat");
  EXPECT_EQ(c.instrumentation_name, "zedod_agent_sdk");
  EXPECT_EQ(c.kind, SpanKind::kClient);
  EXPECT_EQ(r.kind, SpanKind::kInternal);
  EXPECT_FALSE(r.parent.IsValid());
  EXPECT_EQ(c.span_context.trace_id, r.span_context.trace_id);
  EXPECT_EQ(c.parent.span_id, r.span_context.span_id);
  EXPECT_NE(c.span_context.span_id, r.span_context.span_id);
  // Equality is allowed because a short span can start and end on the same clock reading.
  EXPECT_LE(c.start_time, c.end_time);

  // Separate roots get separate traces.
  auto [other_ctx, other] = tracer->Start(base::Context::Background(), "other");
  EXPECT_NE(other->span_context().trace_id, r.span_context.trace_id);
}

TEST_F(TraceTest, AttributesStatusAndErrors) {
  auto tracer = GetTracerProvider()->GetTracer("t");
  auto [ctx, span] = tracer->Start(base::Context::Background(), "s",
                                   {.attributes = {String("a", "1"), Bool("b", true)}});
  // Setting "a" again replaces its value in place, so the expected order stays a, b, d.
  span->SetAttributes({String("a", "2"), Double("d", 0.5)});
  span->RecordError(base::Wrap(base::Error("boom"), "call"));
  span->SetStatus(StatusCode::kError, "call: boom");
  span->SetStatus(StatusCode::kUnset);  // never lowers
  span->End();
  span->SetAttributes({String("late", "x")});  // after End: ignored
  span->End();

  std::vector<SpanData> spans = recorder_->Ended();
  // The second End must not hand the span over again, so one record is expected.
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& s = spans[0];
  EXPECT_EQ(s.attributes,
            (std::vector<KeyValue>{String("a", "2"), Bool("b", true), Double("d", 0.5)}));
  EXPECT_EQ(s.status_code, StatusCode::kError);
  EXPECT_EQ(s.status_description, "call: boom");
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].name, "exception");
  EXPECT_EQ(s.events[0].attributes,
            (std::vector<KeyValue>{String("exception.message", "call: boom")}));
  EXPECT_EQ(s.Attribute("late"), nullptr);

  // Ok is final and carries no description.
  auto [ok_ctx, ok] = tracer->Start(base::Context::Background(), "ok");
  ok->SetStatus(StatusCode::kOk, "ignored");
  ok->SetStatus(StatusCode::kError, "too late");
  ok->End();
  // The newest span to end is last, after "s" from the first half of the test.
  const SpanData o = recorder_->Ended().back();
  EXPECT_EQ(o.status_code, StatusCode::kOk);
  EXPECT_EQ(o.status_description, "");
}

TEST_F(TraceTest, SpansFromManyThreads) {
  auto tracer = GetTracerProvider()->GetTracer("t");
  auto [root_ctx, root] = tracer->Start(base::Context::Background(), "root");
  // Holds the four threads until all have arrived, so that their spans are likely to overlap. It
  // is declared outside the block to outlive the threads that use it.
  std::latch go(4);
  {
    // Leaving the block joins the jthreads, so all the work spans have ended before the root does.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop changes it while earlier threads
      // run.
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int i = 0; i < 50; ++i) {
          auto [ctx, span] = tracer->Start(root_ctx, "work");
          // All threads write to the one shared root span, each under its own key, "t0" to "t3".
          root->SetAttributes({Int("t" + std::to_string(t), i)});
          span->End();
        }
      });
    }
  }
  root->End();
  // 4 threads with 50 spans each make 200, and the root makes 201.
  EXPECT_EQ(recorder_->Ended().size(), 201u);
}

}  // namespace
}  // namespace zedod::platform::trace
