// The messages that end the streaming block before they are handled: agent
// events (tool calls, sub-agent entries, system and error notices, the end
// of a turn), the plan approval request and a forked skill's result.
//
// Update seals the block that text is streaming into (ContentState::
// SealCurrent) before it dispatches any of these, so that text streamed
// before the message stays above whatever the message adds. No other
// message seals. The application's event bridge posts them from other
// threads; Update, on the UI thread, handles them.
//
// THREAD-SAFETY: plain values, immutable once posted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>

#include "base/error.h"
#include "platform/termui/msg.h"

namespace zedod::cli::tui::core {

struct AddSystemMsg {
  std::string text;
};

struct AddErrorMsg {
  std::string text;
};

// Shows or replaces the live retry notice.
struct UpdateRetryMsg {
  std::string text;
};

struct ForkedSkillResultMsg {
  std::string skill_name;
  std::string command_text;
  std::string result;
  std::optional<base::Error> err;
};

struct SubAgentEntryStartMsg {
  std::string agent_id;
  std::string agent_name;
  std::string description;
  std::string prompt;
};

struct SubAgentEntryDoneMsg {
  std::string agent_id;
  int tool_count = 0;
  long long tokens = 0;
  std::chrono::milliseconds duration{0};
};

// The end of an agent turn; `err` is empty when it completed.
struct AgentResponseMsg {
  std::optional<base::Error> err;
};

struct ToolCallStartMsg {
  std::string name;
  std::string tool_call_id;
};

struct SealAssistantMsg {};
struct SealThinkingMsg {};

// A plan to approve (the plan handler's request `seq`); `plan_file` may be
// empty.
struct PlanApprovalMsg {
  uint64_t seq = 0;
  std::string plan_file;
};

// Whether `msg` is one of the types above.
inline bool SealsStreaming(const platform::termui::Msg& msg) {
  const std::type_info& t = msg.type();
  return t == typeid(AddSystemMsg) || t == typeid(AddErrorMsg) || t == typeid(UpdateRetryMsg) ||
         t == typeid(ForkedSkillResultMsg) || t == typeid(SubAgentEntryDoneMsg) ||
         t == typeid(AgentResponseMsg) || t == typeid(SubAgentEntryStartMsg) ||
         t == typeid(ToolCallStartMsg) || t == typeid(SealAssistantMsg) ||
         t == typeid(PlanApprovalMsg) || t == typeid(SealThinkingMsg);
}

}  // namespace zedod::cli::tui::core
