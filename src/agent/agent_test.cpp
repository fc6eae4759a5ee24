#include "agent/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/agent_test_support.h"
#include "command/command.h"
#include "platform/trace/recorder.h"
#include "provider/error.h"
#include "testkit/recording_metric_sink.h"

namespace zedod::agent {
namespace {

using message::ContentBlock;
using message::Message;
using message::TextBlock;
using provider::StreamEvent;
using testkit::ScriptedReply;
using testkit::ScriptStep;
using namespace std::chrono_literals;

using testing::Complete;
using testing::Harness;
using testing::kModel;
using testing::Prompt;
using testing::Step;

// Every stored message names the one before it; the first names nothing.
void ExpectLinkedChain(const std::vector<Message>& log) {
  // A fatal assertion here leaves only this helper, not the calling test. It has to come first
  // because the next line reads log[0].
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].parent_uuid, "");
  for (std::size_t i = 1; i < log.size(); ++i) {
    EXPECT_EQ(log[i].parent_uuid, log[i - 1].uuid) << "record " << i;
    // 36 characters is the usual text form of a UUID: 32 hex digits and 4 hyphens. The loop starts
    // at 1, so the length of the first record's id is not checked.
    EXPECT_EQ(log[i].uuid.size(), 36u);
  }
}

// Covers the plain path twice on one agent. The first reply has two thinking deltas, a signature,
// a block boundary and two text deltas; the second has text only. Ids, turn numbers and parent
// links must carry on from one turn to the next.
TEST(AgentTurn, StreamsReasoningAndTextInOrderAndLogsTheChain) {
  Harness h;
  h.llm->Script(
      std::string(kModel),
      ScriptedReply::Events(
          {Step(provider::ThinkingDeltaEvent{"let me "}),
           Step(provider::ThinkingDeltaEvent{"think"}), Step(provider::SignatureDeltaEvent{"sig"}),
           Step(provider::ThinkingBlockBoundaryEvent{}), Step(provider::TextDeltaEvent{"Hello"}),
           Step(provider::TextDeltaEvent{", world"}), Step(Complete("end_turn", {10, 5, 2, 1}))}));
  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("hi")));

  // One CONTENT event per delta, so both reasoning and text show two. The signature gives no event
  // of its own, and the reasoning message is closed before the text message opens.
  EXPECT_EQ(h.Types(),
            (std::vector<std::string>{"REASONING_START", "REASONING_MESSAGE_START",
                                      "REASONING_MESSAGE_CONTENT", "REASONING_MESSAGE_CONTENT",
                                      "REASONING_MESSAGE_END", "REASONING_END",
                                      "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT",
                                      "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "USAGE_UPDATE"}));
  auto reasoning = h.Of<event::ReasoningStartEvent>();
  auto text = h.Of<event::TextMessageStartEvent>();
  ASSERT_EQ(reasoning.size(), 1u);
  ASSERT_EQ(text.size(), 1u);
  // Reasoning and text draw their ids from one counter, so a reply with both uses two numbers: 1
  // for the reasoning and 2 for the text.
  EXPECT_EQ(reasoning[0].message_id, "msg_1");
  EXPECT_EQ(text[0].message_id, "msg_2");
  auto usage = h.Of<event::UsageUpdateEvent>();
  EXPECT_EQ(usage[0].input_tokens, 10);
  // The count already includes the reply being reported: the prompt plus the assistant message
  // makes 2.
  EXPECT_EQ(usage[0].total_messages, 2);

  auto log = h.store->Of(agent->SessionID());
  ASSERT_EQ(log.size(), 2u);
  ExpectLinkedChain(log);
  EXPECT_EQ(log[0].role, "user");
  EXPECT_EQ(log[0].meta->kind, "user_input");
  EXPECT_EQ(log[0].meta->turn_id, 1);
  EXPECT_EQ(log[1].role, "assistant");
  EXPECT_EQ(log[1].meta->model, kModel);
  EXPECT_EQ(log[1].meta->provider, "anthropic");
  // Deltas are joined into one block per kind before storing: "let me " and "think" become a
  // single thinking block, which also takes the signature that arrived separately.
  EXPECT_EQ(log[1].content,
            (std::vector<ContentBlock>{message::ThinkingBlock{"let me think", "sig"},
                                       TextBlock{"Hello, world"}}));
  // After a clean turn the three views agree: the stored log, the messages used for requests and
  // the full history. The failed-append test shows a case where the store falls behind the other
  // two.
  EXPECT_EQ(agent->Messages(), log);
  EXPECT_EQ(agent->FullHistory(), log);
  EXPECT_FALSE(agent->IsRunning());
  EXPECT_EQ(agent->SessionUsage().output_tokens, 5);

  // The request carried the prompt and the call labels.
  auto calls = h.llm->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].call_lane, "main");
  EXPECT_EQ(calls[0].call_site, "agent_loop");
  EXPECT_EQ(calls[0].execution_phase, "execute");
  ASSERT_EQ(calls[0].messages.size(), 1u);

  // A second turn continues the same chain.
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"again"}));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("more")));
  log = h.store->Of(agent->SessionID());
  ASSERT_EQ(log.size(), 4u);
  ExpectLinkedChain(log);
  // The turn id counts prompts given to Run, not log records: the third record belongs to turn 2.
  EXPECT_EQ(log[2].meta->turn_id, 2);
  // The second reply has no reasoning, so its text takes the next number, 3. The counter is not
  // restarted between turns.
  EXPECT_EQ(h.Of<event::TextMessageStartEvent>().back().message_id, "msg_3");
}

// A thinking delta that arrives between two text deltas must not split the text. The stored reply
// puts the thinking block first and joins "a" and "b" into "ab", and listeners see a single start
// and a single end.
TEST(AgentTurn, ThinkingInsideOpenTextKeepsOneTextMessage) {
  Harness h;
  h.llm->Script(std::string(kModel),
                ScriptedReply::Events(
                    {Step(provider::TextDeltaEvent{"a"}), Step(provider::ThinkingDeltaEvent{"t"}),
                     Step(provider::TextDeltaEvent{"b"}), Step(Complete("end_turn"))}));
  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("hi")));
  auto msgs = agent->Messages();
  EXPECT_EQ(msgs[1].content,
            (std::vector<ContentBlock>{message::ThinkingBlock{"t", ""}, TextBlock{"ab"}}));
  EXPECT_EQ(h.Of<event::TextMessageStartEvent>().size(), 1u);
  EXPECT_EQ(h.Of<event::TextMessageEndEvent>().size(), 1u);
}

