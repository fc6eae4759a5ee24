/*
 * Runs the Gemini client against a fake gateway that answers with queued responses, and checks
 * what a caller of ChatStream and Chat gets back. Server-sent events go in as recorded fixtures or
 * as JSON payloads written in the tests; the provider events come out drained into short strings
 * such as "text:a" or "done:end_turn:7/10/0/0", which are compared whole or by prefix. A response
 * has to be queued before the call that consumes it. Later tests cover failures before and during
 * the stream, the folding into one message, and the attributes left on the trace span.
 */
#include "cli/llm/gemini.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "cli/llm/gateway_client_test_util.h"
#include "cli/llm/gemini_request.h"
#include "fakegateway/fake_gateway.h"
#include "platform/trace/recorder.h"
#include "provider/error.h"

namespace zedod::cli::llm {
namespace {

using fakegateway::Response;
using testing::Drain;
using namespace std::chrono_literals;

// Frames the payloads with CRLF line ends, so these tests also cover the reader's handling of
// them; the payloads themselves stay readable JSON.
std::string GeminiSse(const std::vector<std::string>& payloads) {
  return testing::SseData(payloads, "\r\n");
}

// Each event must begin with its prefix, and there must be as many.
void ExpectPrefixes(const std::vector<std::string>& events,
                    const std::vector<std::string>& prefixes, const std::string& what) {
  // The assertion leaves only this helper, not the test that called it. Callers that index into
  // the events afterwards therefore check the size again themselves.
  ASSERT_EQ(events.size(), prefixes.size()) << what << "\n" << ::testing::PrintToString(events);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].starts_with(prefixes[i]))
        << what << " event " << i << ": " << events[i] << "\nwanted: " << prefixes[i];
  }
}

// "gemini_<candidate>_<n>_<tag>"; the tag out of an id.
std::string TagOf(const std::string& id) {
  // The whole id must match, with exactly twelve lowercase hex digits as tag. That is the form
  // made from random bytes; a mismatch is reported and gives "".
  std::smatch m;
  static const std::regex re("gemini_\\d+_\\d+_([0-9a-f]{12})");
  EXPECT_TRUE(std::regex_match(id, m, re)) << id;
  return m.size() > 1 ? m[1].str() : "";
}

// One complete chunk with a single call. The arguments are pasted in as raw JSON, so they must be
// valid as they stand.
std::string FunctionCall(std::string name, std::string args = "{}", int index = 0) {
  return R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":")" + name +
         R"(","args":)" + args + R"(}}]},"index":)" + std::to_string(index) + "}]}";
}

class GeminiClientTest : public testing::GatewayClientTest<Gemini> {
 protected:
  GeminiClientTest() : GatewayClientTest("google/gemini-3.5-flash", "/", 37) {}
};

