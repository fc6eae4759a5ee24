// The permission engine's vocabulary: behaviours, modes, rule sources, update
// destinations and decision reasons, the request a tool call asks with, the
// decision it gets, rules and rule updates, and the permission context that
// evaluation reads.
//
// Every enumeration is a plain string compared exactly; an unknown value is
// never an error here (modes normalise to "default", unknown sources sort after
// the known ones, unknown destinations and behaviours are refused by the
// operation that meets them). All records are plain values: a copy is a deep
// copy, so a context handed out by the engine may be read and changed freely
// by its receiver. Nothing here has state or locks; any thread.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tool/permission_request.h"

namespace zedod::permission {

// What happens to a call: "allow", "ask" or "deny".
using Behavior = std::string;
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kDeny = "deny";

// The permission mode of a context.
using Mode = std::string;
inline constexpr std::string_view kModeDefault = "default";
inline constexpr std::string_view kModeAcceptEdits = "acceptEdits";
inline constexpr std::string_view kModePlan = "plan";
inline constexpr std::string_view kModeAuto = "auto";
inline constexpr std::string_view kModeBypass = "bypassPermissions";

// Where a rule came from. The seven known sources are scanned in this order.
using RuleSource = std::string;
inline constexpr std::string_view kUserSettings = "userSettings";
inline constexpr std::string_view kProjectSettings = "projectSettings";
inline constexpr std::string_view kLocalSettings = "localSettings";
inline constexpr std::string_view kFlagSettings = "flagSettings";
inline constexpr std::string_view kPolicySettings = "policySettings";
inline constexpr std::string_view kCliArg = "cliArg";
inline constexpr std::string_view kSession = "session";

// Where a rule update goes: "user", "local", "project" or "session".
using UpdateDestination = std::string;
inline constexpr std::string_view kDestinationUser = "user";
inline constexpr std::string_view kDestinationLocal = "local";
inline constexpr std::string_view kDestinationProject = "project";
inline constexpr std::string_view kDestinationSession = "session";

// Why a decision was taken.
using DecisionReason = std::string;
inline constexpr std::string_view kReasonRule = "rule";
inline constexpr std::string_view kReasonRequiresApproval = "requiresApproval";
inline constexpr std::string_view kReasonSafetyCheck = "safetyCheck";
inline constexpr std::string_view kReasonSandboxOverride = "sandboxOverride";
inline constexpr std::string_view kReasonMode = "mode";
inline constexpr std::string_view kReasonDefault = "default";
inline constexpr std::string_view kReasonReadOnly = "readOnly";
inline constexpr std::string_view kReasonSensitiveRead = "sensitiveRead";
inline constexpr std::string_view kReasonSandboxedAutoAllow = "sandboxedAutoAllow";
inline constexpr std::string_view kReasonAutoApprove = "autoApprove";
inline constexpr std::string_view kReasonHook = "hook";  // set by the agent runtime only

// What kind of answer the auto approver gave; empty for an ordinary one.
using AutoApprovalKind = std::string;
inline constexpr std::string_view kAutoBlocked = "blocked";  // counts toward the denial limits
inline constexpr std::string_view kAutoUnavailable = "unavailable";
inline constexpr std::string_view kAutoTranscriptTooLong = "transcriptTooLong";
// The question put to the person when the auto-mode reviewer could not
// decide (unreachable or failing) in a session that can ask.
inline constexpr std::string_view kMessageAutoUndecided =
    "Auto mode classifier unavailable - asking for approval";

// One permission question, built by the agent runtime for a tool call (or by
// the command sandbox for a network host). JSON keys in camel case.
struct Request {
  std::string id;             // chosen by the caller; answers are matched to it
  std::string tool_name;      // as the model calls it: "Bash", "Edit", "mcp__srv__tool"
  std::string description;    // one line shown to the user
  std::string prompt_reason;  // why the user is asked; filled from the decision when empty
  tool::Params params;        // the tool's parsed input
  std::optional<tool::SandboxExecutionPlan> sandbox;  // the sandbox's plan of a Bash command
  bool passthrough = false;        // the tool has no permission request of its own
  bool requires_approval = false;  // the tool demands explicit approval
  friend bool operator==(const Request&, const Request&) = default;
};

// The string value of params[key]; nullptr when absent or not a string.
const std::string* StringParam(const tool::Params& params, std::string_view key);

// {"id","toolName","description","promptReason"?,"params","sandbox"?,
// "passthrough"?,"requiresApproval"?}; "?" keys are left out when empty.
void WriteJSON(base::json::Writer& writer, const Request& request);
base::Result<Request> RequestFromJSON(const base::json::Json& value);

// A rule's parsed text: a tool name and a content; an empty content means the
// whole tool.
struct RuleValue {
  std::string tool_name;
  std::string content;
  friend bool operator==(const RuleValue&, const RuleValue&) = default;
};

// A rule found by matching.
struct Rule {
  RuleSource source;
  Behavior behavior;  // the behaviour of the list it was found in
  RuleValue value;
  std::string raw;  // the rule string exactly as stored
  friend bool operator==(const Rule&, const Rule&) = default;
};

// The engine's answer to a request. Never serialised.
struct Decision {
  Behavior behavior;
  DecisionReason reason;
  std::string message;                 // shown to the model when the call is refused
  std::optional<Rule> rule;            // the rule that matched, when one did
  bool classifier_approvable = false;  // a safety question the auto approver may settle
  friend bool operator==(const Decision&, const Decision&) = default;
};

// One rule change: the rule string goes into `behavior`'s list of the source
// that `destination` maps to.
struct PermissionUpdate {
  UpdateDestination destination;
  Behavior behavior;
  std::string rule;
  friend bool operator==(const PermissionUpdate&, const PermissionUpdate&) = default;
};
// {"destination","behavior","rule"}, each left out when empty (as hooks see it).
void WriteJSON(base::json::Writer& writer, const PermissionUpdate& update);

// Rule strings per source, each list in its own order. A missing key and an
// empty list mean the same.
using RulesBySource = std::map<RuleSource, std::vector<std::string>>;

// The folder each source's path rules are rooted at (home folder for the user
// and policy sources, the working folder for the project, local, command-line
// and session sources; none for flagSettings). Filled by the settings loader.
using SourceRoots = std::map<RuleSource, std::string>;

// Everything evaluation reads. The engine owns one and hands out copies.
struct ToolPermissionContext {
  Mode mode;  // may be empty in a context never normalised ("default" then)
  bool is_bypass_available = false;
  Mode pre_plan_mode;  // the mode plan mode returns to; empty outside plan mode
  RulesBySource allow_rules;
  RulesBySource deny_rules;
  RulesBySource ask_rules;
  RulesBySource stripped_dangerous_rules;  // allow rules set aside while in auto mode
  bool should_avoid_prompts = false;       // nobody can be asked: a final ask is refused