// Input fragments carry no call id, so each goes to the call started last, and one that comes
// before the first start is dropped. The reply claims "end_turn" but holds tool calls, so the loop
// still runs them and asks the model again, which uses up the second scripted reply.
TEST(AgentStream, ToolCallsInvalidArgumentsAndStopReasons) {
  Harness h;
  // Tool A, tool B (a late fragment meant for A goes to B), tool C with "{".
  h.llm->Script(std::string(kModel),
                ScriptedReply::Events({Step(provider::ToolInputDeltaEvent{"ignored"}),
                                       Step(provider::TextDeltaEvent{"calling"}),
                                       Step(provider::ToolUseStartEvent{"A", "Read", ""}),
                                       Step(provider::ToolUseStartEvent{"B", "Grep", ""}),
                                       Step(provider::ToolInputDeltaEvent{"{\"x\":1}"}),
                                       Step(provider::ToolUseStartEvent{"C", "Bash", ""}),
                                       Step(provider::ToolInputDeltaEvent{"{"}),
                                       Step(Complete("end_turn"))}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"after"}));
  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  auto msgs = agent->Messages();
  // The four messages are the prompt, the reply with its calls, the tool results and the final
  // "after".
  ASSERT_EQ(msgs.size(), 4u);
  // Text plus calls A and B. Call C is left out of the stored reply because its arguments, a lone
  // "{", are not valid JSON.
  ASSERT_EQ(msgs[1].content.size(), 3u);
  // A received no fragment, and empty input is stored as an empty JSON object.
  EXPECT_EQ(std::get<message::ToolUseBlock>(msgs[1].content[1]).input.text, "{}");
  EXPECT_EQ(std::get<message::ToolUseBlock>(msgs[1].content[2]).input.text, "{\"x\":1}");
  auto types = h.Types();
  // Calls are closed together once the stream is over, not when the next one starts. The result
  // for the invalid call C is announced before the usage update, while the results of A and B
  // follow it because those calls run afterwards.
  std::vector<std::string> want{
      "TEXT_MESSAGE_START",   "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "TOOL_CALL_START",
      "TOOL_CALL_START",      "TOOL_CALL_ARGS",       "TOOL_CALL_START",  "TOOL_CALL_ARGS",
      "TOOL_CALL_END",        "TOOL_CALL_END",        "TOOL_CALL_END",    "TOOL_CALL_RESULT",
      "USAGE_UPDATE",         "TOOL_CALL_RESULT",     "TOOL_CALL_RESULT", "TEXT_MESSAGE_START",
      "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",     "USAGE_UPDATE"};
  EXPECT_EQ(types, want);
  auto args = h.Of<event::ToolCallArgsEvent>();
  // A has no argument event since it received no fragment, so the first one belongs to B.
  EXPECT_EQ(args[0].tool_call_id, "B");
  auto results = h.Of<event::ToolCallResultEvent>();
  ASSERT_EQ(results.size(), 3u);
  // The two valid calls ran (and found no such tool); the results went back.
  EXPECT_EQ(results[1].content, "tool not found: Read");
  // Only A and B get a result in the message sent back to the model. C's failure is announced as
  // an event alone, matching its absence from the stored reply.
  EXPECT_EQ(msgs[2].content.size(), 2u);
  EXPECT_EQ(results[0].tool_call_id, "C");
  EXPECT_TRUE(results[0].is_error);
  EXPECT_EQ(results[0].content,
            "Tool call did not run because the model produced invalid tool arguments");
  EXPECT_EQ(results[0].metadata.at("reason"), "invalid_arguments");
  EXPECT_EQ(results[0].metadata.at("not_executed"), true);
}

// A stream that breaks after calls were started must not leave them open for listeners. Both calls
// are closed first, then the one with an id gets a failed result, and only then is the retry
// announced. Nothing from the broken attempt may show up in the stored reply.
TEST(AgentStream, StreamErrorAnnouncesStartedCallsAndIsRetried) {
  Harness h;
  h.llm->Script(std::string(kModel),
                ScriptedReply::Events(
                    {Step(provider::SignatureDeltaEvent{"only-sig"}),
                     Step(provider::ToolUseStartEvent{"A", "Read", ""}),
                     Step(provider::ToolUseStartEvent{"", "Grep", ""}),
                     Step(provider::ErrorEvent{provider::NewAPIError(503, base::Error("gone"))})}));
  h.llm->Script(
      std::string(kModel),
      ScriptedReply::Events({Step(provider::SignatureDeltaEvent{"sig"}),
                             Step(provider::TextDeltaEvent{"ok"}), Step(Complete("end_turn"))}));
  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("x")));
  auto types = h.Types();
  // The lone signature in the first attempt opens no reasoning message, so the sequence starts
  // directly with the tool calls.
  std::vector<std::string> want{"TOOL_CALL_START",    "TOOL_CALL_START",      "TOOL_CALL_END",
                                "TOOL_CALL_END",      "TOOL_CALL_RESULT",     "API_RETRY",
                                "TEXT_MESSAGE_START", "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END",
                                "USAGE_UPDATE"};
  EXPECT_EQ(types, want);
  auto results = h.Of<event::ToolCallResultEvent>();
  ASSERT_EQ(results.size(), 1u);  // the call without an id gets none
  EXPECT_EQ(results[0].content,
            "Tool call did not run because the model stream ended before execution: 503: gone");
  EXPECT_EQ(results[0].metadata.at("reason"), "llm_stream_error");
  // A signature without thinking text still makes a thinking block.
  EXPECT_EQ(agent->Messages()[1].content,
            (std::vector<ContentBlock>{message::ThinkingBlock{"", "sig"}, TextBlock{"ok"}}));
}

// The blocks in a reply outrank the reason the model reports. Without a tool block, "tool_use" or
// an empty reason becomes "end_turn"; with one, "end_turn" or an empty reason becomes "tool_use".
// Other reasons such as "max_tokens" pass through for a text reply.
TEST(AgentStream, NormalizeStopReason) {
  std::vector<ContentBlock> text{TextBlock{"x"}};
  std::vector<ContentBlock> tool{message::ToolUseBlock{"id", "Read", {"{}"}, ""}};
  struct Case {
    std::vector<ContentBlock> blocks;
    std::string in, want;
  } cases[] = {{text, "tool_use", "end_turn"},
               {text, "", "end_turn"},
               {text, "max_tokens", "max_tokens"},
               {tool, "end_turn", "tool_use"},
               {tool, "", "tool_use"}};
  for (const auto& c : cases) {
    // The reported reason is printed on failure, but "" appears in two rows, so the expected value
    // is needed to tell those apart.
    EXPECT_EQ(NormalizeStopReason(c.blocks, c.in), c.want) << c.in;
  }
}

// The two helpers treat the same blocks differently. The first gives just the last text, trimmed
// to "b"; the second joins the texts with a newline, keeps the inner spaces and skips the image.
// An empty list gives an empty string.
TEST(AgentStream, PromptTextHelpers) {
  std::vector<ContentBlock> blocks{TextBlock{"a"}, message::ImageBlock{"image/png", "AA=="},
                                   TextBlock{"  b  "}};
  EXPECT_EQ(ExtractUserPrompt(blocks), "b");
  EXPECT_EQ(ExtractPromptText(blocks), "a\n  b  ");
  EXPECT_EQ(ExtractPromptText({}), "");
}

// Reasoning alone counts as an empty reply. The placeholder is stored in its place so that user
// and assistant records keep alternating, then one nudge is sent as a user message. A second empty
// reply ends the turn with success instead of another nudge.
TEST(AgentLoop, EmptyReplyIsReplacedAndNudgedOnce) {
  Harness h;
  auto only_thinking = ScriptedReply::Events(
      {Step(provider::ThinkingDeltaEvent{"hmm"}), Step(Complete("end_turn"))});
  h.llm->Script(std::string(kModel), only_thinking);
  h.llm->Script(std::string(kModel), only_thinking);
  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("hi")));
  auto log = h.store->Of(agent->SessionID());
  ASSERT_EQ(log.size(), 4u);  // prompt, placeholder, nudge, placeholder
  ExpectLinkedChain(log);
  const std::vector<ContentBlock> placeholder{
      TextBlock{"[model produced reasoning but no visible output]"}};
  EXPECT_EQ(log[1].content, placeholder);
  EXPECT_EQ(log[2].content, (std::vector<ContentBlock>{TextBlock{
                                "[The previous turn produced no text or tool call. Please continue."
                                "]"}}));
  EXPECT_EQ(log[3].content, placeholder);
  // Two calls, not three, show that the nudge is limited to one in this run.
  EXPECT_EQ(h.llm->Calls().size(), 2u);
}

