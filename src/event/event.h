// The agent event stream: what the agent tells its host while it works.
//
// A closed family of records in the style of the AG-UI protocol (text
// messages, tool calls and reasoning as start, content and end events) plus
// the product's own events. The agent and the compactor hand each event to an
// EventSink synchronously, on the thread that produced it; the terminal UI and
// the headless runner dispatch on the variant's alternative. In process every
// record keeps its own upper-snake type name; on the wire (MarshalJSON) the
// standard events are written field by field and the product events as
// "CUSTOM" events with a dotted name and a value object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace zedod::event {

// An event's type name in upper snake case.
using EventType = std::string;

inline constexpr std::string_view kTypeTextMessageStart = "TEXT_MESSAGE_START";
inline constexpr std::string_view kTypeTextMessageContent = "TEXT_MESSAGE_CONTENT";
inline constexpr std::string_view kTypeTextMessageEnd = "TEXT_MESSAGE_END";
inline constexpr std::string_view kTypeToolCallStart = "TOOL_CALL_START";
inline constexpr std::string_view kTypeToolCallArgs = "TOOL_CALL_ARGS";
inline constexpr std::string_view kTypeToolCallEnd = "TOOL_CALL_END";
inline constexpr std::string_view kTypeToolCallResult = "TOOL_CALL_RESULT";
inline constexpr std::string_view kTypeReasoningStart = "REASONING_START";
inline constexpr std::string_view kTypeReasoningMessageStart = "REASONING_MESSAGE_START";
inline constexpr std::string_view kTypeReasoningMessageContent = "REASONING_MESSAGE_CONTENT";
inline constexpr std::string_view kTypeReasoningMessageEnd = "REASONING_MESSAGE_END";
inline constexpr std::string_view kTypeReasoningEnd = "REASONING_END";
inline constexpr std::string_view kTypeTaskNotification = "TASK_NOTIFICATION";
inline constexpr std::string_view kTypeUsageUpdate = "USAGE_UPDATE";
inline constexpr std::string_view kTypeSubAgentStart = "SUB_AGENT_START";
inline constexpr std::string_view kTypeSubAgentEnd = "SUB_AGENT_END";
inline constexpr std::string_view kTypeTaskStatus = "TASK_STATUS";
inline constexpr std::string_view kTypeAPIRetry = "API_RETRY";
inline constexpr std::string_view kTypeHandoffStart = "HANDOFF_START";
inline constexpr std::string_view kTypeHandoffComplete = "HANDOFF_COMPLETE";
inline constexpr std::string_view kTypeSuggestion = "SUGGESTION";
inline constexpr std::string_view kTypeHookError = "HOOK_ERROR";
inline constexpr std::string_view kTypePlanModeChanged = "PLAN_MODE_CHANGED";
inline constexpr std::string_view kTypeUserInterject = "USER_INTERJECT";
inline constexpr std::string_view kTypeUserInterjectRejected = "USER_INTERJECT_REJECTED";
inline constexpr std::string_view kTypeUserInputQueued = "USER_INPUT_QUEUED";
inline constexpr std::string_view kTypeReminderError = "REMINDER_ERROR";
inline constexpr std::string_view kTypeToolCallOutput = "TOOL_CALL_OUTPUT";
inline constexpr std::string_view kTypeContextCompact = "CONTEXT_COMPACT";
inline constexpr std::string_view kTypeSemanticCompactStart = "SEMANTIC_COMPACT_START";
// The run records have no producer in this system; these names are ours.
inline constexpr std::string_view kTypeRunStarted = "RUN_STARTED";
inline constexpr std::string_view kTypeRunFinished = "RUN_FINISHED";
inline constexpr std::string_view kTypeRunError = "RUN_ERROR";

// The first part of every record.
struct BaseEvent {
  EventType type;
  int64_t timestamp = 0;  // creation time, Unix milliseconds
  std::string agent_id;   // the producing sub-agent; empty for the main agent
  friend bool operator==(const BaseEvent&, const BaseEvent&) = default;
};

// A BaseEvent of that type, stamped with the clock's time, without agent id.
BaseEvent NewBaseEvent(std::string_view type, const base::Clock& clock = base::SystemClock());

struct TextMessageStartEvent {
  BaseEvent base;
  std::string message_id;
  std::string role;  // "assistant"
  friend bool operator==(const TextMessageStartEvent&, const TextMessageStartEvent&) = default;
};

struct TextMessageContentEvent {
  BaseEvent base;
  std::string message_id;
  std::string delta;
  friend bool operator==(const TextMessageContentEvent&, const TextMessageContentEvent&) = default;
};

struct TextMessageEndEvent {
  BaseEvent base;
  std::string message_id;
  friend bool operator==(const TextMessageEndEvent&, const TextMessageEndEvent&) = default;
};

struct ToolCallStartEvent {
  BaseEvent base;
  std::string tool_call_id;
  std::string tool_call_name;
  friend bool operator==(const ToolCallStartEvent&, const ToolCallStartEvent&) = default;
};

