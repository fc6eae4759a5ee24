/*
 * Checks how a stream of model events is folded into one response, and how a single call behaves
 * around that fold. The fold tests mostly hand AggregateStream a prefilled, closed channel, so no
 * thread is involved and the result depends on event order alone. The ChatAggregated tests go
 * through a client, either one that only implements Chat or a scripted one that streams. The last
 * tests stop reading early and then wait for the scripted producers, since a reply can look right
 * while a producer is still stuck behind it.
 */
#include "provider/aggregate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "provider/error.h"
#include "testkit/scripted_llm.h"

namespace zedod::provider {
namespace {

using message::ContentBlock;
using message::ThinkingBlock;
using message::TokenUsage;
using message::ToolUseBlock;
using testkit::ScriptedLLM;
using testkit::ScriptedReply;
using testkit::ScriptStep;

// Upper bound for waiting on producers. It must stay far below the 600000 ms step delay used
// below, so a producer that sleeps through a cancellation fails the wait instead of finishing in
// time.
constexpr auto kGenerous = std::chrono::seconds(30);

message::TextBlock Text(std::string text) {
  message::TextBlock block;
  block.text = std::move(text);
  return block;
}

// Everything is queued and the channel closed before the reader starts. Capacity is one above the
// event count, so each TrySend has room and an empty list still gets a channel with capacity one.
EventStream Filled(std::vector<StreamEvent> events) {
  auto stream = std::make_shared<base::Channel<StreamEvent>>(events.size() + 1);
  for (StreamEvent& e : events) stream->TrySend(std::move(e));
  stream->Close();
  return stream;
}

// Leaves the signature empty; a case that expects a signature spells out its ToolUseBlock instead.
ToolUseBlock Tool(std::string id, std::string name, std::string input) {
  return ToolUseBlock{
      .id = std::move(id), .name = std::move(name), .input = {std::move(input)}, .signature = ""};
}

// One row of the fold table. The whole response is compared, so a stop reason or usage left empty
// in `want` must also come back empty.
struct FoldCase {
  std::string name;
  std::vector<StreamEvent> events;
  ChatResponse want;
};

TEST(AggregateStreamTest, FoldsEventsIntoBlocks) {
  const TokenUsage usage{.input_tokens = 10,
                         .output_tokens = 5,
                         .cache_read_input_tokens = 2,
                         .cache_creation_input_tokens = 1};
  // Rows differ mainly in event order. In the reasoning row, "a" arrives before "think" yet ends
  // up after it, joined with "b" as "ab", because text is held until a tool call or the end. In
  // the row with text between input pieces, {"a" and :1} still join into {"a":1} for t1, and
  // "done" follows the call.
  const std::vector<FoldCase> cases = {
      {"empty stream", {}, {}},
      {"text pieces join into one block",
       {TextDeltaEvent{"Hel"}, TextDeltaEvent{"lo"}, MessageCompleteEvent{"end_turn", usage}},
       {{Text("Hello")}, "end_turn", usage}},
      {"text, reasoning with boundary, text: reasoning first, one text block",
       {TextDeltaEvent{"a"}, ThinkingDeltaEvent{"think"}, SignatureDeltaEvent{"sig"},
        ThinkingBlockBoundaryEvent{}, TextDeltaEvent{"b"}},
       {{ThinkingBlock{"think", "sig"}, Text("ab")}, "", {}}},
      {"signature alone gives a thinking block with empty text",
       {SignatureDeltaEvent{"s1"}, SignatureDeltaEvent{"s2"}, TextDeltaEvent{"x"}},
       {{ThinkingBlock{"", "s1s2"}, Text("x")}, "", {}}},
      {"tool call without input gets {}",
       {ToolUseStartEvent{"t1", "Read", ""}, MessageCompleteEvent{"tool_use", {}}},
       {{Tool("t1", "Read", "{}")}, "tool_use", {}}},
      {"input delta before any tool call is dropped",
       {ToolInputDeltaEvent{"{\"x\":1}"}, TextDeltaEvent{"hi"}},
       {{Text("hi")}, "", {}}},
      {"text and reasoning flush before a tool call; inputs go to their calls",
       {ThinkingDeltaEvent{"plan"}, TextDeltaEvent{"Let me look."},
        ToolUseStartEvent{"t1", "Read", "sg"}, ToolInputDeltaEvent{"{\"path\":"},
        ToolInputDeltaEvent{"\"a\"}"}, ToolUseStartEvent{"t2", "Glob", ""},
        ToolInputDeltaEvent{"{}"}},
       {{ThinkingBlock{"plan", ""}, Text("Let me look."),
         ToolUseBlock{.id = "t1", .name = "Read", .input = {"{\"path\":\"a\"}"}, .signature = "sg"},
         Tool("t2", "Glob", "{}")},
        "",
        {}}},
      {"input after text still extends the current tool call",
       {ToolUseStartEvent{"t1", "Bash", ""}, ToolInputDeltaEvent{"{\"a\""}, TextDeltaEvent{"done"},
        ToolInputDeltaEvent{":1}"}},
       {{Tool("t1", "Bash", "{\"a\":1}"), Text("done")}, "", {}}},
      {"the last message-complete wins",
       {MessageCompleteEvent{"max_tokens", {.input_tokens = 1}},
        MessageCompleteEvent{"end_turn", usage}},
       {{}, "end_turn", usage}},
  };
  // The trace names the failing row. A failed ASSERT leaves the whole test, so later rows do not
  // run after an unexpected error, while a mere mismatch lets them continue.
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ChatResponse> got = AggregateStream(base::Context::Background(), Filled(c.events));
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AggregateStreamTest, ErrorEventFailsAndDropsText) {
  // The error sits between two text events: neither the text already gathered nor the one after it
  // may turn the failure into a partial reply.
  base::Error boom = NewAPIError(500, base::Error("server exploded"));
  base::Result<ChatResponse> got = AggregateStream(
      base::Context::Background(),
      Filled({TextDeltaEvent{"partial"}, ErrorEvent{boom}, TextDeltaEvent{"after"}}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "500: server exploded");
}

TEST(AggregateStreamTest, EndedContextFailsWithItsError) {
  // With no events and no close, the ended context is the one thing that can finish the read; a
  // fold that ignored it would hang here.
  auto stream = std::make_shared<base::Channel<StreamEvent>>(1);  // never closed
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  base::Result<ChatResponse> got = AggregateStream(ctx, stream);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
}

// A client without a stream.
class PlainLLM : public LLM {
 public:
  // Only Chat is overridden, so ChatAggregated has to take its non-streaming path; the recorded
  // model shows that the params arrived unchanged.
  base::Result<ChatResponse> Chat(const base::Context&, const ChatParams& params) override {
    seen_model = params.model;
    return ChatResponse{{Text("plain")}, "end_turn", {}};
  }
  std::string seen_model;
};

TEST(ChatAggregatedTest, UsesChatWhenTheClientDoesNotStream) {
  PlainLLM client;
  ChatParams params;
  params.model = "x/y";
  base::Result<ChatResponse> got = ChatAggregated(base::Context::Background(), client, params);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content, std::vector<ContentBlock>{Text("plain")});
  EXPECT_EQ(client.seen_model, "x/y");
}

// Both replies are scripted for the same model and used up in order: the first call gets the text,
// the second the 401. That failure must come back with its text and status intact.
TEST(ChatAggregatedTest, FoldsTheStreamOrReturnsTheStartFailure) {
  ScriptedLLM client;
  client.Script("m", ScriptedReply::Text({"a", "b"}));
  client.Script("m", ScriptedReply::Failure(401, "bad token"));
  ChatParams params;
  params.model = "m";

  base::Result<ChatResponse> first = ChatAggregated(base::Context::Background(), client, params);
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_EQ(first->content, std::vector<ContentBlock>{Text("ab")});
  EXPECT_EQ(first->stop_reason, "end_turn");

  base::Result<ChatResponse> second = ChatAggregated(base::Context::Background(), client, params);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().What(), "401: bad token");
  EXPECT_EQ(second.error().Status(), 401);
}

// A producer that keeps sending after its error event must not be left
// waiting once the reader has stopped.
TEST(ChatAggregatedTest, ProducerThatKeepsSendingAfterAnErrorIsReleased) {
  ScriptedLLM client;
  // The error is the first of 21 steps, so the fold returns while 20 deltas are still to be sent.
  // Only the cancellation of the call's child context can release a producer blocked on one of
  // them.
  std::vector<ScriptStep> steps = {{ErrorEvent{base::Error("stream broke")}}};
  for (int i = 0; i < 20; ++i) steps.push_back({TextDeltaEvent{"more"}});
  client.Script("m", ScriptedReply::Events(std::move(steps)));
  ChatParams params;
  params.model = "m";

  base::Result<ChatResponse> got = ChatAggregated(base::Context::Background(), client, params);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "stream broke");
  // The error result alone would not reveal a stuck producer; this wait does.
  EXPECT_TRUE(client.WaitProducersDone(kGenerous));
}

