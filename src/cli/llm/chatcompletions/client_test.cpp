/*
 * Runs the client against a fake gateway that replays queued responses and records the requests it
 * gets. Most tests pass a body through Stream and compare the resulting events as short strings,
 * such as "text:a" or "done:tool_use:44/16/0/0", where the numbers are input, output, cache-read
 * and cache-creation tokens. Outcomes() then shows what reached the metric sink as status and
 * reason, adding up over all calls of a test. A response must be queued before the call that
 * consumes it.
 */
#include "cli/llm/chatcompletions/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cli/llm/gateway_client_test_util.h"
#include "fakegateway/fake_gateway.h"
#include "platform/trace/recorder.h"
#include "provider/aggregate.h"
#include "provider/error.h"

namespace zedod::cli::llm::chatcompletions {
namespace {

using fakegateway::Response;
using testing::Drain;
using namespace std::chrono_literals;

// One "data:" line per payload, then "[DONE]" unless `done` is false.
std::string ChatSse(const std::vector<std::string>& payloads, bool done = true) {
  return testing::SseData(payloads) + (done ? "data: [DONE]\n\n" : "");
}

// Wraps a delta, given as raw JSON and inserted unescaped, in a one-choice chunk. Delta("{}",
// "stop") gives a chunk with an empty delta and finish_reason "stop"; an empty `finish` leaves the
// key out altogether.
std::string Delta(std::string_view delta, std::string_view finish = "") {
  std::string out = R"({"id":"c1","choices":[{"index":0,"delta":)" + std::string(delta);
  if (!finish.empty()) out += R"(,"finish_reason":")" + std::string(finish) + "\"";
  return out + "}]}";
}

class ChatClientTest : public testing::GatewayClientTest<ChatCompletions> {
 protected:
  ChatClientTest() : GatewayClientTest("deepseek/deepseek-v4-pro", "/", 37) {}
};

TEST_F(ChatClientTest, RecordedStreamsDecode) {
  gw_.Enqueue(
      Response::Sse(fakegateway::WireBody("chat-completions/text_stop_usage_done.sse"), 64));
  // The first recording is read through AggregateStream to check that the events add up to one
  // whole reply; the later ones are compared event by event.
  auto text = client_.ChatStream(base::Context::Background(), Params());
  ASSERT_TRUE(text.has_value());
  auto reply = provider::AggregateStream(base::Context::Background(), *text);
  ASSERT_TRUE(reply.has_value()) << reply.error().What();
  EXPECT_EQ(reply->content,
            (std::vector<message::ContentBlock>{message::TextBlock{
                "I'm unable to provide real-time weather updates. For the most current weather in "
                "San Francisco, I recommend checking a reliable weather website or using a "
                "weather app."}}));
  EXPECT_EQ(reply->stop_reason, "end_turn");
  EXPECT_EQ(reply->usage, (message::TokenUsage{14, 31, 0, 0}));

  // Argument fragments are passed on as they come, without joining or parsing. Put together, the
  // pieces here read {"city":"New York City"}.
  EXPECT_EQ(
      Stream(
          Response::Sse(fakegateway::WireBody("chat-completions/tool_call_get_weather.sse"), 50)),
      (std::vector<std::string>{"start:call_2NCpRQ3wEuK4kOH1budBUmZv:get_weather", "input:{\"",
                                "input:city", "input:\":\"", "input:New", "input: York",
                                "input: City", "input:\"}", "done:tool_use:44/16/0/0"}));
  // Refusal deltas are not content: an empty reply.
  EXPECT_EQ(
      Stream(Response::Sse(fakegateway::WireBody("chat-completions/refusal_logprobs.sse"), 0)),
      (std::vector<std::string>{"done:end_turn:17/11/0/0"}));
  EXPECT_EQ(Outcomes(),
            (std::vector<std::string>{"success/end_turn", "success/tool_use", "success/end_turn"}));

  auto requests = gw_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& req = requests[0];
  testing::ExpectGatewayPost(req, "/v1/chat/completions", "application/json, text/event-stream");
  // The model id goes out with its vendor prefix. The check also pins "model" and "messages" as
  // the first keys of the body.
  EXPECT_TRUE(req.body.starts_with(R"({"model":"deepseek/deepseek-v4-pro","messages":)"));
  // Usage has to be requested explicitly in a streaming call, hence the stream options next to the
  // flag.
  EXPECT_NE(req.body.find(R"("stream":true,"stream_options":{"include_usage":true})"),
            std::string::npos);
}

TEST_F(ChatClientTest, FragmentsBecomeEventsInOrder) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  };
  // Prompt tokens include cached ones, so input is what remains: 100 - 80 = 20 in the first cache
  // case. With details present they win over prompt_cache_hit_tokens, giving 100 - 30 - 10 = 60. A
  // stream counts as complete with either a finish reason or [DONE]; with neither it is truncated.
  // Without a finish reason the stop reason defaults to "end_turn".
  const Case cases[] = {
      {"reasoning before text within one choice",
       ChatSse({Delta(R"({"reasoning_content":"hm","content":"Hi"})"),
                Delta(R"({"content":"!"})", "stop")}),
       {"think:hm", "text:Hi", "text:!", "done:end_turn:0/0/0/0"}},
      {"name first, id later: started by the later delta, early arguments right after it",
       ChatSse({Delta(R"({"tool_calls":[{"index":0,"function":{"name":"Read","arguments":"{"}}]})"),
                Delta(R"({"tool_calls":[{"index":0,"id":"call 1","function":{"arguments":"}"}}]})",
                      "tool_calls")}),
       {"start:call_1_21c5c2a6:Read", "input:{", "input:}", "done:tool_use:0/0/0/0"}},
      {"a call whose id never comes is never started",
       ChatSse(
           {Delta(R"({"tool_calls":[{"index":3,"function":{"name":"Read","arguments":"{}"}}]})"),
            Delta(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"Glob"}}]})",
                  "tool_calls")}),
       {"start:b:Glob", "done:tool_use:0/0/0/0"}},
      {"no space after data:, [DONE] without a finish reason",
       "data:" + Delta(R"({"content":"a"})") + "\n\ndata:[DONE]\n\n",
       {"text:a", "done:end_turn:0/0/0/0"}},
      {"finish reason without [DONE] still completes; the last reason wins",
       ChatSse({Delta(R"({"content":"a"})", "tool_calls"), Delta("{}", "length")}, false),
       {"text:a", "done:max_tokens:0/0/0/0"}},
      {"unknown finish reason passed on; comments, event and id lines ignored; CRLF",
       ": ping\r\nevent: x\r\nid: 4\r\ndata: " + Delta("{}", "insufficient_system_resource") +
           "\r\n\r\n",
       {"done:insufficient_system_resource:0/0/0/0"}},
      {"content_filter", ChatSse({Delta("{}", "content_filter")}), {"done:end_turn:0/0/0/0"}},
      {"function_call", ChatSse({Delta("{}", "function_call")}), {"done:tool_use:0/0/0/0"}},
      {"usage: the last one wins, cache hits and details",
       ChatSse(
           {R"({"choices":[],"usage":{"prompt_tokens":5}})",
            R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":9,"prompt_cache_hit_tokens":80}})"}),
       {"done:end_turn:20/9/80/0"}},
      {"usage with details",
       ChatSse(
           {R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":30,"cache_creation_input_tokens":10},"prompt_cache_hit_tokens":80}})"}),
       {"done:end_turn:60/1/30/10"}},
      {"a body with no data line at all",
       R"({"id":"x","choices":[]})",
       {"error:stream truncated: connection closed without [DONE] event"}},
      {"an empty data line", "data:\n\n", {"error:decode sse chunk: unexpected end of JSON input"}},
      {"a data line of the wrong shape",
       "data: {\"choices\":{}}\n\n",
       {"error:decode sse chunk: json: cannot unmarshal object into field \"choices\" of type "
        "array"}},
      {"Unicode spaces around the payload are trimmed",
       "data:\xc2\xa0" + Delta(R"({"content":"a"})", "stop") + "\xe3\x80\x80\n\n",
       {"text:a", "done:end_turn:0/0/0/0"}},
      {"nesting deeper than the reader allows",
       "data: {\"choices\":" + std::string(20000, '[') + "\n\n",
       {"error:decode sse chunk: invalid character '[' exceeded max depth"}},
      {"invalid UTF-8 and NUL bytes in text pass through",
       ChatSse({Delta("{\"content\":\"a\xff\\u0000b\"}", "stop")}),
       {std::string("text:a\xef\xbf\xbd") + std::string(1, '\0') + "b", "done:end_turn:0/0/0/0"}},
  };
  // Each case is one call on the shared client, so outcomes pile up in the order of the table.
  for (const Case& c : cases) EXPECT_EQ(Stream(c.body), c.want) << c.name;
  // A number too large for an integer fails the chunk (the reader's own words).
  auto huge = Stream(ChatSse({Delta(R"({"tool_calls":[{"index":99999999999999999999}]})")}));
  // The bad index spoils the whole chunk: one error event and no partial tool call.
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_TRUE(huge[0].starts_with("error:decode sse chunk: ")) << huge[0];
  auto outcomes = Outcomes();
  // One outcome per case, plus one for the oversized number above.
  ASSERT_EQ(outcomes.size(), std::size(cases) + 1);
  // These indices are positions in the table: 1 is the call whose id comes late, 10 the body
  // without a data line. A case inserted before them shifts both.
  EXPECT_EQ(outcomes[1], "success/tool_use");
  EXPECT_EQ(outcomes[10], "error/other");
}

