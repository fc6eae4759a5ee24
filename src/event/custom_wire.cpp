// The "CUSTOM" wire form of the product events.
#include <type_traits>

#include "event/wire.h"

namespace zedod::event {
namespace {

// The dotted name of each product event; standard events have none.
template <class E>
constexpr std::string_view DottedName() {
  if constexpr (std::is_same_v<E, UsageUpdateEvent>) return "usage.update";
  if constexpr (std::is_same_v<E, SubAgentStartEvent>) return "sub.agent.start";
  if constexpr (std::is_same_v<E, SubAgentEndEvent>) return "sub.agent.end";
  if constexpr (std::is_same_v<E, TaskStatusEvent>) return "task.status";
  if constexpr (std::is_same_v<E, APIRetryEvent>) return "api.retry";
  if constexpr (std::is_same_v<E, HandoffStartEvent>) return "handoff.start";
  if constexpr (std::is_same_v<E, HandoffCompleteEvent>) return "handoff.complete";
  if constexpr (std::is_same_v<E, SuggestionEvent>) return "suggestion";
  if constexpr (std::is_same_v<E, HookErrorEvent>) return "hook.error";
  if constexpr (std::is_same_v<E, PlanModeChangedEvent>) return "plan.mode.changed";
  if constexpr (std::is_same_v<E, UserInterjectEvent>) return "user.interject";
  if constexpr (std::is_same_v<E, UserInterjectRejectedEvent>) return "user.interject.rejected";
  if constexpr (std::is_same_v<E, UserInputQueuedEvent>) return "user.input.queued";
  if constexpr (std::is_same_v<E, ReminderErrorEvent>) return "reminder.error";
  if constexpr (std::is_same_v<E, ToolCallOutputEvent>) return "tool.call.output";
  if constexpr (std::is_same_v<E, ContextCompactEvent>) return "context.compact";
  if constexpr (std::is_same_v<E, SemanticCompactStartEvent>) return "semantic.compact.start";
  // Reached by each type not listed above. A new product event must be added to the list, or it is
  // written in the flat standard form.
  return {};
}

}  // namespace

// This answer selects the wire form: MarshalJSON wraps an event that has a name and writes the
// others flat. The view points at a string literal, so it outlives the event.
std::optional<std::string_view> CustomEventName(const Event& event) {
  return std::visit(
      [](const auto& e) -> std::optional<std::string_view> {
        constexpr std::string_view name = DottedName<std::decay_t<decltype(e)>>();
        if (name.empty()) return std::nullopt;
        return name;
      },
      event);
}

namespace wire {

// `name` is written as given, without a check against the event. The event's own base.type does
// not appear; "type" is the fixed text "CUSTOM".
base::Result<std::string> MarshalCustomEvent(const Event& event, std::string_view name) {
  const BaseEvent& base = Base(event);
  base::json::Writer w;
  w.BeginObject();
  w.Key("type").String("CUSTOM");
  w.Key("timestamp").Int(base.timestamp);
  w.StringIfNotEmpty("agent_id", base.agent_id);
  w.Key("name").String(name);
  w.Key("value").BeginObject();
  // Own fields go inside "value", so a sub-agent's "agentId" stays apart from the envelope's
  // "agent_id".
  WriteOwnFields(w, event);
  w.EndObject();
  w.EndObject();
  // Finish consumes the writer, so `w` must not be used after this.
  return std::move(w).Finish();
}

}  // namespace wire
}  // namespace zedod::event
