/*
 * Checks the span exporters and processors by what comes out of them. Encoder output is parsed
 * back and compared field by field, the HTTP exporter talks to a fake gateway, and the file
 * exporter writes to a temporary file. The batching tests plug a counting exporter into a real
 * provider, so a span travels from tracer through processor to exporter and the test thread reads
 * the counts.
 */
#include "platform/trace/otlp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "fakegateway/fake_gateway.h"

namespace zedod::platform::trace {
namespace {

using namespace std::chrono_literals;
using base::json::Json;
namespace fg = fakegateway;

// Builds a finished span by hand, with values that are awkward to encode. The ids are random, so
// tests compare them with the span's own fields rather than with constants.
SpanData SampleSpan(std::string scope, std::string name) {
  SpanData s;
  s.name = std::move(name);
  s.instrumentation_name = std::move(scope);
  s.kind = SpanKind::kClient;
  s.span_context.trace_id = NewTraceId();
  s.span_context.span_id = NewSpanId();
  s.parent.trace_id = s.span_context.trace_id;
  s.parent.span_id = NewSpanId();
  // The explicit length 4 keeps the embedded NUL, where a plain C string would end; the last byte,
  // 0xff, is not valid UTF-8.
  s.attributes = {String("s", std::string("a\0b\xff", 4)), Int("i", INT64_MIN), Double("d", 1.5),
                  Bool("b", true)};
  s.status_code = StatusCode::kError;
  s.status_description = "boom";
  s.events = {{"exception", {String("exception.message", "x")}, {}}};
  // Needs a system_clock that counts in nanoseconds; a coarser one would not take this value
  // without a cast.
  s.start_time = std::chrono::system_clock::time_point(1'700'000'000'123'456'789ns);
  s.end_time = s.start_time + 5ms;
  return s;
}

TEST(OtlpJsonTest, EncodesResourceScopesAndSpans) {
  // The input order b, a, b shows both sorting and grouping: the output has scope a with one span,
  // then scope b with two.
  std::vector<SpanData> spans = {SampleSpan("b", "one"), SampleSpan("a", "two"),
                                 SampleSpan("b", "three")};
  auto body = base::json::Parse(EncodeOtlpJSON({String("service.name", "svc")}, spans));
  ASSERT_TRUE(body);
  const Json& rs = (*body)["resourceSpans"][0];
  EXPECT_EQ(rs["resource"]["attributes"][0],
            Json::parse(R"({"key":"service.name","value":{"stringValue":"svc"}})"));
  ASSERT_EQ(rs["scopeSpans"].size(), 2u);
  EXPECT_EQ(rs["scopeSpans"][0]["scope"]["name"], "a");
  EXPECT_EQ(rs["scopeSpans"][1]["spans"].size(), 2u);
  const Json& span = rs["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(span["traceId"], spans[1].span_context.trace_id.Hex());
  EXPECT_EQ(span["parentSpanId"], spans[1].parent.span_id.Hex());
  // OTLP numbers the client kind 3 while SpanKind::kClient is 1, so the encoder has to map the
  // value, not cast it.
  EXPECT_EQ(span["kind"], 3);
  // Times are strings, as protobuf's JSON mapping writes 64-bit integers; a double is exact only
  // up to 2^53. The end lies 5 ms, or 5000000 ns, later.
  EXPECT_EQ(span["startTimeUnixNano"], "1700000000123456789");
  EXPECT_EQ(span["endTimeUnixNano"], "1700000000128456789");
  EXPECT_EQ(span["status"], Json::parse(R"({"message":"boom","code":1})"));
  EXPECT_EQ(span["events"][0]["name"], "exception");
  const Json& attrs = span["attributes"];
  // The NUL survives and the stray 0xff becomes U+FFFD, three bytes in UTF-8, so 4 bytes grow to
  // 6.
  EXPECT_EQ(attrs[0]["value"]["stringValue"], std::string("a\0b\xEF\xBF\xBD", 6));
  EXPECT_EQ(attrs[1]["value"]["intValue"], "-9223372036854775808");
  EXPECT_EQ(attrs[2]["value"]["doubleValue"], 1.5);
  EXPECT_EQ(attrs[3]["value"]["boolValue"], true);
}

TEST(OtlpHttpExporterTest, PostsJsonAndReportsRefusals) {
  fg::FakeGateway collector;
  collector.Enqueue(fg::Response::Json("{}"));
  collector.Enqueue(fg::Response::Error(500, "{}"));
  OtlpHttpExporter exporter(
      {.url = collector.BaseUrl() + "/v1/traces", .resource = {String("service.name", "svc")}});
  std::vector<SpanData> spans = {SampleSpan("s", "n")};
  EXPECT_TRUE(exporter.Export(base::Context::Background(), spans));
  EXPECT_FALSE(exporter.Export(base::Context::Background(), spans));
  auto requests = collector.Requests();
  // The refused export is counted too, and exactly two requests means that the exporter did not
  // retry after the 500.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/traces");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_TRUE(base::json::Valid(requests[0].body));
}

TEST(OtlpHttpExporterTest, StallingCollectorIsCutAtTheTimeout) {
  fg::FakeGateway collector;
  collector.SetHandler([](const fg::RecordedRequest&) {
    fg::Response r;
    r.chunked = true;
    return r.Hang();
  });
  // With no `send` given, the exporter's own client has to enforce the 300 ms; the 5 s bound below
  // only proves that the call came back.
  OtlpHttpExporter exporter({.url = collector.BaseUrl() + "/v1/traces", .timeout = 300ms});
  std::vector<SpanData> spans = {SampleSpan("s", "n")};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(exporter.Export(base::Context::Background(), spans));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// An exporter that waits until released or cancelled, counting what it got.
class GateExporter final : public SpanExporter {
 public:
  // Counts on entry, before any waiting, so that a stalled export already shows in the totals. The
  // wait is a 5 ms poll because cancelling `ctx` does not notify `cv`.
  base::Status Export(const base::Context& ctx, std::span<const SpanData> spans) override {
    calls++;
    received += static_cast<int>(spans.size());
    std::unique_lock lock(mu);
    while (!released && !ctx.Done()) cv.wait_for(lock, 5ms);
    return base::Ok();
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
  }
  std::atomic<int> calls{0}, received{0};
  std::mutex mu;
  std::condition_variable cv;
  // Open by default; a test that wants a stall clears it before the processor's thread exists.
  bool released = true;
};

TEST(BatchSpanProcessorTest, FlushExportsEverythingEndedBefore) {
  auto exporter = std::make_shared<GateExporter>();
  auto provider = std::make_shared<SdkTracerProvider>(std::vector<std::shared_ptr<SpanProcessor>>{
      std::make_shared<BatchSpanProcessor>(exporter, BatchOptions{.max_export_batch_size = 3})});
  auto tracer = provider->GetTracer("t");
  for (int i = 0; i < 7; ++i) tracer->Start(base::Context::Background(), "s").second->End();
  provider->ForceFlush(std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(exporter->received, 7);
  // Batches hold at most 3 spans, so 7 spans need at least 3 exports (3 + 3 + 1); a schedule tick
  // could split them further.
  EXPECT_GE(exporter->calls, 3);
  provider->Shutdown(std::chrono::steady_clock::now() + 30s);
  // Ended after shutdown: dropped, never exported.
  tracer->Start(base::Context::Background(), "late").second->End();
  EXPECT_EQ(exporter->received, 7);
}

TEST(BatchSpanProcessorTest, ShutdownPastItsDeadlineCancelsAStalledExport) {
  auto exporter = std::make_shared<GateExporter>();
  exporter->released = false;
  auto processor = std::make_shared<BatchSpanProcessor>(exporter);
  SdkTracerProvider provider({processor});
  provider.GetTracer("t")->Start(base::Context::Background(), "s").second->End();
  const auto start = std::chrono::steady_clock::now();
  // The flush inside Shutdown starts the export, since one span does not fill a batch and the 5 s
  // delay has not passed. After 200 ms the export is cancelled and the gate notices at its next
  // poll. Without the cancel the call would last until the 30 s export timeout, well past the
  // bound below.
  provider.Shutdown(start + 200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(exporter->received, 1);
}

TEST(BatchSpanProcessorTest, SpansFromManyThreadsWhileFlushing) {
  auto exporter = std::make_shared<GateExporter>();
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter, BatchOptions{.max_queue_size = 100000, .max_export_batch_size = 16});
  SdkTracerProvider provider({processor});
  auto tracer = provider.GetTracer("t");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto [ctx, parent] = tracer->Start(base::Context::Background(), "p");
        tracer->Start(ctx, "c").second->End();
        parent->End();
        // Runs at i = 0, 50, 100 and 150 in each of the four threads, so a flush can overlap with
        // spans ending elsewhere.
        if (i % 50 == 0) provider.ForceFlush(std::chrono::steady_clock::now() + 30s);
      }
    });
  }
  // Destroying a jthread joins it, so the spans have all ended before Shutdown starts and none is
  // dropped as late.
  threads.clear();
  provider.Shutdown(std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(exporter->received, 4 * 200 * 2);
}

TEST(FileSpanExporterTest, WritesIndentedSpans) {
  // mkstemp fills in the X's in place, so the path has to be a writable array.
  char path[] = "/tmp/zedod-span-file-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    auto file = std::make_shared<FileSpanExporter>(fd, std::vector<KeyValue>{String("k", "v")});
    SdkTracerProvider provider({std::make_shared<SimpleSpanProcessor>(file)});
    auto [ctx, span] = provider.GetTracer("scope")->Start(base::Context::Background(), "first");
    span->SetAttributes({String("a", "1")});
    span->End();
    provider.Shutdown(std::chrono::steady_clock::now() + 1s);
    provider.GetTracer("scope")->Start(base::Context::Background(), "after").second->End();
  }
  std::string text(4096, '\0');
  // Reads from offset 0 through the same descriptor, whose own position the writes have moved to
  // the end.
  ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  ::unlink(path);
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  EXPECT_NE(text.find("\n\t\"Name\": \"first\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"InstrumentationScope\""), std::string::npos);
  EXPECT_EQ(text.find("after"), std::string::npos);
  // Parsing the text as one value also shows that a single object was written.
  auto parsed = base::json::Parse(text);
  ASSERT_TRUE(parsed) << text;
  EXPECT_EQ((*parsed)["Resource"][0]["Key"], "k");
}

}  // namespace
}  // namespace zedod::platform::trace