struct ToolCallArgsEvent {
  BaseEvent base;
  std::string tool_call_id;
  std::string delta;  // a piece of the call's JSON arguments
  friend bool operator==(const ToolCallArgsEvent&, const ToolCallArgsEvent&) = default;
};

struct ToolCallEndEvent {
  BaseEvent base;
  std::string tool_call_id;
  friend bool operator==(const ToolCallEndEvent&, const ToolCallEndEvent&) = default;
};

struct ToolCallResultEvent {
  BaseEvent base;
  std::string message_id;
  std::string tool_call_id;
  std::string content;
  bool is_error = false;
  std::map<std::string, base::json::Json> metadata;  // the tool result's metadata
  friend bool operator==(const ToolCallResultEvent&, const ToolCallResultEvent&) = default;
};

struct ReasoningStartEvent {
  BaseEvent base;
  std::string message_id;
  friend bool operator==(const ReasoningStartEvent&, const ReasoningStartEvent&) = default;
};

// Written with "role" "reasoning" whatever `role` holds.
struct ReasoningMessageStartEvent {
  BaseEvent base;
  std::string message_id;
  std::string role;
  friend bool operator==(const ReasoningMessageStartEvent&,
                         const ReasoningMessageStartEvent&) = default;
};

struct ReasoningMessageContentEvent {
  BaseEvent base;
  std::string message_id;
  std::string delta;
  friend bool operator==(const ReasoningMessageContentEvent&,
                         const ReasoningMessageContentEvent&) = default;
};

struct ReasoningMessageEndEvent {
  BaseEvent base;
  std::string message_id;
  friend bool operator==(const ReasoningMessageEndEvent&,
                         const ReasoningMessageEndEvent&) = default;
};

struct ReasoningEndEvent {
  BaseEvent base;
  std::string message_id;
  friend bool operator==(const ReasoningEndEvent&, const ReasoningEndEvent&) = default;
};

// What happened to a task notification.
using TaskNotificationAction = std::string;
inline constexpr std::string_view kActionQueued = "queued";      // queued for the agent
inline constexpr std::string_view kActionConsumed = "consumed";  // taken into a turn

struct TaskNotificationEvent {
  BaseEvent base;
  std::string source;
  std::string task_id;
  std::string kind;
  std::string status;
  TaskNotificationAction action;
  std::string summary;
  std::string output_file;
  std::string tail;                  // the last part of the task's output
  std::optional<int64_t> exit_code;  // written when present, also when 0
  std::string reason;
  int64_t created_at = 0;  // Unix milliseconds
  std::string message;     // the notification text as the model receives it
  friend bool operator==(const TaskNotificationEvent&, const TaskNotificationEvent&) = default;
};

struct UsageUpdateEvent {
  BaseEvent base;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  int64_t total_messages = 0;
  friend bool operator==(const UsageUpdateEvent&, const UsageUpdateEvent&) = default;
};

struct SubAgentStartEvent {
  BaseEvent base;
  std::string agent_id;  // the started sub-agent ("agentId"), not base.agent_id
  std::string agent_name;
  std::string description;
  friend bool operator==(const SubAgentStartEvent&, const SubAgentStartEvent&) = default;
};

struct SubAgentEndEvent {
  BaseEvent base;
  std::string agent_id;
  std::string agent_name;
  friend bool operator==(const SubAgentEndEvent&, const SubAgentEndEvent&) = default;
};

struct TaskStatusEvent {
  BaseEvent base;
  std::string task_id;
  std::string kind;  // a task kind
  std::string status;
  std::string subject;
  std::string active_form;
  std::vector<std::string> blocked_by;
  friend bool operator==(const TaskStatusEvent&, const TaskStatusEvent&) = default;
};

struct APIRetryEvent {
  BaseEvent base;
  int64_t attempt = 0;
  int64_t max_retry = 0;
  int64_t delay_ms = 0;
  std::string error;
  friend bool operator==(const APIRetryEvent&, const APIRetryEvent&) = default;
};

struct HandoffStartEvent {
  BaseEvent base;
  int64_t message_count = 0;
  friend bool operator==(const HandoffStartEvent&, const HandoffStartEvent&) = default;
};

struct HandoffCompleteEvent {
  BaseEvent base;
  int64_t original_message_count = 0;
  friend bool operator==(const HandoffCompleteEvent&, const HandoffCompleteEvent&) = default;
};

struct SuggestionEvent {
  BaseEvent base;
  std::string session_id;
  int64_t turn_id = 0;
  std::string suggestion;
  friend bool operator==(const SuggestionEvent&, const SuggestionEvent&) = default;
};

struct HookErrorEvent {
  BaseEvent base;
  std::string hook_event;
  std::string command;
  std::string message;
  friend bool operator==(const HookErrorEvent&, const HookErrorEvent&) = default;
};

struct PlanModeChangedEvent {
  BaseEvent base;
  bool enabled = false;
  friend bool operator==(const PlanModeChangedEvent&, const PlanModeChangedEvent&) = default;
};

