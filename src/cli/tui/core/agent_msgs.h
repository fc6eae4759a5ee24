// The agent's events as UI messages that do not end the streaming block
// (those are in seal_msgs.h): streamed text and reasoning, the arguments,
// output and result of a tool call, sub-agent progress, task status, token
// usage, interjections taken or refused, plan-mode changes, the semantic
// compaction notice and the next-prompt suggestion. The session's event
// bridge posts them from the turn's thread; Update handles them on the UI
// thread (agent_events.cpp).
//
// THREAD-SAFETY: plain values, immutable once posted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zedod::cli::tui::core {

struct AssistantContentMsg {
  std::string delta;
};

struct ThinkingContentMsg {
  std::string delta;
};

// The next piece of the call's argument text, as the model streamed it.
struct ToolCallArgsDeltaMsg {
  std::string tool_call_id;
  std::string delta;
};

struct ToolCallOutputMsg {
  std::string tool_call_id;
  std::string delta;
};

struct ToolCallDoneMsg {
  std::string tool_call_id;
  std::string args_json;
  std::string output;
  bool is_error = false;
  nlohmann::json metadata;
};

struct SubAgentEntryProgressMsg {
  std::string agent_id;
  int tool_count = 0;
  long long tokens = 0;
};

struct SubAgentToolCallMsg {
  std::string agent_id;
  std::string summary;
};

struct TaskStatusMsg {
  std::string task_id;
  std::string kind;
  std::string status;
  std::string subject;
  std::string active_form;
  std::vector<std::string> blocked_by;
};

struct UsageUpdateMsg {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

struct InterjectConsumedMsg {
  std::string id;
};

struct InterjectRejectedMsg {
  std::string id;
  std::string reason;
};

struct PlanModeChangedMsg {
  bool enabled = false;
};

struct SemanticCompactedMsg {};

// The model's suggestion for the next prompt, of session `session_id` and
// turn `turn_id` (either may be unset: empty, 0).
struct SuggestionMsg {
  std::string text;
  std::string session_id;
  int64_t turn_id = 0;
};

}  // namespace zedod::cli::tui::core