// The reader stops early by cancelling the call's context; a producer that is
// blocked sending, or sleeping before its next event, gives up.
TEST(AggregateStreamTest, ProducerGivesUpWhenTheReaderCancels) {
  // Each delay puts the producer in a different place when the cancel comes. With 0 ms it sends as
  // fast as the channel allows and can block there; with 600000 ms, ten minutes, it sleeps before
  // its second event.
  for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(600000)}) {
    SCOPED_TRACE(delay.count());
    ScriptedLLM client;
    std::vector<ScriptStep> steps;
    // The first step has no delay in either round, so the Receive below returns promptly even when
    // the later steps wait ten minutes.
    for (int i = 0; i < 50; ++i)
      steps.push_back({TextDeltaEvent{"x"}, i == 0 ? std::chrono::milliseconds(0) : delay});
    client.Script("m", ScriptedReply::Events(std::move(steps)));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ChatParams params;
    params.model = "m";
    base::Result<EventStream> stream = client.ChatStream(ctx, params);
    ASSERT_TRUE(stream.has_value());
    // Taking one event proves that the producer has started. Cancelling earlier could end the call
    // before there was anything to release.
    ASSERT_TRUE((*stream)->Receive(ctx).has_value());  // the producer is running

    cancel();
    // Unread events may still be queued, but the ended context must decide the result, not
    // whatever text could be gathered.
    base::Result<ChatResponse> got = AggregateStream(ctx, *stream);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::kCanceled));
    EXPECT_TRUE(client.WaitProducersDone(kGenerous));
  }
}

}  // namespace
}  // namespace zedod::provider
