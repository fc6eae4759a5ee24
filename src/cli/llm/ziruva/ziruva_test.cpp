/*
 * Drives the chat client against a local fake gateway and checks both directions: the request that
 * leaves, and the events, replies, errors, metrics, trace attributes and dump files that result. A
 * typical case queues canned responses on the gateway, builds a client from a Config, then drains
 * a stream or makes one plain call. Responses must be queued before the call that consumes them,
 * and they are served in order. The gateway's request log and the metric sink gather everything a
 * case does, across all its clients, so later counts include earlier calls. The fixture gives each
 * case its own HOME and clears two environment variables, which keeps dumps and credentials apart.
 * A separate table at the end checks how system instructions are turned into text.
 */
#include "cli/llm/ziruva/ziruva.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cli/llm/middleware/span_test_util.h"
#include "fakegateway/fake_gateway.h"
#include "message/utils.h"
#include "platform/trace/recorder.h"
#include "provider/aggregate.h"
#include "provider/error.h"
#include "testkit/recording_metric_sink.h"

namespace zedod::cli::llm::ziruva {
namespace {

namespace fs = std::filesystem;
using fakegateway::FakeGateway;
using FakeResponse = fakegateway::Response;
using namespace std::chrono_literals;

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. Scopes on the same variable may nest, since
  // destructors run in reverse order and each puts back what it found.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate the storage getenv returned. An unset
    // variable leaves old_ empty, which the destructor tells apart from a variable set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  // A bare pointer, so the name must outlive the object; callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened gives an empty string, so the failure shows up in the caller's
// content checks.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The trailing blank line ends the event, so results can be concatenated into a stream body. The
// data must stay on one line, because a raw newline in it would break the framing.
std::string Sse(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// Input tokens are 3 and output tokens 1 here; kEnd later raises the output to 2. A stream built
// from both therefore finishes as "done:end_turn,3,2".
const std::string kStart = Sse(
    "message_start",
    R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant",)"
    R"("content":[],"model":"x","stop_reason":null,"usage":{"input_tokens":3,"output_tokens":1}}})");
// Opens block 0, the index TextDelta uses by default and the one kEnd stops.
const std::string kTextStart =
    Sse("content_block_start",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
// The text passes through the JSON quoter, so quotes and control characters in it cannot break the
// payload. Passing an index that no start event opened is how StreamFailures provokes the
// missing-block error.
std::string TextDelta(std::string_view text, int index = 0) {
  std::string quoted;
  base::json::AppendQuoted(quoted, text);
  return Sse("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                        std::to_string(index) +
                                        R"(,"delta":{"type":"text_delta","text":)" + quoted + "}}");
}
// Order matters: the block stops, then message_delta brings the stop reason and final output
// count, then message_stop marks the message as whole. Without that last event the client reports
// a truncated stream.
const std::string kEnd =
    Sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
    Sse("message_delta",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})") +
    Sse("message_stop", R"({"type":"message_stop"})");

class ZiruvaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into its argument, so this must be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/ziruva-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    home_env_.emplace("HOME", home_.c_str());
  }
  // HOME still points at this directory here; the old value returns later, when home_env_ is
  // destroyed with the fixture.
  void TearDown() override { fs::remove_all(home_); }

  // The token source captures the fixture, so a client built from this must not call it after the
  // fixture is gone. Two retries allow three attempts in total, and delays of 1 to 2 ms keep the
  // retrying cases quick.
  Config GatewayConfig() {
    return Config{.base_url = gw_.BaseUrl() + "/code/api",
                  .token_source = [this]() -> base::Result<std::string> {
                    ++token_calls_;
                    return std::string("tok");
                  },
                  .retry = {.max_retries = 2, .initial_delay = 1ms, .max_delay = 2ms}};
  }
  // Clients made here share one sink, so metrics from several clients in a case add up in a single
  // list.
  std::shared_ptr<Ziruva> Client(Config config) {
    auto client = std::make_shared<Ziruva>(std::move(config));
    client->SetMetricSink(sink_);
    return client;
  }
  std::shared_ptr<Ziruva> Client() { return Client(GatewayConfig()); }

  // The model name carries a prefix and a dot on purpose: gateway mode sends it unchanged, while
  // direct mode rewrites it. The system block asks for caching; the user message does not, which
  // makes the marker the client adds visible in the request body.
  static provider::ChatParams Params() {
    return {.model = "anthropic/ziruva-apex-4.8",
            .system = {{.text = "sys", .cache = true}},
            .messages = {{.role = "user", .content = {message::TextBlock{.text = "hello"}}}},
            .max_tokens = 100};
  }

  // Every event of a stream until it closes.
  static std::vector<provider::StreamEvent> Drain(const provider::EventStream& stream) {
    // The ten seconds bound the whole drain, not each Receive.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    std::vector<provider::StreamEvent> out;
    while (auto e = stream->Receive(ctx)) out.push_back(std::move(*e));
    // Receive yields nothing both at the end of the stream and when the timeout expires. This
    // check separates the two, so a stream that hangs fails the case instead of passing as a short
    // one.
    EXPECT_TRUE(stream->Closed());
    cancel();
    return out;
  }