TEST_F(ChatClientTest, OverlongLineEndsTheStream) {
  std::string body = "data: " + Delta(R"({"content":"a"})") + "\n\n";
  // The filler alone is as long as the limit, so the line with its prefix is certain to exceed it.
  // The short line before it must still be delivered.
  body += "data: {\"x\":\"" + std::string(kMaxLineBytes, 'x') + "\"}\n\n";
  // A slow sanitised build may take a while over 8 MiB: a patient client.
  ChatCompletions patient(gw_.BaseUrl(), nullptr, Options{.stream_idle_limit = 20s});
  auto stream_of = [&](std::string text) {
    gw_.Enqueue(Response::Sse(text, 1 << 20));
    auto stream = patient.ChatStream(base::Context::Background(), Params());
    // A call that fails outright returns its message as the only element, so the size checks below
    // fail with something readable and nothing dereferences a missing stream.
    return stream ? Drain(*stream) : std::vector<std::string>{stream.error().What()};
  };
  auto events = stream_of(body);
  // Exactly two events: the text read before the overlong line is kept, and nothing follows the
  // error.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "text:a");
  EXPECT_TRUE(events[1].starts_with("error:read sse: ")) << events[1];
  // A line just under the limit is read.
  std::string fits =
      "data: " + Delta("{\"content\":\"" + std::string(kMaxLineBytes - 100, 'y') + "\"}", "stop") +
      "\n";
  auto ok = stream_of(fits);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[1], "done:end_turn:0/0/0/0");
}