// Recorded answers pin down the order of events. Prefixes are enough because the texts are long
// and the tool-call tag differs from run to run.
TEST_F(GeminiClientTest, RecordedStreamsDecode) {
  struct Case {
    std::string fixture;
    std::vector<std::string> prefixes;
  };
  // The numbers after the stop reason are input, output and cache-read tokens, followed by a
  // fourth count that is 0 throughout. In the blocked fixture the text that came before the block
  // is still delivered, and the error takes the place of the completion.
  const Case cases[] = {
      {"streaming-success-basic-reply-short.txt",
       {"text:The", "text: capital of Wyoming", "text: is **Cheyenne**.\n",
        "done:end_turn:7/10/0/0"}},
      {"streaming-success-thinking-function-call-thought-summary-signature.txt",
       {"think:**Calculating the Days**", "think:**Determining the Approach**", "boundary",
        "start:gemini_0_0_", "input:{}", "done:tool_use:38/174/0/0"}},
      {"streaming-success-thinking-reply-thought-summary.txt",
       {"think:**Exploring Sky Color**", "think:**Refining the Explanation**",
        "think:**Constructing a Concise Answer**", "boundary", "text:The sky is blue because",
        "text: Blue light has shorter", "done:end_turn:10/588/0/0"}},
      {"streaming-failure-prompt-blocked-safety.txt",
       {"text:text1", "text:text2", "text:text3", "error:gemini blocked: SAFETY"}},
      // A chunk without parts and a closing image part add nothing.
      {"streaming-success-empty-parts.txt",
       {"text:Here's a", "text: cute cartoon kitten playing", "text: with a ball of",
        "text: yarn for", "text: you! ", "done:end_turn:16/1307/0/0"}},
  };
  for (const Case& c : cases) {
    gw_.Enqueue(Response::Sse(fakegateway::WireBody("gemini/" + c.fixture), 64));
    auto stream = client_.ChatStream(base::Context::Background(), Params());
    ASSERT_TRUE(stream.has_value()) << stream.error().What();
    auto events = Drain(*stream);
    ExpectPrefixes(events, c.prefixes, c.fixture);
    // The size check keeps the index below in range when the prefixes did not match in number.
    if (c.fixture.find("function-call") != std::string::npos && events.size() > 3) {
      // The call carries its part's thought signature.
      EXPECT_NE(events[3].find(":now:CiIBVKhc7vB+vaaq6rA/"), std::string::npos) << events[3];
      // The event reads "start:", the id, ":now:" and the signature. Skipping the 6 characters of
      // "start:" and stopping at ":now:" leaves the id, whose form TagOf then checks.
      TagOf(events[3].substr(6, events[3].find(":now:") - 6));
    }
  }
  auto requests = gw_.Requests();
  // One request per fixture, so no call was retried or skipped.
  ASSERT_EQ(requests.size(), 5u);
  testing::ExpectGatewayPost(requests[0],
                             "/v1beta/models/gemini-3.5-flash:streamGenerateContent?alt=sse",
                             "text/event-stream");
  // Params asks for no tools, system text or thinking, and none of their keys may appear in the
  // body.
  EXPECT_EQ(requests[0].body, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
}

// The "google/" prefix is dropped and a name without it is used as it is. Characters that would
// end or split the path are percent-encoded, so "a b?c#d%" stays one path segment and the query
// remains the client's own.
TEST_F(GeminiClientTest, ModelEndpoint) {
  const std::string base = gw_.BaseUrl();
  EXPECT_EQ(client_.ModelEndpoint("google/gemini-3.5-flash"),
            base + "/v1beta/models/gemini-3.5-flash:streamGenerateContent?alt=sse");
  EXPECT_EQ(client_.ModelEndpoint("gemini-x"),
            base + "/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
  EXPECT_EQ(client_.ModelEndpoint("google/a b?c#d%"),
            base + "/v1beta/models/a%20b%3Fc%23d%25:streamGenerateContent?alt=sse");
}

TEST_F(GeminiClientTest, PartsInOrderWithToolCallIdsPerCandidate) {
  // The second chunk closes the thinking block before its text, and its lone signature and empty
  // text give no event. The arguments of Read keep their spaces and key order, which shows that
  // the raw JSON is passed on. The last call belongs to candidate 1, whose numbering starts again
  // at 0.
  auto events = Stream(GeminiSse({
      R"({"candidates":[{"content":{"parts":[{"text":"hmm","thought":true,"thoughtSignature":"TS"}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"text":"Answer"},{"thoughtSignature":"lone"},{"text":""}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Read","args":{"b": 2, "a": [1]}}}]}}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Bash"}}]},"finishReason":"STOP"}]})",
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Glob","args":{}}}]},"index":1}]})",
  }));
  ExpectPrefixes(events,
                 {"think:hmm", "sig:TS", "boundary", "text:Answer", "start:gemini_0_0_",
                  R"(input:{"b": 2, "a": [1]})", "start:gemini_0_1_", "input:{}",
                  "start:gemini_1_0_", "input:{}", "done:tool_use:0/0/0/0"},
                 "parts");
  if (events.size() == 11) {
    // One tag for the whole stream.
    auto id = [&](int i) { return events[i].substr(6, events[i].rfind(':') - 6); };
    // Events 4, 6 and 8 are the three starts; the candidate and call numbers differ while the tag
    // stays the same.
    EXPECT_EQ(TagOf(id(4)), TagOf(id(6)));
    EXPECT_EQ(TagOf(id(4)), TagOf(id(8)));
  }
}