  // The stream's events and the error that ended it, if any.
  struct Outcome {
    std::vector<provider::StreamEvent> events;
    // Set when the last event was an ErrorEvent, which is then taken out of events.
    std::optional<base::Error> err;
  };
  // Queues its response behind any the caller queued earlier, so a case can place failures first
  // and let this one answer the final retry.
  Outcome Stream(FakeResponse response, Config config) {
    gw_.Enqueue(std::move(response));
    auto client = Client(std::move(config));
    auto stream = client->ChatStream(base::Context::Background(), Params());
    EXPECT_TRUE(stream.has_value());
    Outcome out{.events = Drain(*stream)};
    if (!out.events.empty()) {
      // Looks at the last event alone, since an error ends a stream. One arriving earlier would
      // stay in events and show up as "error:..." in Text.
      if (auto* e = std::get_if<provider::ErrorEvent>(&out.events.back())) {
        out.err = e->err;
        out.events.pop_back();
      }
    }
    return out;
  }
  Outcome Stream(FakeResponse response) { return Stream(std::move(response), GatewayConfig()); }

  // A missing directory means nothing was dumped. Directory order is unspecified, so callers check
  // that there is exactly one dump before reading the first.
  std::vector<std::string> Dumps() const {
    std::vector<std::string> out;
    fs::path dir = fs::path(home_) / ".zedod/error-dumps";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(ReadFile(e.path()));
    return out;
  }

  // Members are built in declaration order, so both variables are cleared before the gateway
  // exists and restored after it is gone.
  ScopedEnv auth_env_{"ANTHROPIC_AUTH_TOKEN", nullptr};
  ScopedEnv base_env_{"ANTHROPIC_BASE_URL", nullptr};
  std::string home_;
  // Optional because the directory name is not known until SetUp has created it.
  std::optional<ScopedEnv> home_env_;
  // Atomic, so the count holds even if the token source runs off the test's thread.
  std::atomic<int> token_calls_{0};
  std::shared_ptr<testkit::RecordingMetricSink> sink_ =
      std::make_shared<testkit::RecordingMetricSink>();
  // Declared last and therefore destroyed first, while the sink and the environment overrides are
  // still in place.
  FakeGateway gw_;
};

// Flattens an event to one string so that whole sequences can be compared as vectors with readable
// failures. Kinds without a branch become "boundary"; the expected lists here hold no such entry,
// so an extra event of that sort makes the comparison fail.
std::string Text(const provider::StreamEvent& e) {
  if (auto* t = std::get_if<provider::TextDeltaEvent>(&e)) return "text:" + t->text;
  if (auto* t = std::get_if<provider::ThinkingDeltaEvent>(&e)) return "thinking:" + t->thinking;
  if (auto* t = std::get_if<provider::SignatureDeltaEvent>(&e)) return "sig:" + t->signature;
  if (auto* t = std::get_if<provider::ToolUseStartEvent>(&e))
    return "tool:" + t->id + "," + t->name;
  if (auto* t = std::get_if<provider::ToolInputDeltaEvent>(&e)) return "input:" + t->partial_json;
  if (auto* t = std::get_if<provider::MessageCompleteEvent>(&e)) {
    return "done:" + t->stop_reason + "," + std::to_string(t->usage.input_tokens) + "," +
           std::to_string(t->usage.output_tokens);
  }
  if (auto* t = std::get_if<provider::ErrorEvent>(&e)) return "error:" + t->err.What();
  return "boundary";
}

// Replays recorded wire bodies and compares the aggregated reply as a whole: content blocks, stop
// reason and token usage.
TEST_F(ZiruvaTest, RecordedStreamsDecodeToTheirReplies) {
  using message::TextBlock;
  using message::ThinkingBlock;
  using message::ToolUseBlock;
  struct Case {
    std::string fixture;
    provider::ChatResponse want;
  };
  // Two entries pin less obvious rules. When max_tokens cuts a tool call short, its input is kept
  // as the raw partial text although that is not valid JSON. A refusal gives a reply with no
  // content blocks but with its usage intact.
  const std::vector<Case> cases = {
      {"anthropic-messages/basic_response.txt",
       {{TextBlock{.text = "Hello there!"}}, "end_turn", {.input_tokens = 11, .output_tokens = 6}}},
      {"anthropic-messages/tool_use_response.txt",
       {{TextBlock{.text = "I'll check the current weather in Paris for you."},
         ToolUseBlock{.id = "toolu_01NRLabsLyVHZPKxbKvkfSMn",
                      .name = "get_weather",
                      .input = {R"({"location": "Paris"})"}}},
        "tool_use",
        {.input_tokens = 377, .output_tokens = 65}}},
      {"anthropic-messages/incomplete_partial_json_response.txt",
       {{TextBlock{.text =
                       "I'll create a comprehensive tax guide for someone with multiple W2s and "
                       "save it in a file called taxes.txt. Let me do that for you now."},
         ToolUseBlock{.id = "toolu_01EKqbqmZrGRXy18eN7m9kvY",
                      .name = "make_file",
                      .input = {"{\"filename\": \"taxes.txt\", \"lines_of_text\": [\n\"# "
                                "COMPREHENSIVE TAX GUIDE FOR INDIVIDUALS WITH MULTIPLE "
                                "W-2s\",\n\"\",\n\"## INTRODUCTION\",\n\"\",\n\"Filing taxes"}}},
        "max_tokens",
        {.input_tokens = 450, .output_tokens = 124}}},
      {"anthropic-messages/missing_usage_response.txt",
       {{TextBlock{.text = "hi"}},
        "end_turn",
        {.input_tokens = 11,
         .output_tokens = 1,
         .cache_read_input_tokens = 5,
         .cache_creation_input_tokens = 3}}},
      {"anthropic-messages/refusal_response.txt",
       {{}, "refusal", {.input_tokens = 20, .output_tokens = 120}}},
      {"anthropic-messages/thinking_signature_delta.chunks.txt",
       {{ThinkingBlock{
             .thinking = "The previous result was 925. Now I need to divide that by "
                         "5.\n\n925 ÷ 5 = 185",
             .signature =
                 "EvQBCkYICxgCKkAxhD4NUKFzudtZ6NzbZdEiBACIScTzqjPViM596iWLZIk4EFKYYBj3B6Ptl3b0dcQv"
                 "/VeJBNbejNWIWRBn+KPNEgz6HWtKx7p+QRgKsEoaDGjsiqfht7gTRFYHiyIwD1VSmNqHxv3wy8KEMP+L"
                 "Yb/TC4UH3H97tuoaADARFFcA0phdfxnzKQxFnc9lwY+dKlzUsaKSUAFeu1bDL5ikZJ1vL0Fkz6JjoFke"
                 "0L/wOJRIUDUlDUOFJ1tZ3ea7g6LGE/5hwuvWgLwewdcm64d+43l7F57XrOmqNd6flI2K/oPr/4yzNgvi"
                 "/EhT6Ca17BgB"},
         TextBlock{.text = "925 ÷ 5 = 185"}},
        "end_turn",
        {.input_tokens = 69, .output_tokens = 53}}},
  };
  for (const Case& c : cases) {
    // Small chunks split lines, events and multi-byte characters.
    gw_.Enqueue(FakeResponse::Sse(fakegateway::WireBody(c.fixture), 7));
    // A new client per fixture, so no state carries over from one reply to the next.
    auto client = Client();
    auto stream = client->ChatStream(base::Context::Background(), Params());
    ASSERT_TRUE(stream.has_value());
    auto reply = provider::AggregateStream(base::Context::Background(), *stream);
    ASSERT_TRUE(reply.has_value()) << c.fixture << ": " << reply.error().What();
    EXPECT_EQ(*reply, c.want) << c.fixture;
  }
  // One record per stream, not per event or chunk: six fixtures give six records, gathered from
  // six clients through the shared sink.
  EXPECT_EQ(sink_->Named("zedod.llm.api.calls").size(), cases.size());
  for (const auto& r : sink_->Named("zedod.llm.api.calls"))
    EXPECT_EQ(r.tags.at("status"), "success");
}

TEST_F(ZiruvaTest, StreamEventsInOrderWithMetrics) {
  auto out = Stream(
      FakeResponse::Sse(fakegateway::WireBody("anthropic-messages/tool_use_response.txt"), 0));
  ASSERT_FALSE(out.err) << out.err->What();
  std::vector<std::string> got;
  for (const auto& e : out.events) got.push_back(Text(e));
  // Deltas are passed on as they arrive, not merged, and an empty one still counts as an event.
  // The input fragments join to {"location": "Paris"}: the empty piece, {"locati, on": "P, ar and
  // is"}.
  const std::vector<std::string> want = {
      "text:I",
      "text:'ll check the current weather in Paris for you.",
      "tool:toolu_01NRLabsLyVHZPKxbKvkfSMn,get_weather",
      "input:",
      R"(input:{"locati)",
      R"(input:on": "P)",
      "input:ar",
      R"(input:is"})",
      "done:tool_use,377,65",
  };
  EXPECT_EQ(got, want);
  // Time to first token is recorded once per stream, however many deltas follow.
  EXPECT_EQ(sink_->Named("zedod.llm.api.ttft_ms").size(), 1u);
  auto calls = sink_->Named("zedod.llm.api.calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tags.at("stop_reason"), "tool_use");
  EXPECT_EQ(calls[0].tags.at("provider"), "anthropic");
}