TEST_F(ChatClientTest, CallsRunAtOnceOnOneClient) {
  // A handler answers however many requests arrive and in whatever order, which a queue of single
  // responses would tie to the call order.
  gw_.SetHandler([](const fakegateway::RecordedRequest&) {
    return Response::Sse(fakegateway::WireBody("chat-completions/tool_call_get_weather.sse"), 97,
                         2ms);
  });
  // Every stream must open with its own tool call and close with its own usage; decoder state
  // shared between calls would show up here as missing or mixed events.
  for (const auto& r : StreamsAtOnce(6)) {
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), "start:call_2NCpRQ3wEuK4kOH1budBUmZv:get_weather");
    EXPECT_EQ(r.back(), "done:tool_use:44/16/0/0");
  }
  // Only the number of outcomes is checked, because the order in which parallel calls finish is
  // not fixed.
  EXPECT_EQ(Outcomes().size(), 6u);
}

TEST_F(ChatClientTest, SilenceEndsTheStreamButKeepAlivesDoNot) {
  // Four keep-alives at 150 ms come to 600 ms, twice the idle limit of 300 ms. The text behind
  // them arrives only if each keep-alive line restarts the idle timer.
  std::vector<fakegateway::Chunk> chunks = fakegateway::KeepAlives(4, 150ms);
  chunks.push_back({"data: " + Delta(R"({"content":"a"})") + "\n\n"});
  // After the text the response hangs without closing, so the idle limit is what ends the stream,
  // and it does so with an error event.
  EXPECT_EQ(Stream(Response::Sse(chunks).Hang()),
            (std::vector<std::string>{
                "text:a", "error:stream idle timeout: no SSE event received for 300ms"}));
  // The idle timeout is classed as "other", not as "deadline_exceeded", which belongs to the
  // context's own deadline.
  EXPECT_EQ(Outcomes().back(), "error/other");
}