TEST_F(GeminiClientTest, ToolCallIdsDoNotRepeatAcrossTurns) {
  // Two turns, each calling one tool: the ids differ, so each function
  // response is sent with the name of its own call.
  std::vector<std::string> ids;
  // Each pass is a separate stream and so draws its own tag. Without the tag both calls would be
  // "gemini_0_0", and a result could be matched to the wrong tool.
  for (std::string name : {"Read", "Bash"}) {
    auto events = Stream(GeminiSse({FunctionCall(name)}));
    // Start, input and completion; the id is then cut out of the first.
    ASSERT_EQ(events.size(), 3u);
    ids.push_back(events[0].substr(6, events[0].rfind(':') - 6));
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[0].substr(0, 9), "gemini_0_");
  // Replays both turns as history, with each result following the call it answers. The builder
  // looks the function name up by id, so equal ids would give both responses one name.
  provider::ChatParams p = Params();
  p.messages.push_back({.role = "assistant", .content = {message::ToolUseBlock{ids[0], "Read"}}});
  p.messages.push_back({.role = "user", .content = {message::ToolResultBlock{ids[0], "file"}}});
  p.messages.push_back({.role = "assistant", .content = {message::ToolUseBlock{ids[1], "Bash"}}});
  p.messages.push_back({.role = "user", .content = {message::ToolResultBlock{ids[1], "ran"}}});
  auto body = BuildGeminiRequest(p);
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find(R"({"functionResponse":{"name":"Read","response":{"result":"file"}}})"),
            std::string::npos)
      << *body;
  EXPECT_NE(body->find(R"({"functionResponse":{"name":"Bash","response":{"result":"ran"}}})"),
            std::string::npos)
      << *body;
}

// Only the last event matters here: it carries the stop reason chosen from the whole stream and
// the final usage.
TEST_F(GeminiClientTest, StopReasonsAndUsage) {
  struct Case {
    std::vector<std::string> payloads;
    std::string last;
  };
  // Case one gives 100 - 30 = 70 input and 20 + 5 = 25 output tokens. In case two the input is
  // clamped to 0, and the later call beats the earlier MAX_TOKENS. In case three SAFETY replaces
  // MAX_TOKENS and counts as a normal end. A stream without events, and chunks that are null or
  // hold null candidates, still complete with zero usage.
  const Case cases[] = {
      {{R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":100,"cachedContentTokenCount":30,"candidatesTokenCount":20,"thoughtsTokenCount":5}})"},
       "done:max_tokens:70/25/30/0"},
      {{R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":1,"cachedContentTokenCount":30}})",
        FunctionCall("Read")},
       "done:tool_use:0/0/30/0"},
      {{R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})",
        R"({"candidates":[{"finishReason":"SAFETY"}]})"},
       "done:end_turn:0/0/0/0"},
      {{}, "done:end_turn:0/0/0/0"},
      {{"null", R"({"candidates":null,"Candidates":[]})"}, "done:end_turn:0/0/0/0"},
  };
  for (const Case& c : cases) {
    auto events = Stream(GeminiSse(c.payloads));
    // Guards the call of back(), which is undefined on an empty vector.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.last) << ::testing::PrintToString(c.payloads);
  }
}