TEST_F(ZiruvaTest, GatewayModeRequest) {
  gw_.Enqueue(FakeResponse::Sse(kStart + kTextStart + TextDelta("x") + kEnd, 0));
  auto client = Client();
  EXPECT_FALSE(client->direct_api());
  client->SetHeader("X-Session-ID", "s-1");
  // Setting a header again replaces its value; the request below carries s-2.
  client->SetHeader("X-Session-ID", "s-2");
  testing::SpanRecorder spans;
  // The stream is drained inside Capture because the recorded reply is built from the accumulated
  // message, which is complete only at the end.
  auto span =
      spans.Capture([&](const base::Context& ctx) { Drain(*client->ChatStream(ctx, Params())); });
  // The streamed reply is recorded once, from the accumulated message.
  EXPECT_EQ(testing::SpanRecorder::Attr(span, "zedod.gen_ai.wire.response"),
            R"({"id":"m","type":"message","role":"assistant","model":"x","content":[)"
            R"({"text":"x","type":"text"}],"stop_reason":"end_turn","stop_sequence":null,)"
            R"("usage":{"input_tokens":3,"output_tokens":2,"cache_read_input_tokens":0,)"
            R"("cache_creation_input_tokens":0}})");
  auto requests = gw_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/code/api/v1/messages");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  // With a token source the bearer token carries the credential, and the API key header holds just
  // this fixed word.
  EXPECT_EQ(r.Header("X-Api-Key"), "unused");
  EXPECT_EQ(r.Header("X-Session-ID"), "s-2");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.HasHeader("User-Agent"));
  // Pins the exact bytes, key order included. The "hello" block carries a cache_control that
  // Params did not ask for, so the client added it; the one on "sys" follows from its cache flag.
  EXPECT_EQ(r.body,
            R"({"model":"anthropic/ziruva-apex-4.8","max_tokens":100,"messages":[{"role":"user",)"
            R"("content":[{"type":"text","text":"hello","cache_control":{"type":"ephemeral"}}]}],)"
            R"("system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],)"
            R"("stream":true})");
  // One attempt asks for the token once.
  EXPECT_EQ(token_calls_, 1);
}

