/*
 * Drives the client end to end against a fake gateway: each test queues a scripted answer, makes a
 * call, and compares the events, the error or the response with what is expected. Streamed events
 * are compared as short strings such as "text:Hi" or "done:end_turn:10/5/3/0", where the numbers
 * are input, output and cached tokens and a last count that stays 0 here. Many tests also check
 * the recorded outcome, since a call has to report exactly one. The fixture supplies the gateway,
 * the client, the metric sink and a home directory for dumps.
 */
#include "cli/llm/responses.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/llm/gateway_client_test_util.h"
#include "fakegateway/fake_gateway.h"
#include "platform/trace/recorder.h"
#include "provider/error.h"

namespace zedod::cli::llm {
namespace {

using fakegateway::Response;
using testing::Drain;
using namespace std::chrono_literals;

using testing::SseData;

// Ends a stream successfully without output. Its usage shows up in the final event as 10/5/3/0,
// which tells a test that this record was really read.
const std::string kCompleted =
    R"({"type":"response.completed","response":{"id":"r","output":[],"usage":{"input_tokens":10,"output_tokens":5,"input_tokens_details":{"cached_tokens":3}}}})";

// Shares the gateway setup with the generic client fixture and only adds the lane and site labels
// to the call parameters.
class ResponsesClientTest : public testing::GatewayClientTest<OpenAI> {
 protected:
  ResponsesClientTest() : GatewayClientTest("openai/gpt-5.5", "//", 41) {}