TEST_F(GeminiClientTest, FailuresOfTheStream) {
  struct Case {
    std::string body;
    std::string last;
  };
  // Broken JSON, members of the wrong type, a top-level array, a number beyond 64 bits and nesting
  // that is too deep all fail while decoding. The last case decodes, but its block reason discards
  // the text "x" of the same chunk.
  const Case cases[] = {
      {GeminiSse({"{bad"}), "error:decode gemini sse: invalid character 'b'"},
      {GeminiSse({R"({"candidates":[{"index":"0"}]})"}), "error:decode gemini sse: "},
      {GeminiSse({R"({"candidates":[{"content":{"parts":[{"thought":"yes"}]}}]})"}),
       "error:decode gemini sse: "},
      {GeminiSse({R"([1])"}), "error:decode gemini sse: "},
      {GeminiSse({R"({"usageMetadata":{"promptTokenCount":99999999999999999999}})"}),
       "error:decode gemini sse: "},
      {GeminiSse({R"({"candidates":)" + std::string(20000, '[') + std::string(20000, ']') + "}"}),
       "error:decode gemini sse: invalid character '[' exceeded max depth"},
      {GeminiSse(
           {R"({"promptFeedback":{"blockReason":"OTHER"},"candidates":[{"content":{"parts":[{"text":"x"}]}}]})"}),
       "error:gemini blocked: OTHER"},
  };
  for (const Case& c : cases) {
    auto events = Stream(c.body);
    // Exactly one event: after an error no completion may follow, or the caller would take the
    // answer as finished.
    ASSERT_EQ(events.size(), 1u) << c.body << ::testing::PrintToString(events);
    EXPECT_TRUE(events[0].starts_with(c.last)) << events[0];
  }

  // A connection that breaks mid-event reports the read error as it is.
  auto events =
      Stream(Response::Sse(GeminiSse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})"}) +
                               "data: {\"cand",
                           0)
                 .Abort());
  // The complete event before the break is delivered first; the half-written one yields nothing
  // but the error.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "text:a");
  EXPECT_TRUE(events[1].starts_with("error:")) << events[1];
  EXPECT_EQ(events[1].find("read sse"), std::string::npos) << events[1];

  // A line starting with a colon is a comment in the event-stream format, not an event. The
  // connection then stays open and silent, so only the idle limit can end the call.
  gw_.Enqueue(Response::Sse(std::vector<fakegateway::Chunk>{{": ping\n\n"}}).Hang());
  auto stream = client_.ChatStream(base::Context::Background(), Params());
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(Drain(*stream),
            std::vector<std::string>{"error:stream idle timeout: no SSE event received for 300ms"});

  gw_.Enqueue(
      Response::Sse(std::vector<fakegateway::Chunk>{{GeminiSse({FunctionCall("Read")})}}).Hang());
  // The context is cancelled while the gateway holds the connection open, which leaves
  // cancellation as the way out of the read.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A separate client, because client_ gives up after 300ms of silence and its idle error could
  // get in before the cancellation.
  Gemini patient(gw_.BaseUrl(), nullptr);
  stream = patient.ChatStream(ctx, Params());
  ASSERT_TRUE(stream.has_value());
  // Waiting for the first event makes sure the stream is running, so the cancellation hits a read
  // in progress and not the opening of the call.
  ASSERT_TRUE((*stream)->Receive(ctx).has_value());
  cancel();
  auto rest = Drain(*stream);
  // At most the call's input, already queued; never an error or a completion.
  EXPECT_LE(rest.size(), 1u);
  for (const auto& e : rest) EXPECT_TRUE(e.starts_with("input:")) << e;
}

// When a call fails before any event, the error is the result of ChatStream or Chat itself and
// there is no stream to drain.
TEST_F(GeminiClientTest, CallsThatFailBeforeTheStream) {
  gw_.Enqueue(Response::Error(400, "input length exceeds the limit").Header("x-trace-id", "g1"));
  auto stream = client_.ChatStream(base::Context::Background(), Params());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().What(),
            "400: gemini stream: 400 Bad Request: input length exceeds the limit");
  // The same error answers two questions: whether the context was too long, which callers test
  // with Is, and which HTTP status came back, which As reads from the APIError.
  EXPECT_TRUE(base::Is(stream.error(), provider::kErrContextLengthExceeded));
  auto api = base::As<provider::APIError>(stream.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 400);
  // A refused call leaves one dump, which holds both the response headers and the error body.
  auto dumps = home_.Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("// x-trace-id: g1"), std::string::npos);
  EXPECT_NE(dumps[0].find("input length exceeds the limit"), std::string::npos);

  // A tool result with no tool use fails before anything is sent.
  provider::ChatParams p = Params();
  // Replaces the default message, so the result has no tool use before it and building the body
  // fails.
  p.messages = {message::Message{.role = "user", .content = {message::ToolResultBlock{"x", "y"}}}};
  auto chat = client_.Chat(base::Context::Background(), p);
  ASSERT_FALSE(chat.has_value());
  EXPECT_TRUE(chat.error().What().starts_with("gemini: ToolResultBlock references unknown"));

  // The token source fails, and its error is wrapped before any connection is made.
  Gemini failing(gw_.BaseUrl(),
                 [] { return base::Result<std::string>(base::Fail(base::Error("expired"))); });
  stream = failing.ChatStream(base::Context::Background(), Params());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().What(), "get auth token: expired");
  // Still only the rejected first call: neither the bad conversation nor the failed token reached
  // the gateway.
  EXPECT_EQ(gw_.Requests().size(), 1u);

  // Nobody listens: the transport error comes back unchanged, with a dump
  // of the request.
  home_.ClearDumps();
  // Nothing is expected to listen on port 1, so the connection is refused at once. The dumps were
  // cleared before, so the single one counted below belongs to this call.
  Gemini nowhere("http://127.0.0.1:1", nullptr);
  stream = nowhere.ChatStream(base::Context::Background(), Params());
  ASSERT_FALSE(stream.has_value());
  EXPECT_TRUE(stream.error().What().starts_with("Post \"http://127.0.0.1:1/v1beta/"))
      << stream.error().What();
  dumps = home_.Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("127.0.0.1:1"), std::string::npos) << dumps[0];
}