  // Every rule string of one behaviour, the sources' lists concatenated.
  std::vector<std::string> AllAllowRuleStrings() const;
  std::vector<std::string> AllAskRuleStrings() const;
  std::vector<std::string> AllDenyRuleStrings() const;
  friend bool operator==(const ToolPermissionContext&, const ToolPermissionContext&) = default;
};

// A tool call paused for the user. JSON: {"toolCallId","toolName","request","kind"?}.
struct InterruptInfo {
  std::string tool_call_id;
  std::string tool_name;
  Request request;
  std::string kind;  // "approval", "question", ...; left out when empty
  friend bool operator==(const InterruptInfo&, const InterruptInfo&) = default;
};
void WriteJSON(base::json::Writer& writer, const InterruptInfo& info);
base::Result<InterruptInfo> InterruptInfoFromJSON(const base::json::Json& value);

// What the auto approver answers.
struct AutoApprovalResult {
  Behavior behavior;
  std::string message;  // the classifier's reason
  AutoApprovalKind kind;
  friend bool operator==(const AutoApprovalResult&, const AutoApprovalResult&) = default;
};

// An allow rule that auto mode sets aside.
struct DangerousPermissionInfo {
  RuleSource source;
  RuleValue value;
  std::string raw;
  friend bool operator==(const DangerousPermissionInfo&, const DangerousPermissionInfo&) = default;
};

// ---- Modes ----

// The mode named `text` when it is one of the five (exact spelling).
std::optional<Mode> ParseMode(std::string_view text);
// "auto", "default", "acceptEdits" and "bypassPermissions" stay; anything
// else, "plan" and "" included, becomes "default".
Mode NormalizeBaseMode(std::string_view mode);
// NormalizeBaseMode, then "bypassPermissions" becomes "default" unless bypass
// is available.
Mode NormalizeModeForAvailability(std::string_view mode, bool bypass_available);
// The mode evaluation acts on: in plan mode the normalised pre-plan mode,
// otherwise the normalised mode. Ignores bypass availability.
Mode BaseMode(const ToolPermissionContext& context);
// The label the UI shows: "auto" for auto and acceptEdits, "plan",
// "bypassPermissions", else "default".
Mode VisibleMode(std::string_view mode);
// user → userSettings, local → localSettings, project → projectSettings,
// session → session; nothing for any other destination.
std::optional<RuleSource> RuleSourceForUpdateDestination(std::string_view destination);

// ---- Rule lists ----

// The seven known sources in scan order.
std::span<const std::string_view> OrderedSources();
// The known sources whose list in `rules` is not empty, in scan order, then
// every other source with a non-empty list.
std::vector<RuleSource> OrderedSourcesWithFallback(const RulesBySource& rules);
// `list` followed by each addition not yet in it; order kept.
std::vector<std::string> AppendUniqueRuleStrings(std::vector<std::string> list,
                                                 std::span<const std::string> additions);
// `list` without every entry equal to `rule`; order kept.
std::vector<std::string> RemoveRuleString(std::vector<std::string> list, std::string_view rule);

}  // namespace zedod::permission