// An empty reply would normally be followed by a nudge and a second model call. With max_turns at
// 1 that second call is not allowed, so Run returns the limit error after a single call.
TEST(AgentLoop, MaxTurnsLimitsModelCalls) {
  Harness h;
  h.llm->Script(std::string(kModel), ScriptedReply::Events({Step(Complete("end_turn"))}));
  auto config = h.MakeConfig();
  config.max_turns = 1;
  auto agent = New(config);
  auto st = agent->Run(base::Context::Background(), Prompt("hi"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrMaxTurnsReached));
  EXPECT_EQ(h.llm->Calls().size(), 1u);
  // The running flag has to be cleared on the error path too, not just after a good turn.
  EXPECT_FALSE(agent->IsRunning());
}

// One call plus three retries makes four attempts. The waits double from one second, and the
// harness records them instead of sleeping, which is what lets the exact values be compared.
TEST(AgentRetry, ServerErrorsAreRetriedFourTimesThenWrapped) {
  Harness h;
  for (int i = 0; i < 4; ++i)
    h.llm->Script(std::string(kModel), ScriptedReply::Failure(500, "boom"));
  auto agent = New(h.MakeConfig());
  auto st = agent->Run(base::Context::Background(), Prompt("hi"));
  ASSERT_FALSE(st);
  // The "llm chat: " prefix is put on the final error only; the retry events below carry the bare
  // "500: boom".
  EXPECT_EQ(st.error().What(), "llm chat: 500: boom");
  // The status code must survive the wrapping so that callers can still act on it.
  EXPECT_EQ(st.error().Status(), 500);
  EXPECT_EQ(h.llm->Calls().size(), 4u);
  EXPECT_EQ(*h.sleeper.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s}));
  auto retries = h.Of<event::APIRetryEvent>();
  // Three retry events for four failures: the last failure has no retry after it, so it is
  // returned and not announced.
  ASSERT_EQ(retries.size(), 3u);
  EXPECT_EQ(retries[0].attempt, 1);
  EXPECT_EQ(retries[2].attempt, 3);
  EXPECT_EQ(retries[1].max_retry, 3);
  // The second wait of 2 s in milliseconds. The event reports the same delay the sleeper was
  // given.
  EXPECT_EQ(retries[1].delay_ms, 2000);
  EXPECT_EQ(retries[0].error, "500: boom");
  auto counted = h.metrics->Named("zedod.llm.api.retry");
  ASSERT_EQ(counted.size(), 3u);
  EXPECT_EQ(counted[0].tags.at("error_type"), "server_error");
  EXPECT_EQ(counted[2].tags.at("attempt"), "3");
  // The prompt stays in the log; no assistant message was stored.
  EXPECT_EQ(h.store->Of(agent->SessionID()).size(), 1u);
}

// Most client errors end the turn at once, while 408, 409, 429 and the 5xx codes use up the full
// four attempts.
TEST(AgentRetry, WhichFailuresAreRetried) {
  struct Case {
    int status;
    std::string text;
    // Expected number of model calls: 1 means no retry, 4 means the first call and three retries.
    std::size_t calls;
  } cases[] = {{401, "unauthorized", 1},
               {402, "pay", 1},
               {400, "invalid", 1},
               {404, "model: openai/gpt-5.5 not found", 1},
               {405, "method not allowed", 1},
               {422, "unprocessable entity", 1},
               {408, "request timeout", 4},
               {409, "conflict", 4},
               {429, "slow down", 4},
               {529, "overloaded", 4},
               {503, "unavailable", 4}};
  for (const auto& c : cases) {
    Harness h;
    // Four failures are queued for each case, also where one is enough, so a wrongly retried
    // status shows up as a higher call count.
    for (int i = 0; i < 4; ++i) {
      h.llm->Script(std::string(kModel), ScriptedReply::Failure(c.status, c.text));
    }
    auto agent = New(h.MakeConfig());
    EXPECT_FALSE(agent->Run(base::Context::Background(), Prompt("hi")));
    EXPECT_EQ(h.llm->Calls().size(), c.calls) << c.status;
  }
}

// Checks the classifier, the retry rule and the delay formula directly, without running an agent.
TEST(AgentRetry, ErrorClassesAndDelays) {
  auto api = [](int status, std::string text) {
    return provider::NewAPIError(status, base::Error(std::move(text)));
  };
  EXPECT_EQ(ClassifyLLMError(api(529, "Overloaded")), "overloaded");
  EXPECT_EQ(ClassifyLLMError(api(502, "bad gateway")), "server_error");
  // The text "x" says nothing about payment, so the class has to come from the status.
  EXPECT_EQ(ClassifyLLMError(api(402, "x")), "payment_required");
  EXPECT_EQ(ClassifyLLMError(provider::MarkContextLengthExceeded(base::Error("too long"))),
            "context_length_exceeded");
  // An error without a status is classified by its text. This one contains both "429" and
  // "cancel", and the cancellation has to win.
  EXPECT_EQ(ClassifyLLMError(base::Error("429 and cancel")), "cancelled");
  EXPECT_EQ(ClassifyLLMError(std::nullopt), "llm_error");
  // A missing error is still given a class, "llm_error", but there is nothing to retry.
  EXPECT_FALSE(IsRetryableError(std::nullopt));
  EXPECT_FALSE(IsRetryableError(kErrCancelledByUser));
  // A plain error with no status, such as a dropped connection, is worth another try.
  EXPECT_TRUE(IsRetryableError(base::Error("connection reset")));
  // The first argument is the attempt, counted from 1. The wait doubles from 1 s and stops growing
  // at 8 s: attempt 4 reaches that limit and attempt 9 stays there.
  EXPECT_EQ(RetryDelay(1, 0), 1s);
  EXPECT_EQ(RetryDelay(4, 0), 8s);
  EXPECT_EQ(RetryDelay(9, 0), 8s);
  // The second argument adds to the base wait: attempt 2 has a base of 2000 ms, and 0.5 adds 250
  // ms.
  EXPECT_EQ(RetryDelay(2, 0.5), 2250ms);
}

// Rate limits are first retried on the same model. Once the four attempts are used up, the chain
// moves to the next entry, and the model that answered stays in use for later turns.
TEST(AgentFallback, ChainMovesOnAfterRateLimitsAndLocks) {
  Harness h;
  for (int i = 0; i < 4; ++i) {
    h.llm->Script("anthropic/first", ScriptedReply::Failure(429, "rate limit"));
  }
  h.llm->Script("openai/second", ScriptedReply::Text({"ok"}));
  h.llm->Script("openai/second", ScriptedReply::Text({"ok again"}));
  auto config = h.MakeConfig();
  config.model = "anthropic/first";
  // The third entry has no scripted reply because the chain must stop at the second.
  config.model_fallback_chain = {"anthropic/first", "openai/second", "google/third"};
  auto agent = New(config);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("hi")));
  EXPECT_EQ(agent->Model(), "openai/second");
  // Each rate-limited attempt is counted, including the last one, which leads to the model change
  // and not to a retry.
  EXPECT_EQ(h.metrics->Named("zedod.llm.ratelimit.hit").size(), 4u);
  // The stored provider comes from the model that answered, not from the one configured at the
  // start.
  EXPECT_EQ(agent->Messages()[1].meta->provider, "openai");
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("more")));
  auto calls = h.llm->Calls();
  // Four failed calls, one successful fallback and one call in the second turn make 6. The last of
  // them, at index 5, shows that the second turn did not go back to the first model.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[5].model, "openai/second");
}

