#include "platform/anthropic/anthropic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fakegateway/fake_gateway.h"

namespace zedod::platform::anthropic {
namespace {

using namespace std::chrono_literals;

TEST(AnthropicTest, MessagesURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "https://api.anthropic.com/v1/messages"},
      {"http://h:1/code/api", "http://h:1/code/api/v1/messages"},
      {"http://h:1/code/api/", "http://h:1/code/api/v1/messages"},
      {"http://h:1", "http://h:1/v1/messages"},
      {"http://h:1/p?q=1#f", "http://h:1/p/v1/messages"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(MessagesURL(base), want) << base;
}

TEST(AnthropicTest, RetryDelay) {
  RetryPolicy policy;  // 500 ms doubling, at most 8 s
  http::Headers none;
  EXPECT_EQ(RetryDelay(policy, 0, nullptr, 0), 500ms);
  EXPECT_EQ(RetryDelay(policy, 1, &none, 0), 1000ms);
  EXPECT_EQ(RetryDelay(policy, 1, &none, 0.999), 750ms);  // at most a quarter less
  EXPECT_EQ(RetryDelay(policy, 9, &none, 0), 8000ms);
  struct Case {
    std::string name, value;
    std::chrono::milliseconds want;
  };
  const std::vector<Case> cases = {
      {"retry-after-ms", "250", 250ms},
      {"retry-after", "2", 2000ms},
      {"retry-after", "0.5", 500ms},
      {"retry-after", "61", 1000ms},  // beyond a minute: our own backoff
      {"retry-after", "-1", 1000ms},
      {"retry-after", "Wed, 21 Oct", 1000ms},  // dates are not read
      {"retry-after-ms", "1e400", 1000ms},
  };
  for (const Case& c : cases) {
    http::Headers h;
    h.Set(c.name, c.value);
    EXPECT_EQ(RetryDelay(policy, 1, &h, 0), c.want) << c.name << ": " << c.value;
  }
}

// Events of a small stream folded one by one.
TEST(AnthropicTest, AccumulateAndEncode) {
  Message m;
  auto apply = [&](std::string_view name, std::string_view data) {
    auto e = DecodeStreamEvent(name, data);
    EXPECT_TRUE(e.has_value()) << name;
    return Accumulate(m, *e);
  };
  ASSERT_TRUE(apply("message_start",
                    R"({"message":{"id":"m1","role":"assistant","model":"x","content":[],)"
                    R"("usage":{"input_tokens":4,"cache_read_input_tokens":null}}})"));
  ASSERT_TRUE(
      apply("content_block_start",
            R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})"));
  ASSERT_TRUE(
      apply("content_block_delta",
            R"({"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"b\": 1,"}})"));
  // Cut off mid-input: the message cannot be written as JSON.
  EXPECT_FALSE(EncodeMessage(m).has_value());
  ASSERT_TRUE(
      apply("content_block_delta",
            R"({"index":0,"delta":{"type":"input_json_delta","partial_json":" \"a\": 2}"}})"));
  ASSERT_TRUE(apply("message_delta",
                    R"({"delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"));
  auto json = EncodeMessage(m);
  ASSERT_TRUE(json.has_value()) << json.error().What();
  EXPECT_EQ(*json,
            R"({"id":"m1","type":"message","role":"assistant","model":"x","content":[)"
            R"({"id":"t","input":{"b":1,"a":2},"name":"n","type":"tool_use"}],)"
            R"("stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":4,)"
            R"("output_tokens":9,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}})");

  struct Bad {
    std::string name, data, error;
  };
  const std::vector<Bad> bad = {
      {"content_block_stop", R"({"index":-1})",
       "received event of type content_block_stop but there was no content block at index -1"},
      {"message_start", R"({"message":[]})", "message_start: message is not an object"},
      {"message_start", R"({})", "message_start without a message"},
      {"message_delta", R"({"usage":{"output_tokens":"9"}})",
       "message_delta: usage: output_tokens is not an integer"},
      {"message_delta", R"({"usage":{"output_tokens":1e30}})",
       "message_delta: usage: output_tokens is not an integer"},
  };
  for (const Bad& b : bad) {
    Message fresh;
    auto e = DecodeStreamEvent(b.name, b.data);
    ASSERT_TRUE(e.has_value());
    auto st = Accumulate(fresh, *e);
    ASSERT_FALSE(st.has_value()) << b.data;
    EXPECT_EQ(st.error().What(), b.error);
  }
  EXPECT_FALSE(DecodeStreamEvent("ping", "[1]").has_value());
  EXPECT_FALSE(DecodeStreamEvent("ping", std::string("{\"a\":1}\0", 8)).has_value());
}

TEST(AnthropicTest, DecodeMessageKeepsToolInputAsWritten) {
  auto m =
      DecodeMessage(R"({"content":[{"type":"tool_use","id":"i","input":{"z":1.0,"a":"\u003c"}},)"
                    R"({"type":"text","text":"t"}],"stop_reason":"end_turn"})");
  ASSERT_TRUE(m.has_value()) << m.error().What();
  ASSERT_EQ(m->content.size(), 2u);
  EXPECT_EQ(*m->content[0].Input(), R"({"z":1.0,"a":"\u003c"})");
  EXPECT_EQ(m->content[1].Str("text"), "t");
  EXPECT_EQ(m->stop_reason, "end_turn");
  for (std::string bad :
       {std::string("[]"), std::string(R"({"content":{}})"), std::string(R"({"content":[1]})"),
        std::string(R"({"usage":[]})"), std::string(30000, '{')}) {
    EXPECT_FALSE(DecodeMessage(bad).has_value()) << bad.substr(0, 20);
  }
}

// Failures without a response are retried through the middleware, which
// sees each attempt; an ended context stops the retries at once.
TEST(AnthropicTest, RetriesConnectionFailures) {
  std::string url;
  {
    fakegateway::FakeGateway gone;
    url = gone.BaseUrl();
  }
  std::atomic<int> attempts = 0;
  Client client({.base_url = url,
                 .middleware =
                     [&](const base::Context&, http::Request& r, const SendFunc& send) {
                       ++attempts;
                       return send(r);
                     },
                 .retry = {.max_retries = 3, .initial_delay = 1ms, .max_delay = 1ms}});
  auto m = client.New(base::Context::Background(), {.model = "m"});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(m.error().Status(), 0);

  attempts = 0;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto stream = client.NewStreaming(ctx, {.model = "m"});
  EXPECT_FALSE(stream->Next());
  ASSERT_TRUE(stream->Err());
  EXPECT_TRUE(base::Is(*stream->Err(), base::kCanceled));
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace zedod::platform::anthropic
