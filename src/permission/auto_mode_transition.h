// Dangerous allow rules in auto mode: allow rules that would let the model run
// any interpreter, shell, package runner or command wrapper, or start
// sub-agents, without the auto-mode classifier's review. While the mode that
// evaluation acts on is auto, the engine moves them from the allow lists into
// the context's stripped_dangerous_rules, per source, and puts them back when
// auto mode ends. Pure functions on copies; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "permission/types.h"

namespace zedod::permission {

// Whether a Bash allow rule covers a whole interpreter, shell, wrapper or
// privilege tool (`Bash`, `Bash(python:*)`, `Bash(sudo *)`), or, being made
// only of stars (`Bash(**)`, `Bash(*:*)`), nearly every command.
bool IsDangerousBashPermission(std::string_view tool_name, std::string_view content);
// Whether the rule is about the Agent tool, whatever its content.
bool IsDangerousAgentPermission(std::string_view tool_name);
// Either of the two.
bool IsDangerousClassifierPermission(std::string_view tool_name, std::string_view content);

// The dangerous rules of `allow_rules`, sources in scan order, rules in order.
std::vector<DangerousPermissionInfo> FindDangerousClassifierPermissions(
    const RulesBySource& allow_rules);

// `context` with its dangerous allow rules moved to stripped_dangerous_rules
// (every copy removed from the allow list, each kept once aside). Idempotent.
ToolPermissionContext StripDangerousPermissionsForAutoMode(ToolPermissionContext context);

// `context` with the stripped rules appended back to their allow lists (not
// doubled) and the stripped map emptied.
ToolPermissionContext RestoreDangerousPermissions(ToolPermissionContext context);

// Leaving auto mode restores; entering it (also from auto) strips; any other
// change keeps the context as it is.
ToolPermissionContext TransitionContextForModeChange(ToolPermissionContext context,
                                                     std::string_view from, std::string_view to);

}  // namespace zedod::permission