// A 400 is neither retried nor passed along the chain, since it is the request that was rejected.
// The next turn stays on the first model, although the second entry was never tried.
TEST(AgentFallback, NonFallbackErrorLocksTheFirstModel) {
  Harness h;
  h.llm->Script("anthropic/first", ScriptedReply::Failure(400, "invalid request"));
  h.llm->Script("anthropic/first", ScriptedReply::Text({"later"}));
  auto config = h.MakeConfig();
  config.model = "anthropic/first";
  config.model_fallback_chain = {"anthropic/first", "openai/second"};
  auto agent = New(config);
  EXPECT_FALSE(agent->Run(base::Context::Background(), Prompt("hi")));
  EXPECT_EQ(h.llm->Calls().size(), 1u);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("again")));
  EXPECT_EQ(h.llm->Calls().back().model, "anthropic/first");
}

// Stops a turn while the stream is stalled: the last scripted step is held back for 60 s, so Run
// can only return early if Cancel interrupts the wait for it.
TEST(AgentCancel, CancelFromAnotherThreadEndsAStreamingTurn) {
  Harness h;
  h.llm->Script(std::string(kModel),
                ScriptedReply::Events({Step(provider::TextDeltaEvent{"partial"}),
                                       Step(provider::ToolUseStartEvent{"T1", "Read", ""}),
                                       Step(provider::ToolUseStartEvent{"T2", "Grep", ""}),
                                       ScriptStep{provider::TextDeltaEvent{"never"}, 60s}}));
  auto agent = New(h.MakeConfig());
  std::jthread canceller([&] {
    // The fifth event is the second tool start: text start, content and end, then the two
    // TOOL_CALL_START events. Waiting for it ensures that both calls are open when Cancel is
    // called.
    ASSERT_TRUE(h.events.WaitForSize(5, 30s));
    EXPECT_TRUE(agent->IsRunning());
    agent->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = agent->Run(base::Context::Background(), Prompt("hi"));
  // Run may return before the other thread has left Cancel. Joining first makes sure nothing else
  // is using the agent during the checks below.
  canceller.join();
  // Far less than the 60 s stall, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrCancelledByUser));
  EXPECT_FALSE(agent->IsRunning());
  auto results = h.Of<event::ToolCallResultEvent>();
  // Both open calls get a failed result, in the order they were started, so listeners are not left
  // waiting for them.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content,
            "Tool call did not run because the run was cancelled: agent: cancelled by user");
  EXPECT_EQ(results[1].tool_call_id, "T2");
  EXPECT_EQ(h.Of<event::ToolCallEndEvent>().size(), 2u);
  EXPECT_EQ(h.Of<event::TextMessageEndEvent>().size(), 1u);
  // The side that produces the stream must also notice the cancellation instead of sitting out its
  // 60 s step.
  EXPECT_TRUE(h.llm->WaitProducersDone(10s));
  agent->Cancel();  // idle: nothing happens
  EXPECT_FALSE(agent->IsRunning());
}

// The first retry wait is 1 s. Returning in under 900 ms shows that Cancel cut the wait short and
// did not merely take effect after it.
TEST(AgentCancel, CancelDuringRetryWaitReturnsAtOnce) {
  Harness h;
  for (int i = 0; i < 4; ++i) h.llm->Script(std::string(kModel), ScriptedReply::Failure(500, "x"));
  auto config = h.MakeConfig();
  config.sleep = nullptr;  // the real wait
  auto agent = New(config);
  std::jthread canceller([&] {
    ASSERT_TRUE(h.events.WaitForSize(1, 30s));  // the first API_RETRY
    agent->Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = agent->Run(base::Context::Background(), Prompt("hi"));
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrCancelledByUser));
  // The cancelled wait must not be followed by another attempt, even though three more failures
  // are queued.
  EXPECT_EQ(h.llm->Calls().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

// Resume adds no prompt of its own. It loads the log, sees that the last record is an unanswered
// user message and asks the model for the reply.
TEST(AgentResume, ContinuesALogThatEndsWithAUserMessage) {
  Harness h;
  const std::string session = "s1";
  {
    Message m{.role = "user", .content = {TextBlock{"q"}}, .uuid = "u-1"};
    // Written straight to the store before the agent exists, as if an earlier process had left it
    // there.
    ASSERT_TRUE(h.store->Append(base::Context::Background(), session, m));
  }
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"answer"}));
  auto config = h.MakeConfig();
  config.session_id = session;
  auto agent = New(config);
  ASSERT_TRUE(agent->Resume(base::Context::Background()));
  auto log = h.store->Of(session);
  // The seeded question and the new reply, with no extra user record in between.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].parent_uuid, "u-1");
  // Event ids start after the loaded messages.
  EXPECT_EQ(h.Of<event::TextMessageStartEvent>()[0].message_id, "msg_2");
  // Now the log ends with an assistant reply: nothing to continue.
  ASSERT_TRUE(agent->Resume(base::Context::Background()));
  // Still the one call from the first Resume; the second one succeeds without asking the model.
  EXPECT_EQ(h.llm->Calls().size(), 1u);
}

// An agent built on an existing session id reads its log on the first Run, and the new prompt
// joins the end of the stored chain.
TEST(AgentResume, FirstRunLoadsTheStoredSession) {
  Harness h;
  const std::string session = "s2";
  Message q{.role = "user", .content = {TextBlock{"q"}}, .uuid = "u-1"};
  Message a{.role = "assistant", .content = {TextBlock{"a"}}, .uuid = "a-1", .parent_uuid = "u-1"};
  ASSERT_TRUE(h.store->Append(base::Context::Background(), session, q));
  ASSERT_TRUE(h.store->Append(base::Context::Background(), session, a));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"b"}));
  auto config = h.MakeConfig();
  config.session_id = session;
  auto agent = New(config);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("next")));
  auto calls = h.llm->Calls();
  // The two stored messages and the new prompt. The model sees the earlier exchange without the
  // caller passing it in.
  ASSERT_EQ(calls[0].messages.size(), 3u);
  auto log = h.store->Of(session);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].parent_uuid, "a-1");
  EXPECT_EQ(agent->FullHistory().size(), 4u);
  // One latency sample means the session was loaded once.
  EXPECT_EQ(h.metrics->Named("zedod.session.context.load.latency_ms").size(), 1u);
}

// When a reply cannot be written, Run returns the store's error, but the reply remains in memory.
// The next parent link has to name the last record that was really written, or a reader of the log
// would meet a parent that is not there.
TEST(AgentHistory, FailedAppendKeepsTheHeadAndReports) {
  Harness h;
  // Appends are counted from 1, and the prompt "one" is the first.
  h.store->fail_append_at = 2;  // the assistant reply of the first turn
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"lost"}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"kept"}));
  auto agent = New(h.MakeConfig());
  auto st = agent->Run(base::Context::Background(), Prompt("one"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "disk full");
  EXPECT_EQ(h.metrics->Named("zedod.session.persist.error").size(), 1u);
  // The message stays in memory.
  EXPECT_EQ(agent->Messages().size(), 2u);
  EXPECT_EQ(agent->FullHistory().size(), 2u);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("two")));
  auto log = h.store->Of(agent->SessionID());
  // The stored records are "one", "two" and "kept"; "lost" exists in memory only.
  ASSERT_EQ(log.size(), 3u);
  ExpectLinkedChain(log);  // "two" names "one", not the unwritten reply
  // Resolving the chain from the log alone reaches all three records, so the failed write left no
  // gap.
  EXPECT_EQ(message::ResolveActiveChain(log).size(), 3u);
}

