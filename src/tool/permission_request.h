// What a tool call asks permission for, and the sandbox's verdict on a shell
// command that travels inside the request.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace zedod::tool {

// Why a command runs outside the sandbox.
using SandboxBypassReason = std::string;
// The call asked to run outside the sandbox.
inline constexpr std::string_view kBypassDangerouslyDisableSandbox = "dangerouslyDisableSandbox";
// The command is on the settings' exclusion list.
inline constexpr std::string_view kBypassExcludedCommand = "excludedCommand";
// The sandbox is unavailable and the command falls back to running outside it.
inline constexpr std::string_view kBypassSandboxUnavailableFallback = "sandboxUnavailableFallback";

// The sandbox service's verdict on one command: filled by the command sandbox,
// read by the permission engine and the Bash tool. A plan with neither
// will_sandbox nor will_run_unsandboxed means the sandbox is enabled but
// unavailable while the settings require it; unavailable_reason says why.
struct SandboxExecutionPlan {
  bool enabled = false;           // switched on in the settings
  bool active = false;            // the sandbox service is running
  bool will_sandbox = false;      // the command will run inside the sandbox
  bool network_isolated = false;  // its network goes through the filtering proxies
  bool will_run_unsandboxed = false;
  SandboxBypassReason bypass_reason;
  std::string unavailable_reason;
  bool allow_unsandboxed_commands = false;    // setting; true when not set
  bool auto_allow_bash_if_sandboxed = false;  // setting; true when not set
  friend bool operator==(const SandboxExecutionPlan&, const SandboxExecutionPlan&) = default;
};

// The camel-case JSON form: {"enabled","active","willSandbox","networkIsolated",
// "willRunUnsandboxed","bypassReason"?,"unavailableReason"?,
// "allowUnsandboxedCommands","autoAllowBashIfSandboxed"}.
void WriteJSON(base::json::Writer& writer, const SandboxExecutionPlan& plan);
base::Result<std::string> MarshalJSON(const SandboxExecutionPlan& plan);
// Reads the JSON form (keys matched case-insensitively after exact).
base::Result<SandboxExecutionPlan> SandboxExecutionPlanFromJSON(const base::json::Json& value);
base::Result<SandboxExecutionPlan> UnmarshalSandboxExecutionPlan(std::string_view text);

// A call's input decoded as a JSON object.
using Params = std::map<std::string, base::json::Json>;

// What a tool call asks permission for; the agent copies it into the
// permission engine's request.
struct PermissionRequest {
  std::string tool_name;
  std::string description;  // one line shown to the user
  Params params;
  std::optional<SandboxExecutionPlan> sandbox;  // only the Bash tool fills it
  // Built generically from the input (NewPassthroughPermissionRequest) rather
  // than by the tool's own logic.
  bool passthrough = false;
  // The user must confirm the call unless a deny rule already denies it.
  bool requires_approval = false;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

// Empty input and JSON null give an empty map; otherwise the input must be a
// JSON object ("invalid input: <cause>").
base::Result<Params> ParsePermissionParams(std::string_view input);

// A request built from the input alone: description from
// BuildPermissionDescription, passthrough set. Errors are ParsePermissionParams's.
base::Result<PermissionRequest> NewPassthroughPermissionRequest(std::string_view tool_name,
                                                                std::string_view input);

// "<tool>: <value>" for the first non-blank string among "command",
// "file_path", "path", "url", "query", "skill", then "subagent_type";
// otherwise "Use <tool>".
std::string BuildPermissionDescription(std::string_view tool_name, const Params& params);

}  // namespace zedod::tool