  provider::ChatParams Params() override {
    provider::ChatParams p = GatewayClientTest::Params();
    p.call_lane = "main";
    p.call_site = "agent_loop";
    return p;
  }
};

// Replays recorded gateway answers: plain text, a streamed function call and an error. The
// argument pieces of the function call must arrive one by one, unjoined.
TEST_F(ResponsesClientTest, RecordedStreamsDecode) {
  struct Case {
    std::string fixture;
    std::vector<std::string> events;
    std::string outcome;
  };
  const Case cases[] = {
      {"text_ok.chunks.txt", {"text:OK", "done:end_turn:12/2/0/0"}, "success/end_turn"},
      {"function_call_get_weather.chunks.txt",
       {"start:call_2FQdm3Br7Qb35YUBSkDR7kue:get_weather", "input:{\"", "input:city", "input:\":\"",
        "input:Be", "input:ijing", "input:\"}", "done:tool_use:45/25/0/0"},
       "success/tool_use"},
      // The gateway relays the error inside "error"; its message is kept.
      {"error_insufficient_quota.chunks.txt",
       {"error:openai stream error: You exceeded your current quota, please check your plan and "
        "billing details. For more information on this error, read the docs: "
        "https://platform.openai.com/docs/guides/error-codes/api-errors."},
       "error/other"},
  };
  for (const Case& c : cases) {
    // Outcomes pile up over the loop, so the count is taken before each call to show that the call
    // added exactly one.
    auto before = Outcomes().size();
    gw_.Enqueue(Response::Sse(fakegateway::WireBody("openai-responses/" + c.fixture), 64));
    auto stream = client_.ChatStream(base::Context::Background(), Params());
    ASSERT_TRUE(stream.has_value()) << stream.error().What();
    EXPECT_EQ(Drain(*stream), c.events) << c.fixture;
    auto outcomes = Outcomes();
    ASSERT_EQ(outcomes.size(), before + 1) << c.fixture;
    EXPECT_EQ(outcomes.back(), c.outcome) << c.fixture;
  }

  // One request per case proves that a failed stream, here the quota error, is not retried.
  auto requests = gw_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& req = requests[0];
  // A streaming call has to ask for an event stream; the plain Chat test further down expects no
  // Accept header at all.
  testing::ExpectGatewayPost(req, "/v1/responses", "text/event-stream");
  EXPECT_NE(req.body.find(R"("stream":true)"), std::string::npos);
}

TEST_F(ResponsesClientTest, TraceFileRecordsWhatCameAndWhatWent) {
  std::string path = std::string(std::getenv("HOME")) + "/sse.log";
  // Set before the call, because the trace file is opened when the stream task starts, and unset
  // afterwards so that later tests write no trace.
  setenv("ZEDOD_OPENAI_SSE_DUMP", path.c_str(), 1);
  // The odd event name must not matter: the payload's "type" selects the handling, while the trace
  // still records the name as it came.
  Stream("event: odd\n" +
         SseData({R"({"type":"response.output_text.delta","delta":"Hi"})", kCompleted}));
  unsetenv("ZEDOD_OPENAI_SSE_DUMP");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Five lines: the start mark, then a received and an emitted line for the text, then the same
  // pair for the completion. The last one is written only when the body ends.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("=== stream start ")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      R"( SSE event="odd" data={"type":"response.output_text.delta","delta":"Hi"})"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(R"( EMIT provider.TextDeltaEvent {"Text":"Hi"})")) << lines[2];
  EXPECT_TRUE(lines[3].find(R"( SSE event="" data={"type":"response.completed")") !=
              std::string::npos)
      << lines[3];
  EXPECT_TRUE(lines[4].find(" EMIT provider.MessageCompleteEvent ") != std::string::npos)
      << lines[4];
}

// Six streams share one client. Any state kept on the client instead of in the stream task would
// mix their texts or token counts.
TEST_F(ResponsesClientTest, CallsRunAtOnceOnOneClient) {
  // A handler instead of queued answers, so each of the six requests gets the same recorded body
  // whatever order they arrive in.
  gw_.SetHandler([](const fakegateway::RecordedRequest&) {
    return Response::Sse(fakegateway::WireBody("openai-responses/text_ok.chunks.txt"), 97, 2ms);
  });
  for (const auto& r : StreamsAtOnce(6)) {
    EXPECT_EQ(r, (std::vector<std::string>{"text:OK", "done:end_turn:12/2/0/0"}));
  }
}

// Setting a header again replaces its value, and the change reaches calls made after it.
TEST_F(ResponsesClientTest, DynamicHeadersReachTheGateway) {
  client_.SetHeader("X-Session-ID", "s1");
  client_.SetHeader("X-Session-ID", "s2");
  Stream(SseData({kCompleted}));
  EXPECT_EQ(gw_.Requests().at(0).Header("X-Session-ID"), "s2");
}

// The first item has two summary parts and needs one blank line between them, but none before "
// part", which continues the second. The next item must start fresh even though the one before it
// had a finished part.
TEST_F(ResponsesClientTest, ReasoningSummariesAreSeparatedPerItem) {
  auto events = Stream(SseData({
      R"({"type":"response.created","response":{}})",
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"reasoning","summary":[]}})",
      R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"first"})",
      R"({"type":"response.reasoning_summary_text.done","output_index":0})",
      R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":"second"})",
      R"({"type":"response.reasoning_summary_text.delta","output_index":0,"delta":" part"})",
      R"({"type":"response.output_item.done","output_index":0,"item":{"type":"reasoning","encrypted_content":"ENC"}})",
      // A second item starts without a separator; no encrypted content, no signature.
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"reasoning"}})",
      R"({"type":"response.reasoning_summary_text.delta","output_index":1,"delta":"again"})",
      R"({"type":"response.output_item.done","output_index":1,"item":{"type":"reasoning"}})",
      R"({"type":"response.output_text.delta","output_index":2,"delta":"Hi"})",
      kCompleted,
  }));
  // The signature comes before the boundary of its own item, and the second item, which has no
  // encrypted content, gets a boundary alone.
  EXPECT_EQ(events, (std::vector<std::string>{"think:first", "think:\n\n", "think:second",
                                              "think: part", "sig:ENC", "boundary", "think:again",
                                              "boundary", "text:Hi", "done:end_turn:10/5/3/0"}));
}