TEST_F(ChatClientTest, CancellingEndsTheStreamSilently) {
  gw_.Enqueue(Response::Sse({{"data: " + Delta(R"({"content":"a"})") + "\n\n"}}).Hang());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = client_.ChatStream(ctx, Params());
  ASSERT_TRUE(stream.has_value());
  // Waiting for the first event makes sure that the cancellation hits a stream already running,
  // not one still being set up.
  auto first = (*stream)->Receive(base::Context::Background());
  ASSERT_TRUE(first.has_value());
  cancel();
  // Draining uses a fresh context, so the loop ends because the stream closes and not because the
  // reader was cancelled. Outcomes are read only after that.
  while ((*stream)->Receive(base::Context::Background())) {
  }
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"cancelled/cancelled"}));
}

TEST_F(ChatClientTest, FailuresBeforeStreaming) {
  gw_.Enqueue(
      Response::Error(400, R"(  {"error":"This model's maximum context length is 128k"} )"));
  auto stream = client_.ChatStream(base::Context::Background(), Params());
  ASSERT_FALSE(stream.has_value());
  // The error answers to both checks: the context-length sentinel here and the APIError with its
  // status below. The message also shows the body without its surrounding spaces.
  EXPECT_TRUE(base::Is(stream.error(), provider::kErrContextLengthExceeded));
  EXPECT_EQ(
      stream.error().What(),
      R"(400: chat completions stream: {"error":"This model's maximum context length is 128k"})");
  const auto* api = base::As<provider::APIError>(stream.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 400);

  // The token source fails, so the call ends before a request is sent, and its message names the
  // step that failed.
  ChatCompletions no_token(
      gw_.BaseUrl(), [] { return base::Result<std::string>(base::Fail(base::Error("expired"))); });
  auto failed = no_token.Chat(base::Context::Background(), Params());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().What(), "get auth token: expired");

  provider::ChatParams bad = Params();
  // The bad message is appended to otherwise usable parameters: one role that cannot be converted
  // refuses the whole request.
  bad.messages.push_back(message::Message{.role = "tool"});
  auto refused = client_.Chat(base::Context::Background(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().What(), "unsupported role: tool");
  // Only the 400 reached the gateway; the missing token and the refused role both stopped earlier.
  EXPECT_EQ(gw_.Requests().size(), 1u);
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"error/api_4xx", "error/other"}));
}

TEST_F(ChatClientTest, DynamicHeadersComeLastButUserAgentIsNeverSent) {
  client_.SetHeader("X-Session-ID", "s1");
  // Setting a header again replaces its value, so the request carries "s2" alone.
  client_.SetHeader("X-Session-ID", "s2");
  // This replaces the Accept value that the client passes for the request itself.
  client_.SetHeader("Accept", "text/event-stream");
  client_.SetHeader("User-Agent", "me");
  // The events are of no interest here; the call only produces a request to inspect.
  Stream(ChatSse({Delta("{}", "stop")}));
  const auto req = gw_.Requests().at(0);
  EXPECT_EQ(req.Header("X-Session-ID"), "s2");
  EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  EXPECT_FALSE(req.HasHeader("User-Agent"));
}

