// Hook records: the event names, the handler settings (event to matcher
// groups to handlers, as settings files, plugin hook files and skill and
// sub-agent frontmatter declare them), the input a handler is given and the
// output it answers with, each with its JSON form.
//
// Read by the settings and plugin loaders (ParseSettings), written for each
// handler run by the hook executors (WriteJSON of Input) and read back from
// their answers (ParseOutput). Plain values: safe to share read-only between
// threads. A MatcherGroup compiles its matcher on first use under one
// process-wide lock, so groups may be matched from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "permission/types.h"

namespace zedod::hook {

using Event = std::string;     // Pascal case, compared exactly
using Source = std::string;    // where a handler came from: a definition's source, or "plugin"
using Decision = std::string;  // "block", "approve" or empty

inline constexpr std::string_view kDecisionBlock = "block";
inline constexpr std::string_view kDecisionApprove = "approve";
inline constexpr std::string_view kSourcePlugin = "plugin";

// The events the system raises or accepts.
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSetup = "Setup";
inline constexpr std::string_view kInstructionsLoaded = "InstructionsLoaded";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kUserPromptExpansion = "UserPromptExpansion";
inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPermissionRequest = "PermissionRequest";
inline constexpr std::string_view kPermissionDenied = "PermissionDenied";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kPostToolUseFailure = "PostToolUseFailure";
inline constexpr std::string_view kPostToolBatch = "PostToolBatch";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kStopFailure = "StopFailure";
inline constexpr std::string_view kPreCompact = "PreCompact";
inline constexpr std::string_view kPostCompact = "PostCompact";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kNotification = "Notification";
inline constexpr std::string_view kSubagentStart = "SubagentStart";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kConfigChange = "ConfigChange";
inline constexpr std::string_view kElicitation = "Elicitation";
inline constexpr std::string_view kElicitationResult = "ElicitationResult";

// Which file declared a handler. Not part of any JSON form; set by the
// loader that read the handler. Handlers that come with the project's own
// files (its settings files, its skills and agents) run only in a folder the
// user trusts (see TrustGate in hook/run.h).
enum class OriginKind { kUnknown, kUser, kProject, kLocal, kPlugin, kSkill, kAgent };

struct Origin {
  OriginKind kind = OriginKind::kUnknown;
  std::string folder;       // the folder whose file declared the handler
  bool in_project = false;  // skill or agent read from the project's own folders
  // Project and local settings, and skills and agents of the project.
  bool NeedsTrust() const;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// One hook handler. Serialised fields first, in their JSON order.
struct Handler {
  std::string type;  // "command" (also when empty), "http", "prompt", "agent", "mcp_tool"
  std::string command;
  int64_t timeout = 0;  // seconds; 0 or less: the runner's default
  std::string shell;    // "powershell", else bash
  bool async = false;   // kept, not acted on
  bool async_rewake = false;
  std::string prompt;
  std::string model;
  std::string url;
  std::map<std::string, std::string> headers;
  // Names an "http" handler's header templates may expand; the program's
  // own credentials only for a handler of the user's own settings.
  std::vector<std::string> allowed_env_vars;
  std::string status_message;  // kept, not acted on
  bool once = false;           // kept, not acted on
  std::string if_condition;    // "if": kept, not acted on; never widens permissions

  // Set by loaders, never serialised.
  Source source;
  std::string plugin_id;    // "name@marketplace": the key of the plugin's private home
  std::string plugin_name;  // the plugin's manifest name, for display
  std::string plugin_path;
  std::string plugin_data_path;
  std::map<std::string, std::string> plugin_user_config;
  Origin origin;

  friend bool operator==(const Handler&, const Handler&) = default;
};

namespace internal {
struct CompiledMatcher;
}

struct Input;

// A matcher and the handlers it selects.
class MatcherGroup {
 public:
  MatcherGroup() = default;
  MatcherGroup(std::string matcher, std::vector<Handler> hooks)
      : matcher(std::move(matcher)), hooks(std::move(hooks)) {}
  // Copies share a matcher compiled before the copy; a copy made earlier
  // compiles its own.
  MatcherGroup(const MatcherGroup& other);
  MatcherGroup& operator=(const MatcherGroup& other);
  MatcherGroup(MatcherGroup&&) noexcept = default;
  MatcherGroup& operator=(MatcherGroup&&) noexcept = default;
  ~MatcherGroup();

  // Whether the group applies to this occurrence of its event: "" and "*"
  // always; "expr:" text by the expression over the input's view; names
  // ("Edit|Write") by exact target; any other text as an unanchored regular
  // expression over the target. A matcher that does not compile never
  // matches.
  bool MatchesInput(std::string_view target, const Input& input) const;

  std::string matcher;
  std::vector<Handler> hooks;

  friend bool operator==(const MatcherGroup& a, const MatcherGroup& b) {
    return a.matcher == b.matcher && a.hooks == b.hooks;
  }

 private:
  std::shared_ptr<const internal::CompiledMatcher> Compiled() const;
  // Filled on first use under the process-wide matcher lock, then kept.
  mutable std::shared_ptr<const internal::CompiledMatcher> compiled_;
};

using HookMap = std::map<Event, std::vector<MatcherGroup>>;

// The "hooks" section of a settings file, or a plugin's whole hooks.json.
struct Settings {
  HookMap hooks;

