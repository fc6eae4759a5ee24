// Merging the answers of one event occurrence into the one record the agent
// runtime acts on, and rendering hook context for the model. Pure functions
// over values, any thread; called by the agent runtime after RunGroup.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hook/hook.h"
#include "hook/run.h"

namespace zedod::hook {

// The most context rendered for one event, in bytes.
inline constexpr size_t kContextCapBytes = 51200;

// A permission verdict given by one or several hooks.
struct PermissionResult {
  std::string behavior;  // "allow", "ask", "deny", or what a PermissionRequest answer said
  std::string reason;
  bool interrupt = false;
  base::json::RawJson updated_input;
  std::vector<permission::PermissionUpdate> updated_permissions;
  Source source;
  std::string plugin_id;
  friend bool operator==(const PermissionResult&, const PermissionResult&) = default;
};

struct ContextChunk {
  Source source;
  std::string plugin_id;
  std::string hook_cmd;  // a label of the handler; not rendered
  std::string text;
  friend bool operator==(const ContextChunk&, const ContextChunk&) = default;
};

struct MergedOutput {
  Event event;
  Decision decision;  // "block", "approve" or empty
  std::string reason;
  bool continue_ = true;
  std::string stop_reason;
  std::vector<std::string> system_messages;
  std::vector<ContextChunk> additional_context;
  std::optional<PermissionResult> permission_result;
  base::json::RawJson updated_tool_output;
  base::json::RawJson updated_mcp_tool_output;
  std::string session_title;
  std::vector<std::string> watch_paths;
  std::string worktree_path;
  bool retry = false;
  std::vector<Source> sources;
  friend bool operator==(const MergedOutput&, const MergedOutput&) = default;
};

// "block" when the answer blocks this event: for PreToolUse a specific
// "deny" blocks and a specific "allow" never does; otherwise decision "block".
Decision ResolveDecision(const Output& out, std::string_view event);

// The verdict one answer gives for PreToolUse or PermissionRequest.
std::optional<PermissionResult> ResolvePermissionResult(const Output& out, std::string_view event);

// The verdict of highest rank (deny, ask, allow, anything else), the
// earliest among equals; a fresh copy.
std::optional<PermissionResult> MergePermissionResults(
    const std::vector<std::optional<PermissionResult>>& results);

// Moves every permission update of a plugin's verdict to the session, and
// says so in the reason once.
void ForcePluginPermissionsSessionScope(PermissionResult& result);

// Merges the results of one event occurrence, in order. A handler that sets
// "if" cannot widen permissions: its approval and allow verdict are dropped,
// and so are the permission updates of any verdict it gives.
MergedOutput MergeOutputs(std::string_view event, const std::vector<HandlerResult>& results);

// The hook-context elements of `chunks`, at most kContextCapBytes in all,
// with a notice counting the chunks left out; empty without chunks.
std::string FormatContextChunks(std::string_view event, const std::vector<ContextChunk>& chunks);

// One chunk as a hook-context element.
std::string RenderChunk(std::string_view event, const ContextChunk& chunk);

// `"`, `<` and `>` as &quot;, &lt; and &gt;.
std::string EscapeAttr(std::string_view text);

}  // namespace zedod::hook