// Three calls in one answer: call_a is announced while streaming and repeated at completion, the
// other two appear only in the completed response. Each must start once.
TEST_F(ResponsesClientTest, FunctionCallsStartOnceWhereverTheyAreSeen) {
  auto events = Stream(SseData({
      R"({"type":"response.output_item.added","output_index":0,"item":{"type":"function_call","call_id":"call_a","name":"Read"}})",
      R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"{\"p\":1}"})",
      R"({"type":"response.completed","response":{"output":[)"
      R"({"type":"function_call","call_id":"call_a","name":"Read","arguments":"{\"p\":1}"},)"
      R"({"type":"function_call","call_id":"call b!","name":"Grep","arguments":"{\"q\":\"x\"}"},)"
      R"({"type":"function_call","call_id":"","name":"Glob","arguments":""}]}})",
  }));
  EXPECT_EQ(events[0], "start:call_a:Read");
  EXPECT_EQ(events[1], "input:{\"p\":1}");
  // The second call is seen only in the completed response: its id is made
  // acceptable, its arguments come whole.
  ASSERT_EQ(events.size(), 6u);
  // Only the beginning of the cleaned id is checked: the space in "call b!" has to become an
  // underscore, and whatever follows is left open.
  EXPECT_TRUE(events[2].starts_with("start:call_b_")) << events[2];
  EXPECT_TRUE(events[2].ends_with(":Grep")) << events[2];
  EXPECT_EQ(events[3], "input:{\"q\":\"x\"}");
  // A call with an empty id is still started. It has no arguments, so no input event follows,
  // which is why six events are expected in all.
  EXPECT_TRUE(events[4].ends_with(":Glob")) << events[4];
  // The completed response has no usage record, so the counts stay at zero, and the calls alone
  // decide the stop reason.
  EXPECT_EQ(events[5], "done:tool_use:0/0/0/0");
}

// A table of single streams, each with the exact events and the one outcome it must leave behind.
TEST_F(ResponsesClientTest, EndingsAndFailures) {
  struct Case {
    std::string name;
    std::vector<std::string> payloads;
    std::vector<std::string> events;
    std::string outcome;
  };
  // In the failed case a completed event follows the failure and must produce nothing. The junk
  // case mixes payloads that are not JSON, have wrong types, overflow the index or nest 20000
  // deep; all are skipped and the stream still succeeds. Keys match without regard to case and the
  // last one wins, so "Delta":"a" followed by "delta":"b" gives "b", while an index written as 1.0
  // makes its payload undecodable.
  const Case cases[] = {
      {"truncated after text",
       {R"({"type":"response.output_text.delta","delta":"partial"})"},
       {"text:partial",
        "error:stream truncated: connection closed without response.completed event"},
       "error/other"},
      {"cut at the output limit",
       {R"({"type":"response.completed","response":{"output":[],"incomplete_details":{"reason":"max_output_tokens"}}})"},
       {"done:max_tokens:0/0/0/0"},
       "success/max_tokens"},
      {"failed response",
       {R"({"type":"response.failed","response":{"error":{"message":"boom","code":"server_error"}}})",
        kCompleted},
       {"error:response.failed: boom (server_error)"},
       "error/other"},
      {"top-level error message",
       {R"({"type":"error","message":"slow down","code":"rate"})"},
       {"error:openai stream error: slow down"},
       "error/other"},
      {"junk is skipped",
       {"", "not json", "[1,2]", "\"str\"", R"({"type":"response.output_text.delta","delta":""})",
        R"({"type":"response.output_text.delta","delta":5})",
        R"({"type":"response.output_text.delta","output_index":"x","delta":"no"})",
        R"({"type":"response.output_item.added","item":"nope"})",
        R"({"type":"response.output_text.delta","output_index":1e400,"delta":"huge"})",
        R"({"type":"response.output_text.delta","output_index":99999999999999999999,"delta":"big"})",
        std::string(20000, '[') + std::string(20000, ']'),
        R"({"type":"response.completed","response":{"output":7}})"},
       {"done:end_turn:0/0/0/0"},
       "success/end_turn"},
      {"keys as Go matches them",
       {R"({"TYPE":"response.output_text.delta","Delta":"a","delta":"b"})",
        R"({"type":"response.output_text.delta","output_index":1.0,"delta":"float index"})",
        R"({"type":"response.output_text.delta","delta":null})",
        "{\"type\":\"response.output_text.delta\",\"\u212aind\":1,\"delta\":\"c\"}", kCompleted},
       {"text:b", "text:c", "done:end_turn:10/5/3/0"},
       "success/end_turn"},
      {"odd bytes pass through",
       {std::string(R"({"type":"response.output_text.delta","delta":"a\u0000b)") + "\xff\"}",
        kCompleted},
       {std::string("text:a") + std::string(1, '\0') + "b\xEF\xBF\xBD", "done:end_turn:10/5/3/0"},
       "success/end_turn"},
  };
  for (const Case& c : cases) {
    // Each case runs on the same client, which also shows that a failed stream leaves nothing
    // behind for the next one.
    auto before = Outcomes().size();
    EXPECT_EQ(Stream(SseData(c.payloads)), c.events) << c.name;
    auto outcomes = Outcomes();
    // Asserted rather than expected, because the next line reads the last element.
    ASSERT_EQ(outcomes.size(), before + 1) << c.name;
    EXPECT_EQ(outcomes.back(), c.outcome) << c.name;
  }
  // Only the three calls with text had a first token; an empty delta is none.
  EXPECT_EQ(sink_->Named("zedod.llm.api.ttft_ms").size(), 3u);
}