// Plays the fixture already used for the event test, this time through Chat, so the folded message
// can be set against the known events.
TEST_F(GeminiClientTest, ChatFoldsTheStream) {
  gw_.Enqueue(Response::Sse(
      fakegateway::WireBody(
          "gemini/streaming-success-thinking-function-call-thought-summary-signature.txt"),
      0));
  auto chat = client_.Chat(base::Context::Background(), Params());
  ASSERT_TRUE(chat.has_value()) << chat.error().What();
  // The two thinking deltas join into one block, and the call becomes the second; the boundary
  // event leaves no block of its own.
  ASSERT_EQ(chat->content.size(), 2u);
  const auto* thinking = std::get_if<message::ThinkingBlock>(&chat->content[0]);
  ASSERT_NE(thinking, nullptr);
  EXPECT_TRUE(thinking->thinking.starts_with("**Calculating the Days**"));
  EXPECT_NE(thinking->thinking.find("**Determining the Approach**"), std::string::npos);
  const auto* call = std::get_if<message::ToolUseBlock>(&chat->content[1]);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "now");
  EXPECT_EQ(call->input.text, "{}");
  // The signature arrives with the start event and must survive folding, since the next request
  // sends it back with the call.
  EXPECT_TRUE(call->signature.starts_with("CiIBVKhc7vB"));
  EXPECT_EQ(chat->stop_reason, "tool_use");
  // The same 38 input and 174 output tokens as in the event test.
  EXPECT_EQ(chat->usage, (message::TokenUsage{38, 174, 0, 0}));
}

// Follows one call into the span attributes: the request side is taken from the body that was
// sent, the response side from the parts collected during the stream.
TEST_F(GeminiClientTest, TraceCapture) {
  provider::ChatParams p = Params();
  p.system = {{"one"}, {""}, {"two"}};
  // Given as Read, Bash but expected as "Bash,Read", since the names are taken from the request
  // body, where the tools are sorted.
  p.tools = {{"Read", "", {}}, {"Bash", "", {}}};
  // Long texts are cut for the preview: of 600 characters 512 remain, hence the 88 bytes reported
  // as truncated, here and for the answer.
  p.messages.Mutable()[0].content.push_back(message::TextBlock{std::string(600, 'q')});
  // The base64 data is 16 characters long, the number the redaction mark must show.
  const std::string image = "data:image/png;base64,QUJDREVGR0hJSktM";
  // The answer comes in two chunks. Both texts and the finish reason must turn up in one output
  // attribute, which shows that the chunks were put together before recording.
  gw_.Enqueue(Response::Sse(
      GeminiSse({R"({"candidates":[{"content":{"parts":[{"text":")" + std::string(600, 'a') +
                     R"("}]}}]})",
                 R"({"candidates":[{"content":{"parts":[{"text":")" + image +
                     R"("}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":3}})"}),
      0));
  auto span = TracedStream(p);
  // A missing attribute reads as "<absent>", so a failed comparison tells it apart from an empty
  // one.
  auto attr = [&](std::string_view key) {
    return testing::SpanRecorder::Attr(span, key).value_or("<absent>");
  };
  EXPECT_EQ(attr("gen_ai.system_instructions"), "one\n\ntwo");
  EXPECT_EQ(attr("zedod.gen_ai.tool.count"), "2");
  EXPECT_EQ(attr("zedod.gen_ai.tool.names"), "Bash,Read");
  EXPECT_NE(attr("gen_ai.input.messages").find("...[truncated 88 bytes]"), std::string::npos);
  const std::string output = attr("gen_ai.output.messages");
  EXPECT_NE(output.find("...[truncated 88 bytes]"), std::string::npos) << output;
  EXPECT_NE(output.find("data:image/png;base64,[redacted 16 chars]"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("finishReason":"STOP")"), std::string::npos) << output;
}

}  // namespace
}  // namespace zedod::cli::llm