struct UserInterjectEvent {
  BaseEvent base;
  std::string id;
  std::string text;
  std::string source;
  friend bool operator==(const UserInterjectEvent&, const UserInterjectEvent&) = default;
};

struct UserInterjectRejectedEvent {
  BaseEvent base;
  std::string id;
  std::string text;
  std::string reason;
  friend bool operator==(const UserInterjectRejectedEvent&,
                         const UserInterjectRejectedEvent&) = default;
};

struct UserInputQueuedEvent {
  BaseEvent base;
  std::string source;
  std::string text;
  friend bool operator==(const UserInputQueuedEvent&, const UserInputQueuedEvent&) = default;
};

struct ReminderErrorEvent {
  BaseEvent base;
  std::string provider;  // the reminder provider's name
  std::string message;
  friend bool operator==(const ReminderErrorEvent&, const ReminderErrorEvent&) = default;
};

struct ToolCallOutputEvent {
  BaseEvent base;
  std::string tool_call_id;
  std::string delta;  // a chunk of a running command's output
  friend bool operator==(const ToolCallOutputEvent&, const ToolCallOutputEvent&) = default;
};

struct ContextCompactEvent {
  BaseEvent base;
  int64_t original_tokens = 0;
  int64_t compacted_tokens = 0;
  int64_t original_count = 0;
  int64_t compacted_count = 0;
  std::string method;   // "engineering" or "semantic"
  std::string trigger;  // "normal" or "emergency"
  friend bool operator==(const ContextCompactEvent&, const ContextCompactEvent&) = default;
};

struct SemanticCompactStartEvent {
  BaseEvent base;
  int64_t message_count = 0;
  std::string trigger;
  friend bool operator==(const SemanticCompactStartEvent&,
                         const SemanticCompactStartEvent&) = default;
};

// The run records complete the protocol family; nothing in this system
// produces them.
struct RunStartedEvent {
  BaseEvent base;
  std::string thread_id;
  std::string run_id;
  friend bool operator==(const RunStartedEvent&, const RunStartedEvent&) = default;
};

using RunOutcome = std::string;

struct Interrupt {
  std::string id;
  std::string reason;
  std::map<std::string, base::json::Json> payload;
  friend bool operator==(const Interrupt&, const Interrupt&) = default;
};

struct RunFinishedEvent {
  BaseEvent base;
  std::string thread_id;
  std::string run_id;
  RunOutcome outcome;
  std::optional<Interrupt> interrupt;
  friend bool operator==(const RunFinishedEvent&, const RunFinishedEvent&) = default;
};

struct RunErrorEvent {
  BaseEvent base;
  std::string message;
  friend bool operator==(const RunErrorEvent&, const RunErrorEvent&) = default;
};

// Every kind of event, in one place.
using Event =
    std::variant<TextMessageStartEvent, TextMessageContentEvent, TextMessageEndEvent,
                 ToolCallStartEvent, ToolCallArgsEvent, ToolCallEndEvent, ToolCallResultEvent,
                 ReasoningStartEvent, ReasoningMessageStartEvent, ReasoningMessageContentEvent,
                 ReasoningMessageEndEvent, ReasoningEndEvent, TaskNotificationEvent,
                 UsageUpdateEvent, SubAgentStartEvent, SubAgentEndEvent, TaskStatusEvent,
                 APIRetryEvent, HandoffStartEvent, HandoffCompleteEvent, SuggestionEvent,
                 HookErrorEvent, PlanModeChangedEvent, UserInterjectEvent,
                 UserInterjectRejectedEvent, UserInputQueuedEvent, ReminderErrorEvent,
                 ToolCallOutputEvent, ContextCompactEvent, SemanticCompactStartEvent,
                 RunStartedEvent, RunFinishedEvent, RunErrorEvent>;

// Where events go: called synchronously on the producing thread, possibly
// from several threads at once, so a sink must be thread-safe.
using EventSink = std::function<void(const Event&)>;

// The event's base part and its type name (the in-process name, such as
// "USAGE_UPDATE", also for events written as "CUSTOM").
const BaseEvent& Base(const Event& event);
const EventType& GetType(const Event& event);

// A copy of the event whose base agent id is `agent_id`; how a sub-agent's
// events are stamped before they reach the parent's sink. Own fields (such as
// SubAgentStartEvent::agent_id) are left alone.
Event WithAgentID(Event event, std::string_view agent_id);

// The wire form: {"type","timestamp","agent_id"?, own keys...} for standard
// events; {"type":"CUSTOM","timestamp","agent_id"?,"name","value":{own keys}}
// for product events. Fails when a metadata value cannot be written (NaN or
// an infinity).
base::Result<std::string> MarshalJSON(const Event& event);

// The dotted name a product event is written under ("usage.update"), or
// nullopt for a standard event.
std::optional<std::string_view> CustomEventName(const Event& event);

}  // namespace zedod::event