TEST_F(ZiruvaTest, DirectModeRequest) {
  // The trailing slash is deliberate: the path must come out as /direct/v1/messages, without a
  // doubled slash. The temporary string may die after this statement because setenv copies the
  // value.
  ScopedEnv base("ANTHROPIC_BASE_URL", (gw_.BaseUrl() + "/direct/").c_str());
  // Runs once without the token variable and once with it. The cast gives both list elements the
  // same type, which the loop needs to deduce the list's type.
  for (const char* env_token : {static_cast<const char*>(nullptr), "envtok"}) {
    ScopedEnv auth("ANTHROPIC_AUTH_TOKEN", env_token);
    gw_.Enqueue(FakeResponse::Sse(kStart + kTextStart + TextDelta("x") + kEnd, 0));
    // The URL argument loses to ANTHROPIC_BASE_URL, as the requests arriving at gw_ show. The
    // token source fails the case if it is called at all.
    auto client = NewDefaultZiruva("sk-user", "http://127.0.0.1:1/unused", [] {
      ADD_FAILURE() << "token source used in direct mode";
      return base::Result<std::string>("no");
    });
    EXPECT_TRUE(client->direct_api());
    client->SetHeader("X-Session-ID", "s-1");
    auto events = Drain(*client->ChatStream(base::Context::Background(), Params()));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Text(events.back()), "done:end_turn,3,2");
  }
  // Gateway mode: the token source's bearer replaces the variable's.
  ScopedEnv auth("ANTHROPIC_AUTH_TOKEN", "envtok");
  gw_.Enqueue(FakeResponse::Sse(kStart + kEnd, 0));
  // The temporary client lives until the end of this statement, so the drain finishes before it is
  // destroyed. Destroying it sooner would end the stream early.
  Drain(*Client()->ChatStream(base::Context::Background(), Params()));

  auto requests = gw_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Requests 0 and 1 come from the direct-mode loop, in order. There anthropic/ziruva-apex-4.8 is
  // sent as ziruva-apex-4-8: the prefix goes and the dot becomes a dash.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].path, "/direct/v1/messages");
    EXPECT_EQ(requests[i].Header("X-Api-Key"), "sk-user");
    EXPECT_EQ(requests[i].Header("X-Session-ID"), "s-1");
    EXPECT_NE(requests[i].body.find(R"("model":"ziruva-apex-4-8")"), std::string::npos);
  }
  // Without the variable no Authorization header is sent at all; with it, the value goes out as a
  // bearer token next to the API key.
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer envtok");
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer tok");
}

TEST_F(ZiruvaTest, NonStreamingChatWithTrace) {
  testing::SpanRecorder spans;
  // 306 characters with a colon among them, over the 256 that the check below allows, so the id
  // has to be rewritten.
  const std::string long_id = "toolu:" + std::string(300, 'x');
  // Five content blocks are sent and four are expected back: the server_tool_use block is left out
  // of the reply. The tool input has odd spacing, a number with a trailing zero and keys out of
  // alphabetical order, to show what is kept.
  gw_.Enqueue(FakeResponse::Json(
      R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[)"
      R"({"type":"thinking","thinking":"plan","signature":"s1"},)"
      R"({"type":"redacted_thinking","data":"opaque"},)"
      R"({"type":"server_tool_use","id":"srv","name":"web_search","input":{}},)"
      R"({"type":"text","text":"done"},)"
      R"({"type":"tool_use","id":")" +
      long_id +
      R"(","name":"Read","input":{ "z": 1.50, "a": [true] }}],)"
      R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":5,)"
      R"("output_tokens":6,"cache_read_input_tokens":7,"cache_creation_input_tokens":8}})"));
  auto client = Client();
  provider::ChatParams params = Params();
  params.tools = {{.name = "Read", .input_schema = {R"({"type":"object"})"}}};
  // Starts out as an error, so a call that never assigned it would fail the has_value check.
  base::Result<provider::ChatResponse> reply = base::Fail(base::Error("not called"));
  auto span = spans.Capture([&](const base::Context& ctx) { reply = client->Chat(ctx, params); });
  ASSERT_TRUE(reply.has_value()) << reply.error().What();
  // The tool input loses its whitespace but keeps its key order and the literal 1.50, so it is
  // compacted as text and not parsed and written anew.
  const provider::ChatResponse want{
      {message::ThinkingBlock{.thinking = "plan", .signature = "s1"},
       message::RedactedThinkingBlock{.data = "opaque"}, message::TextBlock{.text = "done"},
       message::ToolUseBlock{.id = message::NormalizeToolUseID(long_id),
                             .name = "Read",
                             .input = {R"({"z":1.50,"a":[true]})"}}},
      "tool_use",
      {5, 6, 7, 8}};
  EXPECT_EQ(*reply, want);
  // Index 3 is the tool call because the dropped block leaves no gap.
  EXPECT_LE(std::get<message::ToolUseBlock>(reply->content[3]).id.size(), 256u);
  // A plain call omits the stream key altogether instead of sending false.
  EXPECT_EQ(gw_.Requests().at(0).body.find("\"stream\""), std::string::npos);

  auto attr = [&](std::string_view key) {
    return testing::SpanRecorder::Attr(span, key).value_or("<none>");
  };
  // The cache marker follows the text on its own line, the same form ExtractSystemInstructionsTest
  // expects.
  EXPECT_EQ(attr("gen_ai.system_instructions"), "sys\n[cache_control: {\"type\":\"ephemeral\"}]");
  EXPECT_EQ(attr("zedod.gen_ai.tool.names"), "Read");
  // Holds the scalar settings alone; messages, system text and tools are not repeated in it.
  EXPECT_EQ(attr("gen_ai.request.params"),
            R"({"max_tokens":100,"model":"anthropic/ziruva-apex-4.8"})");
  EXPECT_NE(attr("zedod.gen_ai.wire.response").find("msg_1"), std::string::npos);
  auto calls = sink_->Named("zedod.llm.api.calls");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tags.at("status"), "success");
}