// Message ids have to stay unique for listeners even when the history gets shorter. Three runs,
// two of them before a switch to a shorter session, must give three different ids.
TEST(AgentHistory, EventIdsNeverRepeatAcrossRestoreAndReset) {
  Harness h;
  Message q{.role = "user", .content = {TextBlock{"q"}}, .uuid = "u-1"};
  ASSERT_TRUE(h.store->Append(base::Context::Background(), "old", q));
  for (int i = 0; i < 3; ++i) h.llm->Script(std::string(kModel), ScriptedReply::Text({"t"}));
  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("a")));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("b")));
  ASSERT_TRUE(agent->RestoreSession("old"));  // one message: a plain counter would go back to 1
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("c")));
  agent->Reset();
  std::set<std::string> seen;
  for (const auto& e : h.Of<event::TextMessageStartEvent>()) {
    // The insert reports false for an id that was already there, and the repeated id is printed.
    EXPECT_TRUE(seen.insert(e.message_id).second) << e.message_id;
  }
  EXPECT_EQ(seen.size(), 3u);
  // Reset keeps the current session id; it does not go back to the one the agent was built with.
  EXPECT_EQ(agent->SessionID(), "old");
  // A session with no records cannot be restored, and the error says so by name.
  EXPECT_FALSE(agent->RestoreSession("missing"));
  EXPECT_EQ(agent->RestoreSession("missing").error().What(), "session missing is empty");
}

// Has a separate program read the written file, so a mistake shared by the agent's own writer and
// reader cannot hide. The scripted replies lead to six records: "a", its reply, "b", the
// placeholder for the empty reply, the nudge and "two".
TEST(AgentHistory, WrittenRecordsFormOneParentChainForAnIndependentReader) {
  Harness h;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("agent_log_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Has to be set before the first Run so that the file holds the chain from its first record.
  h.store->jsonl_path = (dir / "session.jsonl").string();
  // The characters <, & and > may be escaped in JSON; the reader must get the same text back
  // either way.
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"one <&>"}));
  h.llm->Script(std::string(kModel), ScriptedReply::Events({Step(Complete("end_turn"))}));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"two"}));
  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("a")));
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("b")));
  // python3 reads the lines and checks the chain, roles and the placeholder.
  std::string script = (dir / "check.py").string();
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before python3 opens it.
  std::ofstream(script) << R"(import json, sys
recs = [json.loads(l) for l in open(sys.argv[1])]
assert len(recs) == 6, len(recs)
assert recs[0]["parent_uuid"] == ""
for prev, cur in zip(recs, recs[1:]):
    assert cur["parent_uuid"] == prev["uuid"], (prev, cur)
assert [r["role"] for r in recs] == ["user", "assistant", "user", "assistant", "user", "assistant"]
assert recs[1]["content"][0]["text"] == "one <&>"
assert recs[3]["content"][0]["text"].startswith("[model produced reasoning")
assert len({r["uuid"] for r in recs}) == 6
)";
  std::string cmd = "python3 " + script + " " + h.store->jsonl_path;
  // A failed Python assert ends the script with a non-zero exit status, which shows up here as a
  // non-zero result.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove_all(dir);
}

// A client that answers through Chat alone, in one piece. The first reply mixes thinking, a blank
// text, a real text and a tool call under the reason "end_turn"; later replies are plain text, so
// the loop comes to an end after the tool has run.
class PlainLLM final : public provider::LLM {
 public:
  base::Result<provider::ChatResponse> Chat(const base::Context&,
                                            const provider::ChatParams&) override {
    if (calls_++ > 0) return provider::ChatResponse{.content = {TextBlock{"done"}}};
    return provider::ChatResponse{
        .content = {message::ThinkingBlock{"why", "s"}, TextBlock{"  \n"}, TextBlock{"answer"},
                    message::ToolUseBlock{"t1", "Read", {"{}"}, ""}},
        .stop_reason = "end_turn"};
  }

 private:
  std::atomic<int> calls_{0};
};

// A reply that arrives whole must give the same event sequence as a streamed one, with a single
// CONTENT or ARGS event for each block.
TEST(AgentStream, NonStreamingClientEmitsWholeBlocks) {
  Harness h;
  // Each object from this factory has its own call counter. The "done" reply is reached only if
  // both model calls of the run use the same object; a new one would ask for the tool again.
  h.router->Register("plain", [] { return std::make_shared<PlainLLM>(); });
  auto config = h.MakeConfig();
  config.model = "plain/m";
  auto agent = New(config);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("x")));
  auto types = h.Types();
  ASSERT_GE(types.size(), 13u);
  EXPECT_EQ(types[12], "TOOL_CALL_RESULT");  // the call ran; a second reply followed
  // Just the events of the first reply are compared in full, after the tool result at index 12 has
  // been checked.
  types.resize(12);
  EXPECT_EQ(types, (std::vector<std::string>{
                       "REASONING_START", "REASONING_MESSAGE_START", "REASONING_MESSAGE_CONTENT",
                       "REASONING_MESSAGE_END", "REASONING_END", "TEXT_MESSAGE_START",
                       "TEXT_MESSAGE_CONTENT", "TEXT_MESSAGE_END", "TOOL_CALL_START",
                       "TOOL_CALL_ARGS", "TOOL_CALL_END", "USAGE_UPDATE"}));
  auto msgs = agent->Messages();
  ASSERT_EQ(msgs[1].content.size(), 3u);  // the blank text is dropped
  // The reasoning took msg_1, as it does for a streamed reply.
  EXPECT_EQ(h.Of<event::TextMessageStartEvent>()[0].message_id, "msg_2");
}

// A tool that exists only by name, for tests that look at what is registered and do not run it.
class FakeTool final : public tool::Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  tool::Definition Definition() const override { return {.name = name_}; }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    return tool::ToolResult{};
  }

 private:
  std::string name_;
};

// Covers three things: how filter names are read, which tools SetMCPTools replaces and that the
// filter also holds for tools added later. The expected lists are in sorted order and include four
// tools the config never named, which the agent adds itself.
TEST(AgentRegistry, FiltersAndMCPReplacement) {
  auto tools = [](std::vector<std::string> names) {
    std::vector<std::shared_ptr<tool::Tool>> out;
    for (auto& n : names) out.push_back(std::make_shared<FakeTool>(n));
    return out;
  };
  struct Case {
    // Filter names are trimmed and blank ones ignored, so " Read " matches Read. An allow list
    // with nothing but blanks lets everything through instead of nothing, and an unknown mode such
    // as "other" does not filter. An allow list applies to the agent's own tools as well.
    ToolFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {{"allow", {" Read ", ""}}, {"Read"}},
      {{"allow", {"  "}}, {"Bash", "EnterPlanMode", "Read", "Summarize", "WebFetch", "WebSearch", "mcp__x__y"}},
      {{"disallow", {"Bash"}}, {"EnterPlanMode", "Read", "Summarize", "WebFetch", "WebSearch", "mcp__x__y"}},
      {{"other", {"Bash"}}, {"Bash", "EnterPlanMode", "Read", "Summarize", "WebFetch", "WebSearch", "mcp__x__y"}},
  };
  for (const auto& c : cases) {
    Config config;
    config.tools = tools({"Read", "Bash", "mcp__x__y"});
    config.tool_filter = c.filter;
    EXPECT_EQ(New(config)->ToolNames(), c.want) << c.filter.mode;
  }
  Config config;
  config.tools = tools({"Read", "mcp__a__b", "mcp_"});
  auto agent = New(config);
  // Replaces the tools whose names start with "mcp__". So mcp__a__b goes, while "mcp_" has only
  // one underscore and stays.
  agent->SetMCPTools(tools({"mcp__c__d"}));
  EXPECT_EQ(agent->ToolNames(), (std::vector<std::string>{"EnterPlanMode", "Read", "Summarize", "WebFetch",
                                                          "WebSearch", "mcp_", "mcp__c__d"}));
  config.tool_filter = {"disallow", {"Bash"}};
  // Built from the config again, so it still has mcp__a__b; the replacement above changed the
  // first agent only.
  auto filtered = New(config);
  // A filtered tool is dropped without an error, even when it is registered after construction.
  filtered->RegisterTool(std::make_shared<FakeTool>("Bash"));
  EXPECT_EQ(filtered->ToolNames(), (std::vector<std::string>{"EnterPlanMode", "Read", "Summarize", "WebFetch",
                                                             "WebSearch", "mcp_", "mcp__a__b"}));
}

