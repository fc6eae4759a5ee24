/*
 * Pins down the wire text of events and the helpers that build, label and stamp them. A fixed-time
 * base feeds a table of events with their exact expected JSON, and a tally of variant indexes
 * proves that the table covers the whole Event variant. The smaller tests then look at what the
 * table cannot show: the in-process type name beside the wire name, stamping an agent id on a
 * copy, the clock as the source of the timestamp, and the error for a value JSON cannot hold. The
 * tests share no state, so their order does not matter.
 */
#include "event/event.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "base/time.h"

namespace zedod::event {
namespace {

// Fills the base by hand instead of calling NewBaseEvent, whose default clock would give a new
// timestamp on each run and make literal expected strings impossible. The conversion to EventType
// is spelled out because a string_view does not turn into a std::string implicitly.
BaseEvent At(std::string_view type, std::string agent_id = "") {
  BaseEvent base;
  base.type = EventType(type);
  base.timestamp = 1700000000123;
  base.agent_id = std::move(agent_id);
  return base;
}

// The wire form of every kind of event. Base keys are snake case, own keys
// camel case; product events go out as "CUSTOM" with a dotted name and value.
TEST(EventWireTest, GoldenTable) {
  // `event` is the variant itself, so a row can name any concrete record and have it converted;
  // `want` is compared byte for byte, key order included.
  struct Case {
    Event event;
    std::string want;
  };
  // The record is filled by position, and most of its neighbouring fields are strings, so
  // reordering them in the struct would still compile but put values under the wrong keys. Here
  // every field has a value. The exit code is 0 on purpose: the expected text holds "exitCode":0,
  // which shows that presence decides, not the number. created_at differs from the base timestamp
  // by 123 ms, so a mix-up of the two would show.
  TaskNotificationEvent full_notification{At(kTypeTaskNotification, "sub1"),
                                          "bg_bash",
                                          "b1234abcd",
                                          "task_completed",
                                          "completed",
                                          std::string(kActionQueued),
                                          "done",
                                          "/t/b1.out",
                                          "last line",
                                          0,
                                          "completed",
                                          1700000000000,
                                          "<task-notification>"};
  // The counterpart with optional parts left out: nullopt gives no exitCode key and a created_at
  // of 0 gives no createdAt key. What remains after the base keys is taskId, kind, action and
  // summary.
  TaskNotificationEvent bare_notification{At(kTypeTaskNotification),
                                          "",
                                          "7",
                                          "task_failed",
                                          "",
                                          std::string(kActionConsumed),
                                          "s",
                                          "",
                                          "",
                                          std::nullopt,
                                          "",
                                          0,
                                          ""};
  const Case cases[] = {
      {TextMessageStartEvent{At(kTypeTextMessageStart), "msg_1", "assistant"},
       R"({"type":"TEXT_MESSAGE_START","timestamp":1700000000123,"messageId":"msg_1","role":"assistant"})"},
      {TextMessageContentEvent{At(kTypeTextMessageContent, "a1"), "msg_1", "a<b & c>"},
       R"({"type":"TEXT_MESSAGE_CONTENT","timestamp":1700000000123,"agent_id":"a1","messageId":"msg_1","delta":"a\u003cb \u0026 c\u003e"})"},
      {TextMessageEndEvent{At(kTypeTextMessageEnd), "msg_1"},
       R"({"type":"TEXT_MESSAGE_END","timestamp":1700000000123,"messageId":"msg_1"})"},
      {ToolCallStartEvent{At(kTypeToolCallStart), "call_1", "Bash"},
       R"({"type":"TOOL_CALL_START","timestamp":1700000000123,"toolCallId":"call_1","toolCallName":"Bash"})"},
      {ToolCallArgsEvent{At(kTypeToolCallArgs), "call_1", R"({"command":)"},
       R"({"type":"TOOL_CALL_ARGS","timestamp":1700000000123,"toolCallId":"call_1","delta":"{\"command\":"})"},
      {ToolCallEndEvent{At(kTypeToolCallEnd), "call_1"},
       R"({"type":"TOOL_CALL_END","timestamp":1700000000123,"toolCallId":"call_1"})"},
      {ToolCallResultEvent{At(kTypeToolCallResult), "msg_2", "call_1", "out", false, {}},
       R"({"type":"TOOL_CALL_RESULT","timestamp":1700000000123,"messageId":"msg_2","toolCallId":"call_1","content":"out"})"},
      {ToolCallResultEvent{At(kTypeToolCallResult),
                           "msg_2",
                           "call_1",
                           "bad",
                           true,
                           {{"zeta", 1}, {"clearContext", true}, {"a", {{"y", 1}, {"x", "<"}}}}},
       R"({"type":"TOOL_CALL_RESULT","timestamp":1700000000123,"messageId":"msg_2","toolCallId":"call_1","content":"bad","isError":true,"metadata":{"a":{"x":"\u003c","y":1},"clearContext":true,"zeta":1}})"},
      {ReasoningStartEvent{At(kTypeReasoningStart), "msg_3"},
       R"({"type":"REASONING_START","timestamp":1700000000123,"messageId":"msg_3"})"},
      {ReasoningMessageStartEvent{At(kTypeReasoningMessageStart), "msg_3", "assistant"},
       R"({"type":"REASONING_MESSAGE_START","timestamp":1700000000123,"messageId":"msg_3","role":"reasoning"})"},
      {ReasoningMessageContentEvent{At(kTypeReasoningMessageContent), "msg_3", "hmm"},
       R"({"type":"REASONING_MESSAGE_CONTENT","timestamp":1700000000123,"messageId":"msg_3","delta":"hmm"})"},
      {ReasoningMessageEndEvent{At(kTypeReasoningMessageEnd), "msg_3"},
       R"({"type":"REASONING_MESSAGE_END","timestamp":1700000000123,"messageId":"msg_3"})"},
      {ReasoningEndEvent{At(kTypeReasoningEnd), "msg_3"},
       R"({"type":"REASONING_END","timestamp":1700000000123,"messageId":"msg_3"})"},
      {full_notification,
       R"({"type":"TASK_NOTIFICATION","timestamp":1700000000123,"agent_id":"sub1","source":"bg_bash","taskId":"b1234abcd","kind":"task_completed","status":"completed","action":"queued","summary":"done","outputFile":"/t/b1.out","tail":"last line","exitCode":0,"reason":"completed","createdAt":1700000000000,"message":"\u003ctask-notification\u003e"})"},
      {bare_notification,
       R"({"type":"TASK_NOTIFICATION","timestamp":1700000000123,"taskId":"7","kind":"task_failed","action":"consumed","summary":"s"})"},
      {UsageUpdateEvent{At(kTypeUsageUpdate), 100, 20, 0, 0, 4},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"usage.update","value":{"inputTokens":100,"outputTokens":20,"totalMessages":4}})"},
      {UsageUpdateEvent{At(kTypeUsageUpdate, "sub1"), 100, 20, 30, 40, 4},
       R"({"type":"CUSTOM","timestamp":1700000000123,"agent_id":"sub1","name":"usage.update","value":{"inputTokens":100,"outputTokens":20,"cacheReadInputTokens":30,"cacheCreationInputTokens":40,"totalMessages":4}})"},
      {SubAgentStartEvent{At(kTypeSubAgentStart, "parent9"), "child1", "Explore", "look around"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"agent_id":"parent9","name":"sub.agent.start","value":{"agentId":"child1","agentName":"Explore","description":"look around"}})"},
      {SubAgentStartEvent{At(kTypeSubAgentStart), "child1", "Explore", ""},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"sub.agent.start","value":{"agentId":"child1","agentName":"Explore"}})"},
      {SubAgentEndEvent{At(kTypeSubAgentEnd), "child1", "Explore"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"sub.agent.end","value":{"agentId":"child1","agentName":"Explore"}})"},
      {TaskStatusEvent{
           At(kTypeTaskStatus), "3", "planning", "in_progress", "Fix", "Fixing", {"1", "2"}},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"task.status","value":{"taskId":"3","kind":"planning","status":"in_progress","subject":"Fix","activeForm":"Fixing","blockedBy":["1","2"]}})"},
      {TaskStatusEvent{At(kTypeTaskStatus), "3", "", "pending", "Fix", "", {}},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"task.status","value":{"taskId":"3","status":"pending","subject":"Fix","activeForm":"","blockedBy":[]}})"},
      {APIRetryEvent{At(kTypeAPIRetry), 2, 5, 4000, "429: slow down"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"api.retry","value":{"attempt":2,"maxRetry":5,"delayMs":4000,"error":"429: slow down"}})"},
      {HandoffStartEvent{At(kTypeHandoffStart), 12},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"handoff.start","value":{"messageCount":12}})"},
      {HandoffCompleteEvent{At(kTypeHandoffComplete), 12},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"handoff.complete","value":{"originalMessageCount":12}})"},
      {SuggestionEvent{At(kTypeSuggestion), "", 0, "run the tests"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"suggestion","value":{"suggestion":"run the tests"}})"},
      {SuggestionEvent{At(kTypeSuggestion), "abc", 3, "run the tests"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"suggestion","value":{"sessionId":"abc","turnId":3,"suggestion":"run the tests"}})"},
      {HookErrorEvent{At(kTypeHookError), "PreToolUse", "./check.sh", "exit status 1"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"hook.error","value":{"hookEvent":"PreToolUse","command":"./check.sh","message":"exit status 1"}})"},
      {PlanModeChangedEvent{At(kTypePlanModeChanged), false},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"plan.mode.changed","value":{"enabled":false}})"},
      {UserInterjectEvent{At(kTypeUserInterject), "", "also this", ""},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"user.interject","value":{"text":"also this"}})"},
      {UserInterjectEvent{At(kTypeUserInterject), "i1", "also this", "user_terminal"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"user.interject","value":{"id":"i1","text":"also this","source":"user_terminal"}})"},
      {UserInterjectRejectedEvent{At(kTypeUserInterjectRejected), "i1", "late", "turn ended"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"user.interject.rejected","value":{"id":"i1","text":"late","reason":"turn ended"}})"},
      {UserInterjectRejectedEvent{At(kTypeUserInterjectRejected), "", "", ""},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"user.interject.rejected","value":{"text":""}})"},
      {UserInputQueuedEvent{At(kTypeUserInputQueued), "", ""},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"user.input.queued","value":{}})"},
      {UserInputQueuedEvent{At(kTypeUserInputQueued), "cron", "ping"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"user.input.queued","value":{"source":"cron","text":"ping"}})"},
      {ReminderErrorEvent{At(kTypeReminderError), "memory", "read failed"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"reminder.error","value":{"provider":"memory","message":"read failed"}})"},
      {ToolCallOutputEvent{At(kTypeToolCallOutput), "call_1", "line\n"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"tool.call.output","value":{"toolCallId":"call_1","delta":"line\n"}})"},
      {ContextCompactEvent{At(kTypeContextCompact), 9000, 3000, 40, 10, "semantic", "normal"}, R"({"type":"CUSTOM","timestamp":1700000000123,"name":"context.compact","value":{"originalTokens":9000,"compactedTokens":3000,"originalCount":40,"compactedCount":10,"method":"semantic","trigger":"normal"}})"},
      {SemanticCompactStartEvent{At(kTypeSemanticCompactStart), 40, "emergency"},
       R"({"type":"CUSTOM","timestamp":1700000000123,"name":"semantic.compact.start","value":{"messageCount":40,"trigger":"emergency"}})"},
      {RunStartedEvent{At(kTypeRunStarted), "t1", "r1"},
       R"({"type":"RUN_STARTED","timestamp":1700000000123,"threadId":"t1","runId":"r1"})"},
      {RunFinishedEvent{At(kTypeRunFinished), "t1", "r1", "", std::nullopt},
       R"({"type":"RUN_FINISHED","timestamp":1700000000123,"threadId":"t1","runId":"r1"})"},
      {RunFinishedEvent{At(kTypeRunFinished), "t1", "r1", "interrupt",
                        Interrupt{"i1", "approval", {{"tool", "Bash"}}}},
       R"({"type":"RUN_FINISHED","timestamp":1700000000123,"threadId":"t1","runId":"r1","outcome":"interrupt","interrupt":{"id":"i1","reason":"approval","payload":{"tool":"Bash"}}})"},
      {RunErrorEvent{At(kTypeRunError), "boom"},
       R"({"type":"RUN_ERROR","timestamp":1700000000123,"message":"boom"})"},
  };
  // Holds variant indexes rather than a row count, since a kind with two rows, such as
  // ToolCallResultEvent, must count once.
  std::set<std::size_t> kinds;
  for (const auto& c : cases) {
    // An EXPECT lets the remaining rows run after a mismatch, so one run lists every broken form.
    // The label is the in-process type, which tells product events apart where the wire type would
    // read "CUSTOM" for them all.
    EXPECT_EQ(MarshalJSON(c.event).value(), c.want) << GetType(c.event);
    kinds.insert(c.event.index());
  }
  // Adding an alternative to Event raises variant_size_v, so this fails until the table gets a row
  // for the new kind. It is an equality of distinct indexes, so extra rows for a known kind do no
  // harm.
  EXPECT_EQ(kinds.size(), std::variant_size_v<Event>) << "every kind has a golden line";
}