// The overflow is reported inside an event stream that began normally, so it has to be recognized
// from the message and not from an HTTP status.
TEST_F(ResponsesClientTest, ContextOverflowInTheStreamIsAContextLengthError) {
  std::vector<base::Error> errors;
  // The second argument collects the error objects, as the event strings alone cannot show the
  // error kind.
  Stream(
      SseData({R"({"type":"error","error":{"message":"Your input exceeds the context window"}})"}),
      &errors);
  ASSERT_EQ(errors.size(), 1u);
  // The kind is added while the text stays as it was, as the next check confirms.
  EXPECT_TRUE(base::Is(errors[0], provider::kErrContextLengthExceeded)) << errors[0].What();
  EXPECT_EQ(errors[0].What(), "openai stream error: Your input exceeds the context window");
}

// Three ways a stream can stop early, each with its own result: a broken connection gives a "read
// sse" error, silence gives the idle timeout, and cancellation gives no event at all.
TEST_F(ResponsesClientTest, BrokenIdleAndCancelledStreams) {
  // The connection breaks mid-event.
  auto events = Stream(
      Response::Sse(
          SseData({R"({"type":"response.output_text.delta","delta":"a"})"}) + "data: {\"type\":", 0)
          .Abort());
  ASSERT_EQ(events.size(), 2u);
  // Text received before the break is still delivered; only the half-written event is lost.
  EXPECT_EQ(events[0], "text:a");
  EXPECT_TRUE(events[1].starts_with("error:read sse: ")) << events[1];

  // Nothing arrives within the idle limit.
  gw_.Enqueue(Response::Sse(std::vector<fakegateway::Chunk>{{": hi\n\n"}}).Hang());
  // What the gateway sent, ": hi", is a comment line in the event-stream format and not an event,
  // so the idle limit still runs out.
  auto stream = client_.ChatStream(base::Context::Background(), Params());
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(Drain(*stream),
            std::vector<std::string>{"error:stream idle timeout: no SSE event received for 300ms"});

  // The caller cancels: the stream closes without an event.
  OpenAI patient(gw_.BaseUrl(), nullptr);
  // This client is built with default options instead of the fixture's, so the fixture's 300ms
  // idle limit cannot end the stream before the cancel does. It needs the sink set by hand for the
  // outcome check below.
  patient.SetMetricSink(sink_);
  gw_.Enqueue(Response::Sse(std::vector<fakegateway::Chunk>{{SseData(
                                {R"({"type":"response.output_text.delta","delta":"a"})"})}})
                  .Hang());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  stream = patient.ChatStream(ctx, Params());
  ASSERT_TRUE(stream.has_value());
  // Waiting for the first text makes sure the cancel hits a running stream and not a call that is
  // still starting.
  auto first = (*stream)->Receive(base::Context::Background());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(testing::Describe(*first), "text:a");
  cancel();
  // The queue must be closed with nothing more in it, neither an error nor a completion.
  EXPECT_EQ(Drain(*stream), std::vector<std::string>{});
  EXPECT_EQ(Outcomes().back(), "cancelled/cancelled");
  // The client was built without a token source, and then no Authorization header is sent.
  EXPECT_FALSE(gw_.Requests().back().HasHeader("Authorization"));
}