// The model name is resolved when the agent is built, but SetModel keeps the name as given. The
// system blocks are built for the vendor, the part of the name before the slash, and follow each
// change of model.
TEST(AgentRegistry, ModelAndSystemBlocks) {
  std::vector<std::string> vendors;
  Config config;
  config.model = "auto";
  config.system_builder = [&](std::string_view vendor) {
    vendors.emplace_back(vendor);
    return std::vector<provider::SystemBlock>{{std::string(vendor)}};
  };
  auto agent = New(config);
  EXPECT_EQ(agent->Model(), provider::ResolveRouting("auto"));
  agent->SetModel("auto");
  EXPECT_EQ(agent->Model(), "auto");
  // "auto" has no slash and so no vendor part; the default vendor is used.
  EXPECT_EQ(agent->System()[0].text, "anthropic");
  agent->SetModel("openai/x");
  EXPECT_EQ(agent->System()[0].text, "openai");
  agent->SetModel("/odd");
  // A slash with nothing before it falls back to the default vendor as well.
  EXPECT_EQ(agent->System()[0].text, "anthropic");
}

// Model, token limit, effort and system blocks must change as one. A reader thread takes snapshots
// during thousands of switches, and one that mixes values from both settings counts as a failure.
TEST(AgentRegistry, ModelSwitchIsSeenWholeFromOtherThreads) {
  Config config;
  config.model = "openai/gpt-5.5";
  config.max_tokens = 1000;
  config.thinking_effort = "low";
  config.system_builder = [](std::string_view vendor) {
    return std::vector<provider::SystemBlock>{{std::string(vendor)}};
  };
  auto agent = New(config);
  // Matches the values the agent was built with, so a snapshot taken before the first switch
  // counts as the old set.
  provider::ModelConfig a{.name = "openai/gpt-5.5", .max_tokens = 1000};
  provider::ModelConfig b = *provider::GetModelConfig("auto");  // routes to an Anthropic model
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::jthread reader([&] {
    while (!done.load()) {
      const Agent::ModelSettings s = agent->ModelSettingsSnapshot();
      const bool old_set = s.model == "openai/gpt-5.5" && s.max_tokens == 1000 &&
                           s.thinking_effort == "low" && s.system.at(0).text == "openai";
      // The snapshot holds the model the name routes to, not the name "auto" itself.
      const bool new_set = s.model == b.routes_to && s.max_tokens == b.max_tokens &&
                           s.thinking_effort == "high" && s.system.at(0).text == "anthropic";
      if (!old_set && !new_set) mixed.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    agent->SwitchModel(b, "high");
    agent->SwitchModel(a, "low");
  }
  // One more switch after the loop fixes the final state, which the last two checks rely on.
  agent->SwitchModel(b, "high");
  // Must be set before the join, since the reader leaves its loop only when it sees this flag.
  done.store(true);
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(agent->Model(), b.routes_to);
  EXPECT_EQ(agent->MaxTokens(), b.max_tokens);
}

// Checks two ways a hook can steer a turn: a block on the prompt ends the run with an error, while
// a block on Stop makes the agent go on.
TEST(AgentHooks, BlockedPromptAndStopContinuations) {
  struct Hooks final : HookRunner {
    std::vector<std::string> seen;
    std::string block_event;
    // Notes each event in order, blocks the one the test has chosen and adds context on Setup.
    HookOutcome Run(const base::Context&, const HookInput& in) override {
      seen.push_back(in.event_name);
      HookOutcome out;
      if (in.event_name == block_event) out.decision = "block";
      if (in.event_name == "Setup") out.additional_context = "setup ctx";
      return out;
    }
  };
  {
    Harness h;
    auto hooks = std::make_shared<Hooks>();
    hooks->block_event = "UserPromptSubmit";
    auto config = h.MakeConfig();
    config.hooks = hooks;
    auto st = New(config)->Run(base::Context::Background(), Prompt("x"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "prompt blocked by hook");
    // The run ends before the model is asked, which is why this part scripts no reply.
    EXPECT_EQ(hooks->seen, (std::vector<std::string>{"SessionStart", "Setup", "UserPromptSubmit"}));
  }
  {
    Harness h;
    auto hooks = std::make_shared<Hooks>();
    hooks->block_event = "Stop";
    // The hook blocks each Stop, so something else has to end the loop. Two continuations are
    // granted; after the third reply the turn ends with success although the hook still says
    // "block".
    for (int i = 0; i < 3; ++i) h.llm->Script(std::string(kModel), ScriptedReply::Text({"r"}));
    auto config = h.MakeConfig();
    config.hooks = hooks;
    auto agent = New(config);
    ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("x")));
    auto log = h.store->Of(agent->SessionID());
    ASSERT_EQ(log.size(), 6u);  // prompt, reply, continuation, reply, continuation, reply
    // The hook returns nothing but its decision here, so this wording comes from the agent.
    EXPECT_EQ(log[2].content,
              (std::vector<ContentBlock>{TextBlock{"[Hook requested continuation]"}}));
    // The Setup context is put in front of the user's own text, in the same message.
    EXPECT_EQ(std::get<TextBlock>(log[0].content[0]).text, "setup ctx");
    EXPECT_EQ(hooks->seen.back(), "SessionEnd");
  }
}

// Records the hook events it is asked to run, from any thread.
struct EventLog final : HookRunner {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  HookOutcome Run(const base::Context&, const HookInput& in) override {
    std::lock_guard lock(mu);
    seen.push_back(in.event_name);
    return {};
  }
  // Takes the lock as well, so a test may count while another thread is still adding events.
  int Count(std::string_view name) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(seen.begin(), seen.end(), name));
  }
};

// Hands the messages back unchanged and counts how often it was asked. Window and estimate are
// fixed by the test, so compaction never appears to free anything.
class FixedCompactor final : public Compactor {
 public:
  // Plain integers, so they should be changed between runs and not during one. With both at 0 a
  // turn goes through.
  int64_t window = 0, estimate = 0;
  std::atomic<int> compacts{0}, emergencies{0};
  base::Result<CompactResult> Compact(const base::Context&, const CompactInput& in) override {
    ++compacts;
    return CompactResult{.messages = in.messages};
  }
  int64_t EffectiveWindow() const override { return window; }
  base::Result<CompactResult> EmergencyCompact(const base::Context&,
                                               const CompactInput& in) override {
    ++emergencies;
    return CompactResult{.messages = in.messages};
  }
  int64_t EstimateTokens(const std::vector<Message>&) const override { return estimate; }
  int64_t SemanticTrigger() const override { return 0; }
  void SetModelLimits(int64_t, int64_t) override {}
};

