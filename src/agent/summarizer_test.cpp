// The model-backed summarizer against the Anthropic client and a loopback
// gateway.
#include "agent/summarizer.h"

#include <gtest/gtest.h>

#include "cli/llm/ziruva/ziruva.h"
#include "fakegateway/fake_gateway.h"
#include "message/utils.h"

namespace zedod::agent {
namespace {

// A complete streamed reply carrying `text` in one delta. AppendQuoted supplies the quotes and
// escapes, so line breaks in `text` do not break the data line. The 42 output tokens near the end
// are the count the tests expect, not the 1 in the opening event.
std::string SseText(const std::string& text) {
  std::string quoted;
  base::json::AppendQuoted(quoted, text);
  return "event: message_start\n"
         R"(data: {"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"usage":{"input_tokens":9,"output_tokens":1}}})"
         "\n\nevent: content_block_start\n"
         R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
         "\n\nevent: content_block_delta\n"
         R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
         quoted +
         "}}\n\nevent: content_block_stop\n"
         R"(data: {"type":"content_block_stop","index":0})"
         "\n\nevent: message_delta\n"
         R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":42}})"
         "\n\nevent: message_stop\n"
         R"(data: {"type":"message_stop"})"
         "\n\n";
}

// Joins a real client to the fake gateway and records the waits instead of sleeping. The sleep
// hook holds `this`, so a fixture must not be copied or moved after construction. The gateway is
// declared first and so outlives the summarizer that talks to it.
struct SumFixture {
  fakegateway::FakeGateway gateway;
  std::vector<std::chrono::nanoseconds> waits;
  std::shared_ptr<LLMSummarizer> summarizer;
  SumFixture() {
    auto client = std::make_shared<cli::llm::ziruva::Ziruva>(cli::llm::ziruva::Config{
        .base_url = gateway.BaseUrl(),
        .token_source = [] { return base::Result<std::string>("token"); },
        // The summarizer's own attempts are under test, not the client's.
        .retry = {.max_retries = 0}});
    // The limit 0 is out of range and becomes 20,000, the number the first test looks for in the
    // request body.
    summarizer = std::make_shared<LLMSummarizer>(client, "anthropic/ziruva-apex-4.8", 0);
    summarizer->SetSleepForTest([this](const base::Context& ctx, std::chrono::nanoseconds d) {
      waits.push_back(d);
      // Answers as an interrupted sleep would, so a cancelled context still stops the attempts.
      return ctx.Done() ? base::Status(base::Fail(*ctx.Err())) : base::Ok();
    });
  }
  base::Result<Summary> Run(const base::Context& ctx = base::Context::Background()) {
    return summarizer->Summarize(
        ctx, SummaryRequest{.messages = {message::NewUserMessage("please fix the bug")}});
  }
};

// Three requests but two waits: the pause falls between attempts, with none before the first or
// after the success.
TEST(LLMSummarizer, TwoFailuresThenASummary) {
  SumFixture f;
  f.gateway.Enqueue(fakegateway::Response::Error(500, R"({"error":{"message":"boom"}})"));
  f.gateway.Enqueue(fakegateway::Response::Error(500, R"({"error":{"message":"boom"}})"));
  f.gateway.Enqueue(fakegateway::Response::Sse(
      SseText("<analysis>a</analysis>\n<summary>b</summary>\n"), 16));
  auto s = f.Run();
  ASSERT_TRUE(s) << s.error().What();
  // The opening tags become headings and the closing tags vanish. The line break between the
  // sections stays, and the one at the end is trimmed.
  EXPECT_EQ(s->text, "Analysis:a\nSummary:b");
  EXPECT_EQ(s->output_tokens, 42);
  EXPECT_EQ(f.waits, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(1),
                                                             std::chrono::seconds(2)}));
  auto reqs = f.gateway.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The request asks for the summary after the conversation, with the
  // summarizer's output limit.
  EXPECT_NE(reqs[2].body.find("please fix the bug"), std::string::npos);
  EXPECT_GT(reqs[2].body.find("write a detailed summary of the conversation"),
            reqs[2].body.find("please fix the bug"));
  EXPECT_NE(reqs[2].body.find("\"max_tokens\":20000"), std::string::npos);
}