// Guards against a hang when a client is destroyed while its stream task is still trying to
// deliver events.
TEST_F(ResponsesClientTest, ConsumerThatStopsReadingReleasesTheTask) {
  std::vector<std::string> payloads;
  // 600 events are meant to be more than the queue holds, so that the task blocks once the reader
  // stops after the first.
  for (int i = 0; i < 600; ++i) {
    payloads.push_back(R"({"type":"response.output_text.delta","delta":"x"})");
  }
  gw_.Enqueue(Response::Sse(SseData(payloads), 0));
  {
    // Declared first in the scope and so destroyed last, after the stream handle. Nothing here
    // calls cancel, so the client's destruction has to release the task by itself.
    OpenAI short_lived(gw_.BaseUrl(), nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto stream = short_lived.ChatStream(ctx, Params());
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE((*stream)->Receive(ctx).has_value());
    // The reader walks away; destroying the client must not hang on the
    // task blocked on a full queue.
  }
  // Reaching this line is the whole check; a failure would show as a test that never ends.
  SUCCEED();
}

// A status error is returned by the call itself, before there is any stream, and leaves a dump
// file with the details.
TEST_F(ResponsesClientTest, HttpErrorsFailTheCallWithADump) {
  gw_.Enqueue(Response::Error(400, R"({"error":"bad"})").Header("x-trace-id", "tr-1"));
  auto stream = client_.ChatStream(base::Context::Background(), Params());
  ASSERT_FALSE(stream.has_value());
  // The text carries the status, the protocol name and the body as received, so the gateway's own
  // explanation is not lost.
  EXPECT_EQ(stream.error().What(), R"(400: openai responses: 400 Bad Request: {"error":"bad"})");
  // Callers can also get at the status as a number by unwrapping the typed error.
  auto api = base::As<provider::APIError>(stream.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 400);
  EXPECT_EQ(Outcomes(), std::vector<std::string>{"error/api_4xx"});
  // One dump for the failed call, holding the status and the trace id header by which the request
  // can be found again on the gateway side.
  auto dumps = home_.Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("// Status: 400"), std::string::npos);
  EXPECT_NE(dumps[0].find("// x-trace-id: tr-1"), std::string::npos);

  // The same status, but a body that speaks of the context length: the error must also be
  // recognizable as a context overflow. This one goes through Chat, so both entry points are
  // covered.
  gw_.Enqueue(Response::Error(400, "maximum context length is 10 tokens"));
  auto chat = client_.Chat(base::Context::Background(), Params());
  ASSERT_FALSE(chat.has_value());
  EXPECT_TRUE(base::Is(chat.error(), provider::kErrContextLengthExceeded));
  EXPECT_EQ(chat.error().What(),
            "400: openai responses: 400 Bad Request: maximum context length is 10 tokens");
}

// The token is fetched before anything is sent, so a failure there must reach the caller of either
// entry point with the gateway untouched.
TEST_F(ResponsesClientTest, TokenFailureSendsNothing) {
  OpenAI failing(gw_.BaseUrl(),
                 [] { return base::Result<std::string>(base::Fail(base::Error("no login"))); });
  auto stream = failing.ChatStream(base::Context::Background(), Params());
  ASSERT_FALSE(stream.has_value());
  // The cause is kept behind a prefix that names the step which failed.
  EXPECT_EQ(stream.error().What(), "get auth token: no login");
  auto chat = failing.Chat(base::Context::Background(), Params());
  ASSERT_FALSE(chat.has_value());
  EXPECT_EQ(chat.error().What(), "get auth token: no login");
  EXPECT_TRUE(gw_.Requests().empty());
}

