// Records shared by the permission gate and tool execution; private to the
// agent package.
#pragma once
#include <optional>
#include <string>

#include "agent/agent.h"

namespace zedod::agent {

// One tool call of a reply.
struct ToolCall {
  std::string id;
  std::string name;
  // Raw JSON: the reply's own text, which outlives the batch (a tool input
  // may be tens of megabytes, so no call copies it).
  std::string_view input;
  std::string signature;
};

// The gate's verdict on one call.
struct ToolDecision {
  std::string effective_input;  // a hook's rewrite of the model's input; empty: none
  bool execute = false;
  std::string content;  // reported instead when not run
  bool is_err = false;
  bool perm_denied = false;
  bool hard_stop = false;
  // Allowed by nothing but the tool's pass-through profile (see
  // tool::WithPassthroughOnly).
  bool passthrough_only = false;
};

// Exactly one of the two is set.
struct GateOutcome {
  std::optional<ToolDecision> decision;
  std::optional<permission::InterruptInfo> interrupt;
};

inline constexpr std::string_view kToolCancelledText = "tool execution cancelled by user";

// The request the engine judges for a call: the tool's own request, or the
// passthrough request built from the input.
base::Result<permission::Request> BuildPermissionRequestForInput(tool::Tool& t,
                                                                 std::string_view name,
                                                                 std::string_view input);
permission::Decision PermissionDecisionFromHook(const HookPermissionVerdict& verdict,
                                                std::string_view default_message);
permission::Decision FusePreToolUseDecision(const permission::Decision& engine,
                                            const std::optional<HookPermissionVerdict>& verdict);
bool ShouldPropagatePermissionDeny(const permission::Decision& decision, bool allowed,
                                   const std::optional<base::Error>& err, bool avoid_prompts,
                                   bool hook_interrupt);
std::string PermissionDeniedContent(const permission::Decision& decision,
                                    std::string_view fallback);
base::Result<std::vector<permission::PermissionUpdate>> PermissionUpdatesFromHook(
    const std::optional<HookPermissionVerdict>& verdict);
std::vector<permission::PermissionUpdate> PermissionHookSuggestions(
    const permission::Request& request);
// The conversation the classifier reviews a call against: when the last
// message is the assistant's and holds the call, everything before the call
// (the blocks that precede it in that message kept); otherwise all of it.
std::vector<message::Message> ClassifierHistoryForToolCall(std::vector<message::Message> messages,
                                                           std::string_view id);
// What the classifier is shown of a call's input: the tool's own view, else
// the input as JSON (or as a string when it is not JSON); "" for a tool
// without a view or a view that gives nothing.
base::json::Json AutoClassifierInputForTool(const tool::Tool& t, std::string_view input);

// Output shaping of tool execution.
std::string TruncateToolOutput(std::string output, const tool::Metadata& meta);
std::string ClassifyToolError(std::string_view text);
std::string ToJSONResponse(std::string_view text);

}  // namespace zedod::agent