// The final error carries the summarizer's prefix, yet Status() still gives the 429 of the wrapped
// cause, so callers can tell what kind of failure it was.
TEST(LLMSummarizer, ThreeFailuresWrapTheLast) {
  SumFixture f;
  for (int i = 0; i < 3; ++i) {
    f.gateway.Enqueue(fakegateway::Response::Error(429, R"({"error":{"message":"slow"}})"));
  }
  auto s = f.Run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().What().starts_with("summarizer: failed after 3 attempts: ")) << s.error().What();
  EXPECT_EQ(s.error().Status(), 429);
}

// Three ways to have no usable text: no text event at all, white space only, and tags around
// nothing. The last one is not empty as a string and is caught only once the tags are stripped.
TEST(LLMSummarizer, EmptyOrBlankSummariesAreNoText) {
  for (std::string reply : {std::string(""), std::string(" \n\t "),
                            std::string("<analysis></analysis>\n<summary> </summary>")}) {
    SumFixture f;
    if (reply.empty()) {
      // A stream that ends without any text.
      std::string body = SseText("x");
      // Cuts the text block's start, delta and stop events. The opening event, the usage update
      // and the final stop remain, so the stream still completes normally.
      auto a = body.find("event: content_block_start");
      auto b = body.find("event: message_delta");
      body.erase(a, b - a);
      f.gateway.Enqueue(fakegateway::Response::Sse(body, 64));
    } else {
      f.gateway.Enqueue(fakegateway::Response::Sse(SseText(reply), 64));
    }
    auto s = f.Run();
    ASSERT_FALSE(s) << s->text;
    EXPECT_TRUE(base::Is(s.error(), kErrSummarizerNoText)) << s.error().What();
    EXPECT_EQ(f.gateway.Requests().size(), 1u);  // no second attempt
  }
}

// The hook cancels the caller's context in the middle of the first wait. The context it receives
// is derived from that one, so c.Err() is already set when it is read. The cancellation comes back
// as the result, and the single request shows that no second attempt began.
TEST(LLMSummarizer, CancelledBetweenAttempts) {
  SumFixture f;
  f.gateway.Enqueue(fakegateway::Response::Error(500, R"({"error":{"message":"boom"}})"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  f.summarizer->SetSleepForTest([&](const base::Context& c, std::chrono::nanoseconds) {
    cancel();
    return base::Status(base::Fail(*c.Err()));
  });
  auto s = f.Run(ctx);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::kCanceled));
  EXPECT_EQ(f.gateway.Requests().size(), 1u);
}

TEST(LLMSummarizer, OutputLimitAndFormatting) {
  struct Case {
    // The pairs sit on both edges of the kept range: 1 and 19,999 pass through, while 0 and 20,000
    // take the fallback. A null client is enough here, because the constructor only stores it.
    int64_t given, want;
  } cases[] = {{0, 20000}, {-1, 20000}, {1, 1}, {19999, 19999}, {20000, 20000}, {1 << 30, 20000}};
  for (auto c : cases) {
    EXPECT_EQ(LLMSummarizer(nullptr, "m", c.given).MaxOutputTokens(), c.want) << c.given;
  }
  // Without a line break between the tags the two sections run together, since the headings add
  // none.
  EXPECT_EQ(FormatSummaryResponse("  <analysis>x</analysis><summary>y</summary>  "),
            "Analysis:xSummary:y");
  // A null client is refused before any request is built.
  auto none = LLMSummarizer(nullptr, "m", 0).Summarize(base::Context::Background(), {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kErrSummarizerNeedsStreaming));
}

}  // namespace
}  // namespace zedod::agent