// One product event has three names to keep apart: USAGE_UPDATE for code that asks GetType,
// usage.update as the dotted name, and CUSTOM as the type on the wire. Writing it must not be
// confused with changing its stored type.
TEST(EventTest, ProductEventsKeepTheirOwnTypeInProcess) {
  const Event usage = UsageUpdateEvent{At(kTypeUsageUpdate), 1, 2, 0, 0, 3};
  EXPECT_EQ(GetType(usage), "USAGE_UPDATE");
  EXPECT_EQ(CustomEventName(usage), "usage.update");
  // Only the prefix is checked; the comma after the closing quote shows that the type comes first
  // and is exactly CUSTOM. The table covers the rest of the text.
  EXPECT_THAT(MarshalJSON(usage).value(), ::testing::StartsWith(R"({"type":"CUSTOM",)"));
  // A standard event has no dotted name, so the answer is nullopt rather than some fallback text.
  // The record becomes a temporary Event for the call.
  EXPECT_EQ(CustomEventName(TextMessageEndEvent{At(kTypeTextMessageEnd), "m"}), std::nullopt);
}

// Uses the one start record that carries two agent ids: base.agent_id names the producer, the own
// agent_id names the sub-agent being started. Stamping "parent9" must change the first and leave
// "child1" in the second.
TEST(EventTest, WithAgentIDStampsOnlyTheBase) {
  const Event start = SubAgentStartEvent{At(kTypeSubAgentStart), "child1", "Explore", ""};
  // WithAgentID takes its event by value, so passing the const `start` copies it and the stamp
  // lands on the copy.
  const Event stamped = WithAgentID(start, "parent9");
  // Refers into `stamped`, which therefore has to outlive it. std::get throws if stamping had
  // changed the alternative.
  const auto& e = std::get<SubAgentStartEvent>(stamped);
  EXPECT_EQ(e.base.agent_id, "parent9");
  EXPECT_EQ(e.agent_id, "child1");
  EXPECT_EQ(e.base.type, "SUB_AGENT_START");
  EXPECT_EQ(Base(start).agent_id, "");  // the original is a separate value
}