  // The handlers of every group of `event` that matches, in group order and
  // handler order within a group; not de-duplicated.
  std::vector<Handler> FindHandlers(std::string_view event, std::string_view target) const;
  std::vector<Handler> FindHandlersForInput(std::string_view event, std::string_view target,
                                            const Input& input) const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct WorkspaceInfo {
  std::string cwd;
  std::string project_dir;
  friend bool operator==(const WorkspaceInfo&, const WorkspaceInfo&) = default;
};

struct CostInfo {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  friend bool operator==(const CostInfo&, const CostInfo&) = default;
};

struct ToolCallEntry {
  std::string tool_name;
  base::json::RawJson tool_input;
  std::string tool_use_id;
  base::json::RawJson tool_response;
  friend bool operator==(const ToolCallEntry&, const ToolCallEntry&) = default;
};

// What one handler run is told. Fields in their JSON order; every key but
// hook_event_name is left out when empty (stop_hook_active whenever set).
struct Input {
  std::string session_id;
  std::string transcript_path;
  std::string cwd;
  std::string permission_mode;
  std::string agent_id;
  std::string agent_type;
  Event hook_event_name;
  std::optional<WorkspaceInfo> workspace;
  std::optional<CostInfo> cost;
  std::string host;
  std::string host_version;
  std::string zedod_permission_mode;
  std::string tool_name;
  base::json::RawJson tool_input;
  std::string tool_use_id;
  base::json::RawJson tool_response;
  std::string error;
  bool is_interrupt = false;
  std::string prompt;
  std::string source;
  std::string model;
  std::string reason;
  std::optional<bool> stop_hook_active;
  std::string last_assistant_message;
  std::string error_details;
  std::string message;
  std::string title;
  std::string notification_type;
  std::string agent_transcript_path;
  std::string trigger;
  std::string custom_instructions;
  std::string compact_summary;
  std::vector<permission::PermissionUpdate> permission_suggestions;
  std::string teammate_name;
  std::string team_name;
  std::string task_id;
  std::string task_subject;
  std::string task_description;
  std::string mcp_server_name;
  std::string elicitation_id;
  std::string elicitation_mode;  // "mode"
  std::string elicitation_url;   // "url"
  base::json::RawJson requested_schema;
  std::string action;
  base::json::RawJson content;
  std::string file_path;
  std::string memory_type;
  std::string load_reason;
  std::vector<std::string> globs;
  std::string trigger_file_path;
  std::string parent_file_path;
  std::string name;
  std::string worktree_path;
  std::string old_cwd;
  std::string new_cwd;
  std::string file_event;  // "event"
  std::vector<ToolCallEntry> tool_calls;
  std::string expansion_type;
  std::string command_name;
  std::string command_args;
  std::string command_source;
  friend bool operator==(const Input&, const Input&) = default;
};

struct PermissionRequestDecision {
  std::string behavior;  // "allow", "deny" or "ask"
  std::string message;
  bool interrupt = false;
  base::json::RawJson updated_input;
  std::vector<permission::PermissionUpdate> updated_permissions;
  friend bool operator==(const PermissionRequestDecision&,
                         const PermissionRequestDecision&) = default;
};

struct DeferredToolUse {
  std::string tool_name;
  base::json::RawJson tool_input;
  std::string tool_use_id;
  friend bool operator==(const DeferredToolUse&, const DeferredToolUse&) = default;
};

struct HookSpecificOutput {
  std::string hook_event_name;
  std::string permission_decision;  // PreToolUse: "allow", "deny" or "ask"
  std::string permission_decision_reason;
  base::json::RawJson updated_input;
  std::string additional_context;
  base::json::RawJson updated_tool_output;
  base::json::RawJson updated_mcp_tool_output;
  bool retry = false;
  std::optional<PermissionRequestDecision> decision;  // PermissionRequest
  std::string initial_user_message;
  std::vector<std::string> watch_paths;
  std::string session_title;
  std::string worktree_path;
  std::string elicitation_action;           // "action"
  base::json::RawJson elicitation_content;  // "content"
  std::optional<DeferredToolUse> deferred_tool_use;
  friend bool operator==(const HookSpecificOutput&, const HookSpecificOutput&) = default;
};

// A handler's answer; every key optional.
struct Output {
  std::optional<bool> continue_;  // "continue": false asks to stop
  bool suppress_output = false;
  std::string stop_reason;
  Decision decision;
  std::string system_message;
  std::string reason;
  std::string additional_context;
  std::optional<HookSpecificOutput> hook_specific_output;

  // False only when "continue" is present and false.
  bool ShouldContinue() const { return continue_.value_or(true); }
  friend bool operator==(const Output&, const Output&) = default;
};

// Fills the permission fields from the permission engine's mode: "default",
// "plan", "acceptEdits" and "bypassPermissions" as they are; "auto" as
// "default" with zedod_permission_mode "auto"; any other mode changes nothing.
void ApplyPermissionMode(Input& input, std::string_view mode);

// JSON forms. Writers follow the declared key order and leave empty keys out.
void WriteJSON(base::json::Writer& w, const Handler& h);
void WriteJSON(base::json::Writer& w, const MatcherGroup& g);
void WriteJSON(base::json::Writer& w, const Settings& s);
void WriteJSON(base::json::Writer& w, const Input& in);
void WriteJSON(base::json::Writer& w, const Output& out);

// Reads the "hooks" member of a settings object (or of a plugin's
// hooks.json): unknown keys ignored, keys matched exactly first and then
// ignoring case, "timeout" a whole number. Every handler gets `origin`. A
// handler that sets "if" or "once" is logged once as a warning: neither is
// acted on.
base::Result<Settings> ParseSettings(const base::json::Json& object, const Origin& origin = {});

// Reads a handler's answer. "null" is an empty answer; anything but an object
// (or a member of the wrong type) is an error.
base::Result<Output> ParseOutput(std::string_view text);

// Gives every handler of `hooks` this origin.
void SetOrigin(HookMap& hooks, const Origin& origin);

namespace internal {
// Logs the warning for each handler of `hooks` that sets "if" or "once".
void WarnUnusedConditions(const HookMap& hooks);
}  // namespace internal

}  // namespace zedod::hook