TEST_F(ZiruvaTest, StreamFailures) {
  // A valid opening that yields one delta. Cases built on it also show that text received before a
  // failure is still delivered.
  const std::string base = kStart + kTextStart + TextDelta("Hel");
  struct Case {
    std::string name;
    FakeResponse response;
    std::vector<std::string> events;  // before the error
    // The exact text, or "" for the transport's read error (not the truncation).
    std::string error;
    // Whether the error must also match kErrContextLengthExceeded. It is checked for every case,
    // so the false default is an expectation too.
    bool context_length = false;
  };
  const std::string overloaded = R"({"type":"error","error":{"type":"overloaded_error"}})";
  const std::string too_long =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})";
  std::vector<Case> cases;
  cases.push_back({"error event",
                   FakeResponse::Sse(base + Sse("error", overloaded), 0),
                   {"text:Hel"},
                   "received error while streaming: " + overloaded});
  // The message text marks this as a context-length failure, while the error still quotes the
  // payload unchanged.
  cases.push_back({"context-length error event",
                   FakeResponse::Sse(base + Sse("error", too_long), 0),
                   {"text:Hel"},
                   "received error while streaming: " + too_long,
                   true});
  // Sends the same bytes as the next case. A clean close reads as truncation, while an aborted
  // connection must report something else.
  cases.push_back({"clean end without message_stop",
                   FakeResponse::Sse(base, 0),
                   {"text:Hel"},
                   "stream truncated: connection closed without message_stop event"});
  cases.push_back(
      {"abrupt close between events", FakeResponse::Sse(base, 0).Abort(), {"text:Hel"}, ""});
  // The half-received event is still decoded at the break, so {"ty fails as JSON and that error is
  // the one reported.
  cases.push_back({"abrupt close mid-event",
                   FakeResponse::Sse(base + "event: content_block_delta\ndata: {\"ty", 0).Abort(),
                   {"text:Hel"},
                   "decode content_block_delta event: unexpected end of JSON input"});
  // No start event precedes the delta, so no block is open and the error names the index it asked
  // for.
  cases.push_back(
      {"delta for a block that does not exist",
       FakeResponse::Sse(kStart + TextDelta("x", 3), 0),
       {},
       "received event of type content_block_delta but there was no content block at index 3"});
  cases.push_back({"payload not JSON",
                   FakeResponse::Sse(kStart + Sse("content_block_delta", "{nope"), 0),
                   {},
                   "decode content_block_delta event: invalid character 'n' looking for beginning "
                   "of object key string"});
  // 20000 open brackets must end in an ordinary error. Its wording is left open; it just must not
  // claim truncation.
  cases.push_back({"payload nested too deep",
                   FakeResponse::Sse(kStart + Sse("message_delta", std::string(20000, '[')), 0),
                   {},
                   ""});
  // Valid JSON without a content_block member, so it passes the parser and must be refused by the
  // check after it.
  cases.push_back({"start without its block",
                   FakeResponse::Sse(kStart + Sse("content_block_start", R"({"index":0})"), 0),
                   {},
                   "content_block_start without a content block"});
  // The loop is over non-const cases because each response is moved into the gateway; the name and
  // expectations stay usable afterwards.
  for (Case& c : cases) {
    Outcome out = Stream(std::move(c.response));
    std::vector<std::string> got;
    for (const auto& e : out.events) got.push_back(Text(e));
    EXPECT_EQ(got, c.events) << c.name;
    // Stops here when there is no error, since the checks below dereference it.
    ASSERT_TRUE(out.err) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(out.err->What(), c.error) << c.name;
    } else {
      EXPECT_EQ(out.err->What().find("stream truncated"), std::string::npos) << c.name;
      EXPECT_FALSE(out.err->What().empty()) << c.name;
    }
    EXPECT_EQ(base::Is(*out.err, provider::kErrContextLengthExceeded), c.context_length) << c.name;
  }
  // Failures inside a 200 stream count as "other", the context-length one included; an HTTP 500 is
  // labelled api_5xx in RetriesThenSucceedsOrGivesUp.
  for (const auto& r : sink_->Named("zedod.llm.api.calls")) {
    EXPECT_EQ(r.tags.at("status"), "error");
    EXPECT_EQ(r.tags.at("error_type"), "other");
  }
  EXPECT_TRUE(Dumps().empty());  // the responses themselves were fine
}