// An extractor that is slow on purpose and records how many messages it was given.
class CountingExtractor final : public MemoryExtractor {
 public:
  std::atomic<int> runs{0};
  base::Status Run(const base::Context&, const message::MessageList& messages, bool) override {
    // The delay makes a missing wait visible: if extraction runs in the background, a test that
    // does not drain would most likely still read a count of 0.
    std::this_thread::sleep_for(50ms);
    // Stored before the run is counted, so whoever sees the new count also sees the matching size.
    seen_messages = messages.size();
    ++runs;
    return base::Ok();
  }
  // Returns at once, so waiting for an extraction that is still running has to be done by the
  // agent's own drain.
  base::Status Drain(const base::Context&) override { return base::Ok(); }
  void ResetCursor() override {}
  ExtractorSnapshot Snapshot() const override { return {}; }
  void RestoreFromSnapshot(const ExtractorSnapshot&) override {}
  std::atomic<std::size_t> seen_messages{0};
};

// One agent goes through four turns with hooks, a compactor and an extractor attached. The first
// three succeed and show how often each is called; the fourth is made to exceed the context
// window.
TEST(AgentRun, CommandsExpandCompactionRunsEveryTurnAndMemoryAfterTheThird) {
  Harness h;
  for (int i = 0; i < 3; ++i) h.llm->Script(std::string(kModel), ScriptedReply::Text({"r"}));
  auto hooks = std::make_shared<EventLog>();
  auto compactor = std::make_shared<FixedCompactor>();
  auto extractor = std::make_shared<CountingExtractor>();
  auto config = h.MakeConfig();
  config.hooks = hooks;
  config.compactor = compactor;
  config.memory_extractor = extractor;
  auto agent = New(config);
  // Each command block becomes a text block in the stored prompt: a known command turns into its
  // own prompt text, and an unknown one into a notice instead of failing the run. Both go through
  // the expansion hook, hence the count of 2.
  ASSERT_TRUE(agent->Run(base::Context::Background(),
                         {message::CommandBlock{"init"}, message::CommandBlock{"nosuch"}}));
  auto first = agent->Messages()[0].content;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], ContentBlock(TextBlock{command::Find("init")->prompt}));
  EXPECT_EQ(first[1], ContentBlock(TextBlock{"Unknown command: /nosuch"}));
  EXPECT_EQ(hooks->Count("UserPromptExpansion"), 2);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("two")));
  EXPECT_EQ(extractor->runs.load(), 0);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("three")));
  // Wait for the extraction started by the third turn before its counters are read.
  ASSERT_TRUE(agent->DrainMemoryExtractor(base::Context::Background()));
  EXPECT_EQ(extractor->runs.load(), 1);
  // Three turns of a prompt and a reply each, so the last reply is already included.
  EXPECT_EQ(extractor->seen_messages.load(), 6u);
  // PreCompact runs on every turn, even when nothing is compacted.
  EXPECT_EQ(hooks->Count("PreCompact"), 3);
  EXPECT_EQ(compactor->compacts.load(), 3);
  // The emergency pass was asked once per turn as well, although the normal pass had succeeded.
  EXPECT_EQ(compactor->emergencies.load(), 3);

  // The agent shares this compactor, so the new values apply to the next turn. The estimate stays
  // at 50 after compaction, above the window of 10, so the turn fails; no fourth reply is
  // scripted.
  compactor->window = 10;
  compactor->estimate = 50;
  auto st = agent->Run(base::Context::Background(), Prompt("four"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrContextOverWindow));
  EXPECT_EQ(st.error().What(),
            "agent: context ~50 tokens exceeds anthropic/model-a effective window 10 after "
            "compaction");
}

// One run with a tool call must give two chat spans and a tool span inside one agent span, all
// carrying the same agent name and session id.
TEST(AgentTrace, RunChatAndToolSpansCarryTheAgentAttributes) {
  auto recorder = std::make_shared<platform::trace::RecordingProvider>();
  // The tracer provider is shared by the whole process, so the old one is kept and put back once
  // the run is over.
  auto previous = platform::trace::SetTracerProvider(recorder);
  Harness h;
  h.llm->Script(std::string(kModel), ScriptedReply::ToolCall("t1", "Nope", "{}"));
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"ok"}));
  auto agent = New(h.MakeConfig());
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("go")));
  platform::trace::SetTracerProvider(previous);
  auto spans = recorder->Ended();
  std::vector<std::string> names;
  for (const auto& s : spans) names.push_back(s.name);
  // Spans are listed in the order they ended, so the agent span, which encloses the others, comes
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"chat anthropic/model-a", "execute_tool Nope",
                                             "chat anthropic/model-a", "invoke_agent Zedod"}));
  auto str = [](const platform::trace::SpanData& s, std::string_view key) {
    const auto* v = s.Attribute(key);
    return v != nullptr ? std::get<std::string>(*v) : std::string("<none>");
  };
  for (const auto& s : spans) {
    EXPECT_EQ(str(s, "gen_ai.agent.name"), "Zedod") << s.name;
    EXPECT_EQ(str(s, "gen_ai.conversation.id"), h.MakeConfig().session_id);
    EXPECT_EQ(s.Attribute("gen_ai.agent.id"), nullptr);
    EXPECT_EQ(s.instrumentation_name, "zedod_agent_sdk");
  }
  // An unknown tool marks its own span as failed, but the run goes on and succeeds, since the
  // error is returned to the model as a result.
  EXPECT_EQ(str(spans[1], "error.type"), "tool_not_found");
  EXPECT_EQ(str(spans[1], "gen_ai.tool.call.id"), "t1");
  EXPECT_EQ(spans[1].status_code, platform::trace::StatusCode::kError);
  // Ties the span of the first model call to the assistant message stored from it.
  EXPECT_EQ(str(spans[0], "zedod.gen_ai.message_uuid"), agent->Messages()[1].uuid);
  EXPECT_EQ(str(spans[3], "gen_ai.output.messages"), "ok");
  // The first chat span ended before its parent did, so the link is checked by id and not by
  // position.
  EXPECT_EQ(spans[0].parent.span_id, spans[3].span_context.span_id);
}


// Runs nothing itself; counts how often it was asked to.
class CountingTool final : public tool::Tool {
 public:
  tool::Definition Definition() const override { return {.name = "Echo"}; }
  base::Result<tool::ToolResult> Execute(const base::Context&, std::string_view) override {
    ++runs;
    return tool::ToolResult{};
  }
  std::atomic<int> runs{0};
};