// Covers the non-streaming path: one full answer converted to blocks, one cut at the output limit,
// and one that cannot be decoded.
TEST_F(ResponsesClientTest, ChatReadsAWholeAnswer) {
  gw_.Enqueue(Response::Json(
      R"({"id":"r","output":[)"
      R"({"type":"reasoning","summary":[],"encrypted_content":"E"},)"
      R"({"type":"reasoning","summary":[{"type":"summary_text","text":"a"},{"type":"summary_text","text":""},{"type":"summary_text","text":"b"}]},)"
      R"({"type":"message","content":[{"type":"output_text","text":""},{"type":"refusal","text":"no"}]},)"
      R"({"type":"message","content":[{"type":"output_text","text":"Hi"}]},)"
      R"({"type":"web_search_call"},)"
      R"({"type":"function_call","call_id":"c1","name":"Read","arguments":""}],)"
      R"("usage":{"input_tokens":7,"output_tokens":3,"input_tokens_details":{"cached_tokens":2}}})"));
  auto chat = client_.Chat(base::Context::Background(), Params());
  ASSERT_TRUE(chat.has_value()) << chat.error().What();
  // Reasoning with only encrypted content becomes a thinking block with empty text. The summary
  // parts "a", "" and "b" join to "a\n\nb", so the empty part adds no second blank line. Empty
  // text, the refusal part and the unknown item type leave no block, and empty call arguments
  // become "{}".
  provider::ChatResponse want{
      .content = {message::ThinkingBlock{"", "E"}, message::ThinkingBlock{"a\n\nb", ""},
                  message::TextBlock{"Hi"}, message::ToolUseBlock{"c1", "Read", {"{}"}}},
      .stop_reason = "tool_use",
      .usage = {7, 3, 2, 0}};
  // Compares whole responses, so an extra block or a different order fails as well.
  EXPECT_EQ(*chat, want);
  EXPECT_NE(gw_.Requests().at(0).body.find(R"("stream":false)"), std::string::npos);
  EXPECT_FALSE(gw_.Requests().at(0).HasHeader("Accept"));

  gw_.Enqueue(
      Response::Json(R"({"output":[],"incomplete_details":{"reason":"max_output_tokens"}})"));
  chat = client_.Chat(base::Context::Background(), Params());
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->stop_reason, "max_tokens");

  // An object where the output list belongs is an error here, whereas a streamed payload with the
  // wrong shape does not fail its stream.
  gw_.Enqueue(Response::Json(R"({"output":{}})"));
  chat = client_.Chat(base::Context::Background(), Params());
  ASSERT_FALSE(chat.has_value());
  EXPECT_TRUE(chat.error().What().starts_with("decode responses body: ")) << chat.error().What();
  // All three calls are listed in order, which shows one outcome each, including the answer that
  // arrived with a good status but could not be decoded.
  EXPECT_EQ(Outcomes(),
            (std::vector<std::string>{"success/tool_use", "success/max_tokens", "error/other"}));
}

// Checks that the trace holds shortened previews for reading next to the complete response as it
// came over the wire.
TEST_F(ResponsesClientTest, TraceCapturesRequestAndCompletedResponse) {
  provider::ChatParams p = Params();
  p.system = {{"sys"}};
  // A tool result of 600 bytes, long enough to be cut in the preview.
  p.messages.push_back(message::Message{
      .role = "user", .content = {message::ToolResultBlock{"c", std::string(600, 'r')}}});
  gw_.Enqueue(Response::Sse(
      SseData(
          {R"({"type":"response.completed","response":{"id":"r","output":[{"type":"reasoning","encrypted_content":")" +
           std::string(200, 'e') + R"("}]}})"}),
      0));
  auto span = TracedStream(p);
  // A missing attribute reads as "<absent>", so a failed check prints that word instead of reading
  // an empty optional.
  auto attr = [&](std::string_view key) {
    return testing::SpanRecorder::Attr(span, key).value_or("<absent>");
  };
  EXPECT_EQ(attr("gen_ai.system_instructions"), "sys");
  // 600 bytes less the 88 cut leaves 512 bytes of tool output in the preview.
  EXPECT_NE(attr("gen_ai.input.messages").find("...[truncated 88 bytes]"), std::string::npos);
  // The encrypted reasoning is held shorter: 200 bytes less the 72 cut leaves 128.
  EXPECT_NE(attr("gen_ai.output.messages").find("...[truncated 72 bytes]"), std::string::npos);
  // The wire attribute must still contain all 200 bytes, so the shortening applies to the preview
  // alone.
  EXPECT_NE(attr("zedod.gen_ai.wire.response").find(std::string(200, 'e')), std::string::npos);
}

}  // namespace
}  // namespace zedod::cli::llm