// A fake clock makes the timestamp predictable. The time ends in 123 ms, so rounding to whole
// seconds, which would give 1700000000000, fails the test.
TEST(EventTest, NewBaseEventIsStampedByTheClock) {
  const base::FakeClock clock(base::FromUnixMilli(1700000000123));
  const BaseEvent base = NewBaseEvent(kTypeToolCallEnd, clock);
  EXPECT_EQ(base.type, "TOOL_CALL_END");
  EXPECT_EQ(base.timestamp, 1700000000123);
  EXPECT_EQ(base.agent_id, "");
}

// JSON has no notation for NaN, so the whole event must fail instead of going out with the
// metadata entry missing or replaced.
TEST(EventTest, AnUnwritableMetadataValueFailsTheWireForm) {
  ToolCallResultEvent result;
  // The system clock will do here, because no text with a timestamp is expected to come out.
  result.base = NewBaseEvent(kTypeToolCallResult);
  result.metadata["ratio"] = std::nan("");
  auto text = MarshalJSON(Event(result));
  // An ASSERT, since the next line reads the error, which exists only if the call failed.
  ASSERT_FALSE(text);
  // The message is matched in full, so rewording it in the JSON writer breaks this test.
  EXPECT_EQ(text.error().What(), "json: unsupported value: nan");
}

}  // namespace
}  // namespace zedod::event