TEST_F(ZiruvaTest, HTTPFailures) {
  const std::string body =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})";
  // An HTTP error does not make ChatStream itself fail: the call returns a stream whose sole event
  // is the error. The request-id header ends up in the error text, x-trace-id in the dump.
  Outcome out = Stream(
      FakeResponse::Error(400, body).Header("x-trace-id", "tr-1").Header("request-id", "req_9"));
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.events.empty());
  EXPECT_EQ(out.err->What(), "400: POST \"" + gw_.BaseUrl() +
                                 "/code/api/v1/messages\": 400 Bad Request (Request-ID: req_9) " +
                                 body);
  // The typed error stays reachable, so callers can read the status without parsing the text.
  const provider::APIError* api = base::As<provider::APIError>(*out.err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status_code, 400);
  EXPECT_EQ(gw_.Requests().size(), 1u);  // a 400 is not retried
  auto dumps = Dumps();
  // Must stop on a mismatch, because the lines below index the first dump.
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("// Status: 400\n"), std::string::npos);
  EXPECT_NE(dumps[0].find("// x-trace-id: tr-1\n"), std::string::npos);
  // The body sent has no space after the colon, so finding one here shows that the dump reformats
  // the JSON.
  EXPECT_NE(dumps[0].find("\"message\": \"bad\""), std::string::npos);

  // An overflow named by a 400 is a context-length failure with its status.
  auto client = Client();
  // Recognition rests on the message alone, as this body has no error type. The capital P here and
  // the lower-case form in StreamFailures both match.
  gw_.Enqueue(
      FakeResponse::Error(400, R"({"error":{"message":"Prompt is too long: 300000 tokens"}})"));
  auto chat = client->Chat(base::Context::Background(), Params());
  ASSERT_FALSE(chat.has_value());
  EXPECT_TRUE(base::Is(chat.error(), provider::kErrContextLengthExceeded));
  ASSERT_NE(base::As<provider::APIError>(chat.error()), nullptr);
  EXPECT_EQ(base::As<provider::APIError>(chat.error())->status_code, 400);
}

TEST_F(ZiruvaTest, RetriesThenSucceedsOrGivesUp) {
  // Stream queues its own response after these two, so the attempts meet 429, 503 and then 200.
  // That makes three requests, exactly the limit of one attempt plus two retries.
  gw_.Enqueue(FakeResponse::Error(429, R"({"error":"slow down"})").Header("retry-after-ms", "5"));
  gw_.Enqueue(FakeResponse::Error(503, "busy"));
  Outcome ok = Stream(FakeResponse::Sse(kStart + kTextStart + TextDelta("x") + kEnd, 0));
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(gw_.Requests().size(), 3u);

  // Three failures use up all attempts, and the status of the failure is handed to the caller. The
  // request log keeps growing: 3 from before plus 3 gives 6.
  for (int i = 0; i < 3; ++i) gw_.Enqueue(FakeResponse::Error(500, "down"));
  auto chat = Client()->Chat(base::Context::Background(), Params());
  ASSERT_FALSE(chat.has_value());
  EXPECT_EQ(chat.error().Status(), 500);
  EXPECT_EQ(gw_.Requests().size(), 6u);
  auto calls = sink_->Named("zedod.llm.api.calls");
  // Metrics count calls, not attempts: six requests make two records, and the second belongs to
  // the call that gave up.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].tags.at("error_type"), "api_5xx");
}

TEST_F(ZiruvaTest, TokenSourceFailureSendsNothing) {
  Config config = GatewayConfig();
  // The source is asked again on each attempt, so a source that keeps failing is called three
  // times: once at first and once per retry.
  config.token_source = [this]() -> base::Result<std::string> {
    ++token_calls_;
    return base::Fail(base::Error("not logged in"));
  };
  // Stream needs a response to queue, but this one is never served because no request goes out.
  Outcome out = Stream(FakeResponse::Json("{}"), config);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->What(), "get auth token: not logged in");
  EXPECT_EQ(token_calls_, 3);  // the library's retries
  EXPECT_TRUE(gw_.Requests().empty());
  // A failure before any request exists leaves no dump.
  EXPECT_TRUE(Dumps().empty());
}

TEST_F(ZiruvaTest, TransportFailureDumpsTheRequestAlone) {
  Config config = GatewayConfig();
  {
    // Destroying this gateway at the end of the block leaves an address that nothing answers on.
    // Its URL is copied out first.
    FakeGateway gone;
    config.base_url = gone.BaseUrl();
  }
  config.retry.max_retries = 0;
  auto chat = Client(config)->Chat(base::Context::Background(), Params());
  ASSERT_FALSE(chat.has_value());
  // APIError stands for an HTTP answer, and none came, so the error must not convert to one.
  EXPECT_EQ(base::As<provider::APIError>(chat.error()), nullptr);
  auto dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("// URL: " + config.base_url + "/v1/messages\n"), std::string::npos);
  // The status line and response section are left out, not written empty, when no response
  // arrived.
  EXPECT_EQ(dumps[0].find("// Status:"), std::string::npos);
  EXPECT_EQ(dumps[0].find("// --- response ---"), std::string::npos);
  EXPECT_NE(dumps[0].find("\"model\": \"anthropic/ziruva-apex-4.8\""), std::string::npos);
}