TEST_F(ChatClientTest, WholeAnswers) {
  struct Case {
    std::string body;
    std::vector<message::ContentBlock> content;
    std::string stop;
    message::TokenUsage usage;
  };
  // In the first case the blocks come out as thinking, text, tool use. Its input usage is 100 - 80
  // = 20, the empty arguments become "{}", and the id "call 9", which has a space, is rewritten
  // with a suffix.
  const Case cases[] = {
      {R"({"id":"a","choices":[{"index":0,"message":{"role":"assistant","reasoning_content":"r","content":"Hi","tool_calls":[{"id":"call 9","type":"function","function":{"name":"Read","arguments":""}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":100,"completion_tokens":3,"prompt_cache_hit_tokens":80}})",
       {message::ThinkingBlock{.thinking = "r"}, message::TextBlock{.text = "Hi"},
        message::ToolUseBlock{.id = "call_9_53098476", .name = "Read", .input = {"{}"}}},
       "tool_use",
       {20, 3, 80, 0}},
      // Content as parts; no finish reason gives no stop reason.
      {R"({"choices":[{"message":{"role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}}]})",
       {message::TextBlock{.text = "ab"}},
       "",
       {}},
  };
  for (const Case& c : cases) {
    gw_.Enqueue(Response::Json(c.body));
    auto reply = client_.Chat(base::Context::Background(), Params());
    ASSERT_TRUE(reply.has_value()) << reply.error().What();
    EXPECT_EQ(reply->content, c.content);
    EXPECT_EQ(reply->stop_reason, c.stop);
    EXPECT_EQ(reply->usage, c.usage);
  }
  // Both bodies arrive with a good HTTP status, so the failure comes from reading the answer:
  // well-formed JSON without a choice, and JSON that stops midway.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"choices":[]})", "chat completions: empty choices"},
      {R"({"choices":)", "decode response: unexpected end of JSON input"},
  };
  for (const auto& [body, want] : failures) {
    gw_.Enqueue(Response::Json(body));
    auto reply = client_.Chat(base::Context::Background(), Params());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().What(), want);
  }
  gw_.Enqueue(Response::Error(503, "busy\n"));
  auto reply = client_.Chat(base::Context::Background(), Params());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().What(), "503: chat completions: busy");
  // A non-streaming request leaves the key out and does not send false.
  EXPECT_FALSE(gw_.Requests().at(0).body.contains("\"stream\""));
  // In call order: the answer without a finish reason counts as a success with reason "unknown",
  // the two unreadable answers as "other", and the 503 as "api_5xx".
  EXPECT_EQ(Outcomes(), (std::vector<std::string>{"success/tool_use", "success/unknown",
                                                  "error/other", "error/other", "error/api_5xx"}));
}

TEST_F(ChatClientTest, TraceCaptureOfAStreamedReply) {
  provider::ChatParams p = Params();
  // Two system blocks, expected on the span as one text with a blank line between them.
  p.system = {{"one"}, {"two"}};
  // Given out of order, since the span is expected to list the names sorted.
  p.tools = {{"Read", "", {}}, {"Bash", "", {}}};
  // The chunks are awkward on purpose: the first id is empty, the tool call with index 1 precedes
  // index 0, and usage comes in a chunk without choices.
  gw_.Enqueue(Response::Sse(
      ChatSse(
          {R"({"id":"","choices":[{"delta":{"reasoning_content":"r"}}]})",
           R"({"id":"cid","choices":[{"delta":{"content":"Hi","tool_calls":[{"index":1,"id":"b","function":{"name":"Glob","arguments":"{}"}},{"index":0,"id":"a","function":{"name":"Read"}}]}}]})",
           R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})"}),
      0));
  auto span = TracedStream(p);
  auto attr = [&](std::string_view key) {
    // A missing attribute turns into visible text, so a failed comparison says so.
    return testing::SpanRecorder::Attr(span, key).value_or("<absent>");
  };
  EXPECT_EQ(attr("zedod.gen_ai.tool.names"), "Bash,Read");
  EXPECT_NE(attr("gen_ai.system_instructions").find("one\n\ntwo"), std::string::npos)
      << attr("gen_ai.system_instructions");
  // The reply assembled as one answer: calls by index, the first non-empty id.
  EXPECT_EQ(attr("zedod.gen_ai.wire.response"),
            R"({"id":"cid","choices":[{"index":0,"message":{"role":"assistant","content":"Hi",)"
            R"("reasoning_content":"r","tool_calls":[)"
            R"({"id":"a","type":"function","function":{"name":"Read","arguments":""}},)"
            R"({"id":"b","type":"function","function":{"name":"Glob","arguments":"{}"}}]},)"
            R"("finish_reason":"end_turn"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
}

}  // namespace
}  // namespace zedod::cli::llm::chatcompletions