// A reply that names two calls by one id, or a call by none, is a failed
// model call: nothing of it runs or reaches the log, and it is not retried.
TEST(AgentStream, RepeatedOrEmptyToolUseIDsFailTheCall) {
  struct Case {
    std::string name;
    std::vector<ScriptStep> steps;
    // The full error text, with the prefix Run adds.
    std::string want;
  } cases[] = {
      {"repeated",
       {Step(provider::TextDeltaEvent{"two calls"}),
        Step(provider::ToolUseStartEvent{"toolu_1", "Echo", ""}),
        Step(provider::ToolInputDeltaEvent{"{\"n\":1}"}),
        Step(provider::ToolUseStartEvent{"toolu_1", "Echo", ""}),
        Step(provider::ToolInputDeltaEvent{"{\"n\":2}"}), Step(Complete("tool_use"))},
       "llm chat: invalid tool-use id in model reply: id \"toolu_1\" names more than one tool "
       "call"},
      {"empty",
       {Step(provider::ToolUseStartEvent{"toolu_2", "Echo", ""}),
        Step(provider::ToolUseStartEvent{"", "Echo", ""}), Step(Complete("tool_use"))},
       "llm chat: invalid tool-use id in model reply: tool call \"Echo\" has an empty id"},
      // The id is the model's text: words in it that read as a retryable
      // failure change nothing.
      {"id reads as a rate limit",
       {Step(provider::ToolUseStartEvent{"429_rate_limit", "Echo", ""}),
        Step(provider::ToolUseStartEvent{"429_rate_limit", "Echo", ""}),
        Step(Complete("tool_use"))},
       "llm chat: invalid tool-use id in model reply: id \"429_rate_limit\" names more than one "
       "tool call"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.llm->Script(std::string(kModel), ScriptedReply::Events(c.steps));
    // Queued so that an unwanted second call would get an answer and be seen in the call count.
    h.llm->Script(std::string(kModel), ScriptedReply::Text({"must not be asked"}));
    auto echo = std::make_shared<CountingTool>();
    auto config = h.MakeConfig();
    config.tools = {echo};
    auto agent = New(config);
    auto st = agent->Run(base::Context::Background(), Prompt("go"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kErrInvalidToolUseID));
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_EQ(echo->runs.load(), 0);
    EXPECT_EQ(h.llm->Calls().size(), 1u);
    // No wait was recorded, so the failure did not enter the retry path, not even for the id that
    // reads like a rate limit.
    EXPECT_TRUE(h.sleeper.waits->empty());
    auto log = h.store->Of(agent->SessionID());
    ASSERT_EQ(log.size(), 1u);  // the prompt alone
    EXPECT_EQ(log[0].role, message::kRoleUser);
    // Every started call is closed and announced as not run.
    EXPECT_EQ(h.Of<event::ToolCallStartEvent>().size(), h.Of<event::ToolCallEndEvent>().size());
    // Checks whatever results were sent without fixing their number, because a call without an id
    // may have none.
    for (const auto& r : h.Of<event::ToolCallResultEvent>()) {
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(r.metadata.at("not_executed"), true);
    }
  }
}

// The same check on a client that does not stream: no event, nothing runs.
class RepeatedIDsLLM final : public provider::LLM {
 public:
  base::Result<provider::ChatResponse> Chat(const base::Context&,
                                            const provider::ChatParams&) override {
    ++calls;
    return provider::ChatResponse{.content = {message::ToolUseBlock{"t", "Echo", {"{}"}, ""},
                                              message::ToolUseBlock{"t", "Echo", {"{}"}, ""}},
                                  .stop_reason = "tool_use"};
  }
  std::atomic<int> calls{0};
};

// Here the whole reply is known before anything is announced, so the check comes first and no tool
// event is sent. A streamed reply has already announced its calls by the time the repeat is found.
TEST(AgentStream, NonStreamingReplyWithRepeatedIDsFails) {
  Harness h;
  auto llm = std::make_shared<RepeatedIDsLLM>();
  // Returns the same object each time, so the counter read below covers all calls.
  h.router->Register("plain", [llm] { return llm; });
  auto echo = std::make_shared<CountingTool>();
  auto config = h.MakeConfig();
  config.model = "plain/m";
  config.tools = {echo};
  auto agent = New(config);
  auto st = agent->Run(base::Context::Background(), Prompt("x"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrInvalidToolUseID));
  EXPECT_EQ(llm->calls.load(), 1);
  EXPECT_EQ(echo->runs.load(), 0);
  EXPECT_TRUE(h.Of<event::ToolCallStartEvent>().empty());
  EXPECT_EQ(h.store->Of(agent->SessionID()).size(), 1u);
}

// The check looks at tool calls only: an empty list passes, and text blocks are skipped. A repeat
// is found even with another block in between and under a different tool name.
TEST(AgentStream, CheckToolUseIDs) {
  using message::ToolUseBlock;
  EXPECT_TRUE(CheckToolUseIDs({}));
  EXPECT_TRUE(CheckToolUseIDs({TextBlock{"x"}, ToolUseBlock{"a", "R", {"{}"}, ""},
                               ToolUseBlock{"b", "R", {"{}"}, ""}}));
  EXPECT_FALSE(CheckToolUseIDs({ToolUseBlock{"a", "R", {"{}"}, ""}, TextBlock{"x"},
                                ToolUseBlock{"a", "S", {"{}"}, ""}}));
  // The length is given because a string built from the literal alone would end at the NUL byte.
  auto nul = CheckToolUseIDs({ToolUseBlock{std::string("a\0b", 3), "R", {"{}"}, ""},
                              ToolUseBlock{std::string("a\0b", 3), "R", {"{}"}, ""}});
  ASSERT_FALSE(nul);
  // The NUL is written as \x00 in the error, so the message stays readable and shows the whole id.
  EXPECT_NE(nul.error().What().find("\"a\\x00b\""), std::string::npos) << nul.error().What();
}

}  // namespace
}  // namespace zedod::agent

namespace zedod::agent {
namespace {

// The host's read of the log stands in for the first load, once: the store
// is not read for it, and later loads read the store again.
TEST(AgentResume, PreloadedSessionStandsInForTheFirstLoadOnly) {
  Harness h;
  Message q{.role = "user", .content = {TextBlock{"q"}}, .uuid = "u-1"};
  Message a{.role = "assistant", .content = {TextBlock{"a"}}, .uuid = "a-1", .parent_uuid = "u-1"};
  env::HistoryNode hq, ha;
  // Copies just the Message part into the history node; the node's other fields keep their
  // defaults.
  static_cast<Message&>(hq) = q;
  static_cast<Message&>(ha) = a;
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"b"}));
  auto config = h.MakeConfig();
  // The session is given in two forms, the messages for the model and the nodes for the full
  // history, and both must describe the same records.
  config.preloaded_session = Config::PreloadedSession{{q, a}, {hq, ha}};
  auto agent = New(config);
  ASSERT_TRUE(agent->Run(base::Context::Background(), Prompt("next")));
  auto calls = h.llm->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 3u);
  EXPECT_EQ(calls[0].messages[1], a);
  // Two preloaded entries, the new prompt and its reply.
  EXPECT_EQ(agent->FullHistory().size(), 4u);
  auto log = h.store->Of(config.session_id);
  ASSERT_EQ(log.size(), 2u);  // only what this run appended
  // The link names a record that came from the preload, though this store never received it.
  EXPECT_EQ(log[0].parent_uuid, "a-1");
  // Two messages were loaded, so numbering goes on at 3, as it does after a load from the store.
  EXPECT_EQ(h.Of<event::TextMessageStartEvent>()[0].message_id, "msg_3");

  // A resume reads the log as it is now: it ends with the reply.
  ASSERT_TRUE(agent->Resume(base::Context::Background()));
  EXPECT_EQ(h.llm->Calls().size(), 1u);
}

// The store has nothing for this session, so Resume can find an unanswered question only in the
// preload.
TEST(AgentResume, ResumeTakesThePreloadedSession) {
  Harness h;
  Message q{.role = "user", .content = {TextBlock{"q"}}, .uuid = "u-1"};
  env::HistoryNode hq;
  static_cast<Message&>(hq) = q;
  h.llm->Script(std::string(kModel), ScriptedReply::Text({"answer"}));
  auto config = h.MakeConfig();
  config.preloaded_session = Config::PreloadedSession{{q}, {hq}};
  auto agent = New(config);
  ASSERT_TRUE(agent->Resume(base::Context::Background()));
  auto calls = h.llm->Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  auto log = h.store->Of(config.session_id);
  // Only the reply is written. The preloaded question is not copied into the store, although the
  // reply names it as its parent.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].parent_uuid, "u-1");
  EXPECT_EQ(agent->FullHistory().size(), 2u);
}

}  // namespace
}  // namespace zedod::agent