TEST_F(ZiruvaTest, CancelMidStreamStopsAtOnce) {
  // Hang keeps the connection open after the delta, so cancelling is the thing that ends this
  // stream.
  gw_.Enqueue(FakeResponse::Sse(kStart + kTextStart + TextDelta("first"), 0).Hang());
  auto client = Client();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto stream = client->ChatStream(ctx, Params());
  ASSERT_TRUE(stream.has_value());
  // Receive is given Background and not ctx. After the cancel, the second Receive can thus return
  // only because the stream itself ended, not because its own wait was cancelled.
  auto first = (*stream)->Receive(base::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(Text(*first), "text:first");
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  auto next = (*stream)->Receive(base::Context::Background());
  auto elapsed = std::chrono::steady_clock::now() - t0;
  // A cancelled stream closes without an ErrorEvent. The message is evaluated on failure alone,
  // when next does hold an event.
  EXPECT_FALSE(next.has_value()) << Text(*next);
  EXPECT_LT(elapsed, 100ms);
  EXPECT_TRUE((*stream)->Closed());
  // The hung request must finish on the gateway's side too, so a cancel does not leave it running.
  EXPECT_TRUE(gw_.WaitForIdle(2s));
  auto calls = sink_->Named("zedod.llm.api.calls");
  ASSERT_EQ(calls.size(), 1u);
  // Cancelling has its own status and is not counted as an error.
  EXPECT_EQ(calls[0].tags.at("status"), "cancelled");
}

TEST_F(ZiruvaTest, IdleLimitEndsTheStream) {
  Config config = GatewayConfig();
  config.idle_limit = 150ms;
  // Keep-alive comments do not count as events.
  auto chunks = std::vector<fakegateway::Chunk>{{kStart}};
  // Four comments 50 ms apart last about 200 ms, so the 150 ms limit runs out while the connection
  // is still active.
  for (auto& c : fakegateway::KeepAlives(4, 50ms)) chunks.push_back(c);
  Outcome out = Stream(FakeResponse::Sse(chunks).Hang(), config);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->What(), "stream idle timeout: no SSE event received for 150ms");
  // A stall has its own metric, tagged with the model and nothing else.
  auto stalls = sink_->Named("zedod.llm.stream.stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0].tags, (provider::MetricTags{{"model", "anthropic/ziruva-apex-4.8"}}));
}

// Every event restarts the idle limit, pings included: a stream that keeps
// sending them outlives the limit many times over.
TEST_F(ZiruvaTest, PingsKeepTheStreamAlive) {
  Config config = GatewayConfig();
  config.idle_limit = 1s;
  std::vector<fakegateway::Chunk> chunks = {{kStart + kTextStart}};
  // Fifteen pings and the final chunk, each 200 ms after the one before, take about 3.2 s against
  // a limit of 1 s. No single gap comes near the limit.
  for (int i = 0; i < 15; ++i) chunks.push_back({Sse("ping", R"({"type": "ping"})"), 200ms});
  chunks.push_back({TextDelta("late") + kEnd, 200ms});
  auto t0 = std::chrono::steady_clock::now();
  Outcome out = Stream(FakeResponse::Sse(chunks), config);
  // The lower bound shows that the pauses really took place; without them the case would prove
  // nothing about the limit.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(out.err) << out.err->What();
  // Pings restart the limit but are not passed on: the text and the completion are the two events.
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(Text(out.events[0]), "text:late");
  EXPECT_TRUE(sink_->Named("zedod.llm.stream.stall").empty());
}

// An answer that is no event stream says what arrived, quoted, instead of
// calling itself a truncated stream.
TEST_F(ZiruvaTest, AnswerThatIsNoStreamSaysWhatArrived) {
  // Holds raw escape bytes. The expected error shows each as the four visible characters \x1b, so
  // quoting it in a terminal cannot change colours.
  FakeResponse html = FakeResponse::Json("<h1>\x1b[31mdown\x1b[0m</h1>");
  // Json may already have set a Content-Type, so the headers are emptied to leave text/html as the
  // single one.
  html.headers.clear();
  html.Header("Content-Type", "text/html; charset=utf-8");
  struct Case {
    std::string name;
    FakeResponse response;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"json", FakeResponse::Json(R"({"ok":true})"),
                   R"(not an event stream: 200 OK, Content-Type "application/json", body )"
                   R"("{\"ok\":true}")"});
  cases.push_back({"html with escapes", html,
                   R"(not an event stream: 200 OK, Content-Type "text/html; charset=utf-8", )"
                   R"(body "<h1>\x1b[31mdown\x1b[0m</h1>")"});
  // The quoted body is cut at 200 of its 5000 characters, and the dots stand outside the closing
  // quote to mark the cut.
  cases.push_back({"long body", FakeResponse::Json(std::string(5000, 'z')),
                   R"(not an event stream: 200 OK, Content-Type "application/json", body ")" +
                       std::string(200, 'z') + "\"..."});
  for (Case& c : cases) {
    Outcome out = Stream(std::move(c.response));
    ASSERT_TRUE(out.err) << c.name;
    EXPECT_EQ(out.err->What(), c.error) << c.name;
    EXPECT_TRUE(out.events.empty()) << c.name;
  }
}

// A request that cannot be built, or that the endpoint sends to another
// origin, fails at once: one attempt, nothing at the other origin.
TEST_F(ZiruvaTest, UnsendableRequestsAreNotRetried) {
  // A second gateway listens at a different address, which makes it another origin.
  FakeGateway elsewhere;
  // Answers by path: the first redirects to the other gateway, the second to a path on this one,
  // and any other gets a full stream. Status 307 keeps the method and body, so the followed
  // request is again a complete POST.
  gw_.SetHandler([&](const fakegateway::RecordedRequest& r) {
    FakeResponse redirect = FakeResponse::Error(307, "");
    if (r.path == "/code/api/v1/messages") {
      redirect.Header("Location", elsewhere.BaseUrl() + "/v1/messages");
    } else if (r.path == "/same/v1/messages") {
      redirect.Header("Location", "/moved/v1/messages");
    } else {
      return FakeResponse::Sse(kStart + kTextStart + TextDelta("moved") + kEnd, 0);
    }
    return redirect;
  });

  // The response passed in is a placeholder, since the handler decides what is sent.
  Outcome cross = Stream(FakeResponse::Json("{}"), GatewayConfig());
  ASSERT_TRUE(cross.err);
  EXPECT_EQ(cross.err->What(), "Post \"" + gw_.BaseUrl() +
                                   "/code/api/v1/messages\": redirect to another origin refused: " +
                                   elsewhere.BaseUrl() + "/v1/messages");
  EXPECT_TRUE(base::Is(*cross.err, provider::kErrRequestNotSendable));
  // One request and one token call although the config allows two retries: kErrRequestNotSendable
  // ends the attempts.
  EXPECT_EQ(gw_.Requests().size(), 1u);
  EXPECT_EQ(token_calls_, 1);
  EXPECT_TRUE(elsewhere.Requests().empty());

  // Within the origin the redirect is followed, the token still sent.
  Config same = GatewayConfig();
  same.base_url = gw_.BaseUrl() + "/same";
  Outcome moved = Stream(FakeResponse::Json("{}"), same);
  ASSERT_FALSE(moved.err) << moved.err->What();
  // One request from the refused redirect, then the original and the redirected one.
  ASSERT_EQ(gw_.Requests().size(), 3u);
  EXPECT_EQ(gw_.Requests()[2].path, "/moved/v1/messages");
  EXPECT_EQ(gw_.Requests()[2].Header("Authorization"), "Bearer tok");

  // An unclosed IPv6 bracket, a scheme that is not HTTP, and text with no scheme.
  for (std::string bad : {"http://[::1", "ftp://example.com", "no scheme at all"}) {
    Config broken = GatewayConfig();
    broken.base_url = bad;
    // The counter belongs to the fixture, so it is reset for each URL.
    token_calls_ = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto chat = Client(broken)->Chat(base::Context::Background(), Params());
    ASSERT_FALSE(chat.has_value()) << bad;
    EXPECT_TRUE(base::Is(chat.error(), provider::kErrRequestNotSendable)) << chat.error().What();
    // The token is fetched once even though the URL is unusable; a higher count would mean the
    // failure was retried.
    EXPECT_EQ(token_calls_, 1) << bad;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << bad;
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(ZiruvaTest, DestroyingTheClientEndsItsStreams) {
  gw_.Enqueue(FakeResponse::Sse(kStart, 0).Hang());
  auto client = Client();
  auto stream = client->ChatStream(base::Context::Background(), Params());
  ASSERT_TRUE(stream.has_value());
  auto t0 = std::chrono::steady_clock::now();
  // Drops the test's reference to the client while the response still hangs. Destruction must not
  // wait for the gateway to finish.
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // The stream object outlives its client and can still be read. Drain checks that it is closed,
  // and the empty result shows that no error event was added.
  EXPECT_TRUE(Drain(*stream).empty());
}

TEST_F(ZiruvaTest, HostileDeltas) {
  // A single 1 MiB delta. Sent in pieces of 4096 bytes it arrives in over 250 parts, yet must come
  // out as one event.
  const std::string big(1 << 20, 'b');
  const std::string long_id = std::string(300, 'i') + ":x";
  std::string tool_start =
      Sse("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{)"
                                 R"("type":"tool_use","id":")" +
                                     long_id + R"(","name":"Bash","input":{}}})");
  // Byte 0xff is not valid UTF-8 and must come back as the replacement character, while the NUL
  // after it survives; std::string needs the explicit length because of that NUL. The unknown
  // event has a payload that is not JSON and is skipped, whereas the same sort of payload in a
  // known event ends the stream in StreamFailures.
  Outcome out = Stream(FakeResponse::Sse(
      kStart + kTextStart + TextDelta(big) + TextDelta("a\xff" + std::string("\0z", 2)) +
          Sse("ping", "{}") + Sse("unknown_event", "not json at all") + tool_start + kEnd,
      4096));
  ASSERT_FALSE(out.err) << out.err->What();
  // Two texts, the tool start and the completion. The tool block at index 1 is never stopped, and
  // the message completes all the same.
  ASSERT_EQ(out.events.size(), 4u);
  EXPECT_EQ(Text(out.events[0]), "text:" + big);
  EXPECT_EQ(Text(out.events[1]), "text:a\xef\xbf\xbd" + std::string("\0z", 2));
  auto* start = std::get_if<provider::ToolUseStartEvent>(&out.events[2]);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->id, message::NormalizeToolUseID(long_id));
  EXPECT_LE(start->id.size(), 256u);
}

}  // namespace
}  // namespace zedod::cli::llm::ziruva

