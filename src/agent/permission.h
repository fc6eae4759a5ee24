// The permission engine as the agent's gate sees it: the request it judges,
// its decision, the rule updates a hook may ask for, the record of a call
// that waits for the user, the sentinel errors that cross between engine and
// agent, and the engine interface itself.
//
// The agent's permission gate calls a PermissionEngine on the turn's thread,
// one tool call after another; ResolveDecision may block that thread until a
// checker answers (possibly from another thread) or the context ends. The
// engine guards its own state.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/permission_request.h"
#include "tool/tool.h"

namespace zedod::agent {

// "permission denied": a refused call; a hard stop ends the turn with it. The
// tool contract's sentinel, so a tool's own refusal reads the same.
extern const base::Error& kErrPermissionDenied;
// "interrupted: waiting for user confirmation": the turn pauses for an answer.
extern const base::Error kErrInterrupted;
// "aborted: permission flow terminated".
extern const base::Error kErrPermissionFlowTerminated;

// What one tool call asks permission for, as the engine judges it.
struct PermissionRequest {
  std::string id;
  std::string tool_name;
  std::string description;
  std::string prompt_reason;
  tool::Params params;
  std::optional<tool::SandboxExecutionPlan> sandbox;
  bool passthrough = false;
  bool requires_approval = false;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

// {"id","toolName","description","promptReason"?,"params","sandbox"?,
//  "passthrough"?,"requiresApproval"?}; params is null when empty.
void WriteJSON(base::json::Writer& w, const PermissionRequest& request);
base::Result<PermissionRequest> PermissionRequestFromJson(const base::json::Json& value);

inline constexpr std::string_view kBehaviorAllow = "allow";
inline constexpr std::string_view kBehaviorAsk = "ask";
inline constexpr std::string_view kBehaviorDeny = "deny";

struct PermissionDecision {
  std::string behavior;  // "allow", "ask", "deny"; empty: no decision
  std::string reason;    // "hook", "rule", "autoApprove", "sandboxOverride", "mode", ...
  std::string message;
  std::string rule;  // the rule text that decided, if any
  bool classifier_approvable = false;
};

struct PermissionUpdate {
  std::string destination;  // "user", "local", "project", "session"
  std::string behavior;     // "allow", "ask", "deny"
  std::string rule;
  friend bool operator==(const PermissionUpdate&, const PermissionUpdate&) = default;
};

// One tool call that waits for the user.
struct InterruptInfo {
  std::string tool_call_id;
  std::string tool_name;
  PermissionRequest request;
  tool::InterruptKind kind;  // empty counts as "approval"
  friend bool operator==(const InterruptInfo&, const InterruptInfo&) = default;
};

// {"toolCallId","toolName","request","kind"?}.
void WriteJSON(base::json::Writer& w, const InterruptInfo& info);
base::Result<InterruptInfo> InterruptInfoFromJson(const base::json::Json& value);

// The payload of an error made by NewInterruptedError: the request of the call
// that paused.
struct InterruptedRequest {
  PermissionRequest request;
};
// "interrupted: waiting for user confirmation", matching kErrInterrupted.
base::Error NewInterruptedError(PermissionRequest request);
// The message, or "aborted: permission flow terminated" when it is empty;
// matches kErrPermissionFlowTerminated.
base::Error NewAbortedError(std::string message);

// The engine the gate consults. Implemented by the permission engine (and by
// test engines); called only by the agent's gate, on the turn's thread.
class PermissionEngine {
 public:
  virtual ~PermissionEngine() = default;
  // The verdict under the current mode and rules; never prompts.
  virtual PermissionDecision Evaluate(const base::Context& ctx,
                                      const PermissionRequest& request) = 0;
  // May settle an "ask" (auto mode's classifier); otherwise returns `decision`.
  virtual base::Result<PermissionDecision> AttemptAutoApprove(
      const base::Context& ctx, const PermissionRequest& request,
      const PermissionDecision& decision) = 0;
  // Whether the call may run; an "ask" may block on the fallback checker.
  // Errors: kErrPermissionDenied, kErrInterrupted (pause) or
  // kErrPermissionFlowTerminated, or the context's end.
  virtual base::Result<bool> ResolveDecision(const base::Context& ctx,
                                             const PermissionRequest& request,
                                             const PermissionDecision& decision) = 0;
  virtual base::Status ApplyPermissionUpdates(const base::Context& ctx,
                                              const std::vector<PermissionUpdate>& updates) = 0;
  // True in headless use, where an "ask" becomes a denial.
  virtual bool ShouldAvoidPrompts() const = 0;
};

// The rule text for a request: the tool name, then in parentheses the escaped
// "command", else "file_path" (absolute paths with a leading "//"), else
// "domain:" and "domain"; the bare tool name when none is a non-empty string.
std::string FormatRuleFromRequest(const PermissionRequest& request);

// A context carrying the id of the tool call being judged or run.
base::Context WithToolCallID(const base::Context& ctx, std::string id);
// The id carried by the context, or "".
std::string ToolCallIDFromContext(const base::Context& ctx);

}  // namespace zedod::agent
