/*
 * Stamps events with type and time, reaches the base part that each event struct carries, and
 * writes events as JSON. MarshalJSON first asks CustomEventName: a named event goes to
 * MarshalCustomEvent, any other is written here as one flat object. Both paths call WriteOwnFields
 * for the event-specific keys, so a field is defined once whichever form is used. The writer is
 * passed along by reference, and whoever opens an object also closes it.
 */
#include "event/event.h"

#include <chrono>
#include <utility>

#include "base/time.h"
#include "event/wire.h"

namespace zedod::event {
namespace {

using base::json::Writer;

// Inherits from several lambdas and merges their call operators into one overload set, so
// std::visit picks the handler by event type. Without the using-declaration the call would be
// ambiguous between the bases. WriteOwnFields has no catch-all handler, so an Event alternative
// that no handler accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base types from the lambdas passed in, since a lambda's type cannot be spelled out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Must be called inside an open object. An empty map leaves out the key altogether, not an empty
// object; otherwise the entries come in the map's key order.
void WriteMetadata(Writer& w, std::string_view key,
                   const std::map<std::string, base::json::Json>& metadata) {
  if (metadata.empty()) return;
  w.Key(key).BeginObject();
  for (const auto& [name, value] : metadata) w.Key(name).Value(value);
  w.EndObject();
}

}  // namespace

// The type is taken as given, and agent_id stays at its default until WithAgentID or the caller
// sets it.
BaseEvent NewBaseEvent(std::string_view type, const base::Clock& clock) {
  BaseEvent base;
  base.type = EventType(type);
  base.timestamp = base::UnixMilli(clock.Now());
  return base;
}

const BaseEvent& Base(const Event& event) {
  // The explicit reference return type matters: a deduced one would copy the base, and the
  // function would return a reference to a temporary. The result is valid only as long as `event`,
  // so it must not be kept from a temporary.
  return std::visit([](const auto& e) -> const BaseEvent& { return e.base; }, event);
}

const EventType& GetType(const Event& event) { return Base(event).type; }

// Works on its own copy, so an event passed as an lvalue stays as it was. An earlier id is
// overwritten, and an empty one makes the JSON omit "agent_id".
Event WithAgentID(Event event, std::string_view agent_id) {
  std::visit([&](auto& e) { e.base.agent_id = std::string(agent_id); }, event);
  return event;
}

base::Result<std::string> MarshalJSON(const Event& event) {
  // A SuggestionEvent, for example, leaves here as type "CUSTOM", name "suggestion" and its fields
  // under "value". A TextMessageEndEvent has no name and goes on below, with "messageId" beside
  // "type" and "timestamp".
  if (auto name = CustomEventName(event)) return wire::MarshalCustomEvent(event, *name);
  const BaseEvent& base = Base(event);
  Writer w;
  w.BeginObject();
  w.Key("type").String(base.type);
  w.Key("timestamp").Int(base.timestamp);
  w.StringIfNotEmpty("agent_id", base.agent_id);
  wire::WriteOwnFields(w, event);
  w.EndObject();
  return std::move(w).Finish();
}

namespace wire {

// Adds members to an object the caller has already opened, and neither opens nor closes that
// object. The order of calls in a handler is the order of keys in the output. Keys written with
// the IfNotEmpty, IfNotZero or IfTrue forms may be missing, so a reader must take absence as
// empty, 0 or false.
void WriteOwnFields(Writer& w, const Event& event) {
  std::visit(
      Overloaded{
          [&](const TextMessageStartEvent& e) {
            w.Key("messageId").String(e.message_id);
            w.Key("role").String(e.role);
          },
          [&](const TextMessageContentEvent& e) {
            w.Key("messageId").String(e.message_id);
            w.Key("delta").String(e.delta);
          },
          [&](const TextMessageEndEvent& e) { w.Key("messageId").String(e.message_id); },
          [&](const ToolCallStartEvent& e) {
            w.Key("toolCallId").String(e.tool_call_id);
            w.Key("toolCallName").String(e.tool_call_name);
          },
          [&](const ToolCallArgsEvent& e) {
            w.Key("toolCallId").String(e.tool_call_id);
            w.Key("delta").String(e.delta);
          },
          [&](const ToolCallEndEvent& e) { w.Key("toolCallId").String(e.tool_call_id); },
          [&](const ToolCallResultEvent& e) {
            w.Key("messageId").String(e.message_id);
            w.Key("toolCallId").String(e.tool_call_id);
            w.Key("content").String(e.content);
            w.BoolIfTrue("isError", e.is_error);
            WriteMetadata(w, "metadata", e.metadata);
          },
          [&](const ReasoningStartEvent& e) { w.Key("messageId").String(e.message_id); },
          [&](const ReasoningMessageStartEvent& e) {
            w.Key("messageId").String(e.message_id);
            // The role is a constant here, unlike in TextMessageStartEvent, where it comes from
            // the event.
            w.Key("role").String("reasoning");
          },
          [&](const ReasoningMessageContentEvent& e) {
            w.Key("messageId").String(e.message_id);
            w.Key("delta").String(e.delta);
          },
          [&](const ReasoningMessageEndEvent& e) { w.Key("messageId").String(e.message_id); },
          [&](const ReasoningEndEvent& e) { w.Key("messageId").String(e.message_id); },
          [&](const TaskNotificationEvent& e) {
            // This event has no dotted name, so unlike TaskStatusEvent it is written flat and its
            // keys share the object with the envelope.
            w.StringIfNotEmpty("source", e.source);
            w.Key("taskId").String(e.task_id);
            w.Key("kind").String(e.kind);
            w.StringIfNotEmpty("status", e.status);
            w.Key("action").String(e.action);
            w.Key("summary").String(e.summary);
            w.StringIfNotEmpty("outputFile", e.output_file);
            w.StringIfNotEmpty("tail", e.tail);
            // Tests whether a code is present, not its value, so exit code 0 is still written.
            // IntIfNotZero would make a clean exit look like an unknown one.
            if (e.exit_code) w.Key("exitCode").Int(*e.exit_code);
            w.StringIfNotEmpty("reason", e.reason);
            w.IntIfNotZero("createdAt", e.created_at);
            w.StringIfNotEmpty("message", e.message);
          },
          [&](const UsageUpdateEvent& e) {
            w.Key("inputTokens").Int(e.input_tokens);
            w.Key("outputTokens").Int(e.output_tokens);
            // The cache counts disappear at 0, while the input, output and message totals are
            // written even then.
            w.IntIfNotZero("cacheReadInputTokens", e.cache_read_input_tokens);
            w.IntIfNotZero("cacheCreationInputTokens", e.cache_creation_input_tokens);
            w.Key("totalMessages").Int(e.total_messages);
          },
          [&](const SubAgentStartEvent& e) {
            // This id is the event's own field. The envelope's "agent_id" comes from
            // base.agent_id, and the two may differ.
            w.Key("agentId").String(e.agent_id);
            w.Key("agentName").String(e.agent_name);
            w.StringIfNotEmpty("description", e.description);
          },
          [&](const SubAgentEndEvent& e) {
            w.Key("agentId").String(e.agent_id);
            w.Key("agentName").String(e.agent_name);
          },
          [&](const TaskStatusEvent& e) {
            w.Key("taskId").String(e.task_id);
            w.StringIfNotEmpty("kind", e.kind);
            w.Key("status").String(e.status);
            w.Key("subject").String(e.subject);
            // Written even when empty, unlike "activeForm" in the task record's JSON, where an
            // empty value is left out.
            w.Key("activeForm").String(e.active_form);
            // An unblocked task still gets an empty array, so a reader can iterate without
            // checking for the key.
            w.Key("blockedBy").BeginArray();
            for (const auto& id : e.blocked_by) w.String(id);
            w.EndArray();
          },
          [&](const APIRetryEvent& e) {
            w.Key("attempt").Int(e.attempt);
            w.Key("maxRetry").Int(e.max_retry);
            w.Key("delayMs").Int(e.delay_ms);
            w.Key("error").String(e.error);
          },
          [&](const HandoffStartEvent& e) { w.Key("messageCount").Int(e.message_count); },
          [&](const HandoffCompleteEvent& e) {
            w.Key("originalMessageCount").Int(e.original_message_count);
          },
          [&](const SuggestionEvent& e) {
            w.StringIfNotEmpty("sessionId", e.session_id);
            w.IntIfNotZero("turnId", e.turn_id);
            w.Key("suggestion").String(e.suggestion);
          },
          [&](const HookErrorEvent& e) {
            w.Key("hookEvent").String(e.hook_event);
            w.Key("command").String(e.command);
            w.Key("message").String(e.message);
          },
          [&](const PlanModeChangedEvent& e) { w.Key("enabled").Bool(e.enabled); },
          [&](const UserInterjectEvent& e) {
            w.StringIfNotEmpty("id", e.id);
            w.Key("text").String(e.text);
            w.StringIfNotEmpty("source", e.source);
          },
          [&](const UserInterjectRejectedEvent& e) {
            w.StringIfNotEmpty("id", e.id);
            w.Key("text").String(e.text);
            w.StringIfNotEmpty("reason", e.reason);
          },
          [&](const UserInputQueuedEvent& e) {
            // With both fields empty nothing is written, and the wrapped event carries an empty
            // "value" object.
            w.StringIfNotEmpty("source", e.source);
            w.StringIfNotEmpty("text", e.text);
          },
          [&](const ReminderErrorEvent& e) {
            w.Key("provider").String(e.provider);
            w.Key("message").String(e.message);
          },
          [&](const ToolCallOutputEvent& e) {
            w.Key("toolCallId").String(e.tool_call_id);
            w.Key("delta").String(e.delta);
          },
          [&](const ContextCompactEvent& e) {
            w.Key("originalTokens").Int(e.original_tokens);
            w.Key("compactedTokens").Int(e.compacted_tokens);
            w.Key("originalCount").Int(e.original_count);
            w.Key("compactedCount").Int(e.compacted_count);
            w.Key("method").String(e.method);
            w.Key("trigger").String(e.trigger);
          },
          [&](const SemanticCompactStartEvent& e) {
            w.Key("messageCount").Int(e.message_count);
            w.Key("trigger").String(e.trigger);
          },
          [&](const RunStartedEvent& e) {
            w.Key("threadId").String(e.thread_id);
            w.Key("runId").String(e.run_id);
          },
          [&](const RunFinishedEvent& e) {
            w.Key("threadId").String(e.thread_id);
            w.Key("runId").String(e.run_id);
            w.StringIfNotEmpty("outcome", e.outcome);
            // The nested object is opened only when there is an interrupt, and its EndObject must
            // stay in the same branch to keep the nesting balanced. The payload belongs inside it
            // and is dropped when empty.
            if (e.interrupt) {
              w.Key("interrupt").BeginObject();
              w.Key("id").String(e.interrupt->id);
              w.Key("reason").String(e.interrupt->reason);
              WriteMetadata(w, "payload", e.interrupt->payload);
              w.EndObject();
            }
          },
          [&](const RunErrorEvent& e) { w.Key("message").String(e.message); },
      },
      event);
}

}  // namespace wire
}  // namespace zedod::event