namespace zedod::cli::llm::ziruva {
namespace {

// Takes the raw JSON of a system prompt, which may be a string, one block or a list of blocks, and
// gives readable text. Input it cannot read gives an empty string, not an error.
TEST(ExtractSystemInstructionsTest, Forms) {
  // Blocks are joined by a blank line, and a cache_control is copied with its own spacing. Empty
  // texts, null items and a null cache_control add nothing. Key case does not matter, as "Text"
  // shows. A plain string keeps its outer spaces unless it is blank throughout. One element of the
  // wrong type voids the whole result: [{"text":"a"},"b"] gives "" and not "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"type":"text","text":"a"},{"text":"b","cache_control":{ "type": "ephemeral" }}])",
       "a\n\nb\n[cache_control: { \"type\": \"ephemeral\" }]"},
      {R"([{"text":""},{"text":"c","cache_control":null},null])", "c"},
      {R"({"Text":"one","cache_control":{"type":"ephemeral"}})",
       "one\n[cache_control: {\"type\":\"ephemeral\"}]"},
      {R"("  plain  ")", "  plain  "},
      {R"("   ")", ""},
      {R"([{"text":""}])", ""},
      {R"([{"text":1}])", ""},
      {R"([{"text":"a"},"b"])", ""},
      {"42", ""},
      {"not json", ""},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(ExtractSystemInstructions(raw), want) << raw;
}

}  // namespace
}  // namespace zedod::cli::llm::ziruva
