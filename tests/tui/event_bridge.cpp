/*
 * Handles an event in two steps: a visitor updates the shared maps and fills a local list under
 * the lock, then the list is posted with the lock released. The visitor splits on the event's
 * agent id first. An event that carries one can only change that sub-agent's totals, while one
 * without goes through the full translation. Events that match no branch produce no message.
 */
#include "tui/event_bridge.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "cli/i18n/i18n.h"
#include "cli/tui/core/agent_msgs.h"
#include "cli/tui/core/async_inputs.h"
#include "cli/tui/core/seal_msgs.h"

namespace zedod::tuitest {

namespace core = cli::tui::core;

void EventBridge::Post(const event::Event& e) {
  std::vector<platform::termui::Msg> out;
  {
    // The lock covers the whole visit, since the branches read and change the three maps together.
    std::lock_guard lock(mu_);
    const std::string& from = event::Base(e).agent_id;
    std::visit(
        [&](const auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if (!from.empty()) {
            // A sub-agent's own events count towards its entry.
            auto it = sub_agents_.find(from);
            // Only ids already in the map are counted, so an event that arrives before its
            // sub-agent's start event is dropped.
            if (it == sub_agents_.end()) return;
            SubAgent& sa = it->second;
            if constexpr (std::is_same_v<T, event::ToolCallStartEvent>) {
              ++sa.tool_count;
              out.emplace_back(core::SubAgentToolCallMsg{from, ev.tool_call_name});
              // Progress messages carry running totals, not increments.
              out.emplace_back(core::SubAgentEntryProgressMsg{from, sa.tool_count, sa.tokens});
            } else if constexpr (std::is_same_v<T, event::UsageUpdateEvent>) {
              // Input and output both count: updates of 100 in and 20 out, then 50 in and 10 out,
              // leave tokens at 180.
              sa.tokens += ev.input_tokens + ev.output_tokens;
              out.emplace_back(core::SubAgentEntryProgressMsg{from, sa.tool_count, sa.tokens});
            }
            // Leaves the visitor only; whatever was added to the list is still posted below.
            return;
          }
          if constexpr (std::is_same_v<T, event::TextMessageContentEvent>) {
            out.emplace_back(core::AssistantContentMsg{ev.delta});
          } else if constexpr (std::is_same_v<T, event::TextMessageEndEvent>) {
            out.emplace_back(core::SealAssistantMsg{});
          } else if constexpr (std::is_same_v<T, event::ReasoningMessageContentEvent>) {
            out.emplace_back(core::ThinkingContentMsg{ev.delta});
          } else if constexpr (std::is_same_v<T, event::ReasoningMessageEndEvent>) {
            out.emplace_back(core::SealThinkingMsg{});
          } else if constexpr (std::is_same_v<T, event::ToolCallStartEvent>) {
            args_[ev.tool_call_id];
            if (ev.tool_call_name == "Agent") {
              // Later argument and result events are checked by id alone, so the id is remembered
              // here while the tool name is at hand.
              agent_calls_.insert(ev.tool_call_id);
            } else {
              out.emplace_back(core::ToolCallStartMsg{ev.tool_call_name, ev.tool_call_id});
            }
          } else if constexpr (std::is_same_v<T, event::ToolCallArgsEvent>) {
            std::string& args = args_[ev.tool_call_id];
            // Pieces "ab" then "cd" post "ab" and then "abcd", so a receiver replaces its text
            // instead of appending. Text seen before the last piece may be incomplete JSON.
            args += ev.delta;
            if (!agent_calls_.contains(ev.tool_call_id)) {
              out.emplace_back(core::ToolCallArgsMsg{ev.tool_call_id, args});
            }
          } else if constexpr (std::is_same_v<T, event::ToolCallOutputEvent>) {
            out.emplace_back(core::ToolCallOutputMsg{ev.tool_call_id, ev.delta});
          } else if constexpr (std::is_same_v<T, event::ToolCallResultEvent>) {
            // The gathered text is moved out and its entry erased, so the map does not grow over a
            // session and a reused id starts from empty text. An id with no entry gives empty
            // arguments.
            std::string args = std::move(args_[ev.tool_call_id]);
            args_.erase(ev.tool_call_id);
            // erase returns 1 for an Agent call, which both forgets the id and skips the done
            // message. It comes after the argument cleanup so that those calls leave no entry
            // behind either.
            if (agent_calls_.erase(ev.tool_call_id) > 0) return;
            nlohmann::json meta = nlohmann::json::object();
            for (const auto& [k, v] : ev.metadata) {
              meta[k] = v;
            }
            // With no metadata the message gets a JSON null, not an empty object.
            out.emplace_back(
                core::ToolCallDoneMsg{ev.tool_call_id, std::move(args), ev.content, ev.is_error,
                                      ev.metadata.empty() ? nlohmann::json() : std::move(meta)});
          } else if constexpr (std::is_same_v<T, event::SubAgentStartEvent>) {
            // Assigning, not inserting, resets the totals when an id starts again.
            sub_agents_[ev.agent_id] = SubAgent{0, 0, ev.base.timestamp};
            out.emplace_back(
                core::SubAgentEntryStartMsg{ev.agent_id, ev.agent_name, ev.description, ""});
          } else if constexpr (std::is_same_v<T, event::SubAgentEndEvent>) {
            // The entry is copied and left in the map, so events from the sub-agent that arrive
            // after its end are still counted.
            SubAgent sa = sub_agents_[ev.agent_id];
            // Timestamps are in milliseconds: a start at 1000 and an end at 3500 give 2500 ms. An
            // end stamped before its start is clamped to 0.
            out.emplace_back(
                core::SubAgentEntryDoneMsg{ev.agent_id, sa.tool_count, sa.tokens,
                                           std::chrono::milliseconds(std::max<int64_t>(
                                               0, ev.base.timestamp - sa.started_ms))});
          } else if constexpr (std::is_same_v<T, event::TaskStatusEvent>) {
            out.emplace_back(core::TaskStatusMsg{ev.task_id, ev.kind, ev.status, ev.subject,
                                                 ev.active_form, ev.blocked_by});
          } else if constexpr (std::is_same_v<T, event::UsageUpdateEvent>) {
            out.emplace_back(core::UsageUpdateMsg{ev.input_tokens, ev.output_tokens,
                                                  ev.cache_read_input_tokens,
                                                  ev.cache_creation_input_tokens});
          } else if constexpr (std::is_same_v<T, event::APIRetryEvent>) {
            // The delay is shown in seconds, so 1500 ms becomes 1.5.
            out.emplace_back(
                core::UpdateRetryMsg{cli::i18n::T("agent.api_retry", ev.attempt, ev.max_retry,
                                                  static_cast<double>(ev.delay_ms) / 1000.0)});
          } else if constexpr (std::is_same_v<T, event::UserInterjectEvent>) {
            out.emplace_back(core::InterjectConsumedMsg{ev.id});
          } else if constexpr (std::is_same_v<T, event::UserInterjectRejectedEvent>) {
            out.emplace_back(core::InterjectRejectedMsg{ev.id, ev.reason});
          } else if constexpr (std::is_same_v<T, event::TaskNotificationEvent>) {
            if (ev.action == event::kActionQueued) {
              out.emplace_back(core::AsyncInputMsg{ev.task_id, ev.source, ev.kind, ev.summary});
            }
          } else if constexpr (std::is_same_v<T, event::UserInputQueuedEvent>) {
            // Queued user input belongs to no task, so the task id and kind stay empty.
            out.emplace_back(core::AsyncInputMsg{"", ev.source, "", ev.text});
          } else if constexpr (std::is_same_v<T, event::PlanModeChangedEvent>) {
            out.emplace_back(core::PlanModeChangedMsg{ev.enabled});
          }
        },
        e);
  }
  // Posting without the lock lets post_ block or call Post again without deadlocking on mu_.
  for (auto& m : out) post_(std::move(m));
}

}  // namespace zedod::tuitest
