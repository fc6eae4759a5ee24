// What the permission engine shares with its callers beyond the records of
// types.h: the distinguished errors, the collaborator interfaces (the checker
// of last resort, the auto approver, the update applier and the update hook)
// and the values the agent runtime attaches to a call's context before it asks
// the engine about a tool call.
//
// Callers test the errors by identity through the cause chain:
//   base::Is(err, kErrPermissionDenied)  // the call is refused
//   base::Is(err, kErrInterrupted)       // the turn pauses for the user
//   base::Is(err, kErrPermissionAborted) // a headless run must end
// Collaborators are called without any engine lock held, from the agent's
// thread and from the sandbox's command threads; each implementation must be
// safe for concurrent calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "message/message.h"
#include "permission/types.h"
#include "tool/tool.h"

namespace zedod::permission {

// "permission denied": every refusal of ResolveDecision. The tool contract's
// sentinel, so a tool's own refusal (a dismissed dialog) reads the same.
extern const base::Error& kErrPermissionDenied;
// "aborted: permission flow terminated": reached only through NewAbortedError.
extern const base::Error kErrPermissionAborted;
// "interrupted: waiting for user confirmation": reached only through
// NewInterruptedError.
extern const base::Error kErrInterrupted;

// Payload of an aborted run; find it with base::As<AbortedError>(err).
struct AbortedError {
  std::string message;
};
// Payload of a paused turn: the first request waiting for the user.
struct InterruptedError {
  Request request;
};

// An error reading `message` (or "aborted: permission flow terminated" when it
// is empty) that matches kErrPermissionAborted and carries AbortedError.
base::Error NewAbortedError(std::string message);
// An error reading "interrupted: waiting for user confirmation" that matches
// kErrInterrupted and carries InterruptedError with `request`.
base::Error NewInterruptedError(Request request);

// Answers a permission question. Implemented by the engine itself (the command
// sandbox asks it about network hosts) and by the terminal UI's prompt, the
// checker of last resort. true runs the call; false refuses it; an error is
// passed on to the caller unchanged (kErrInterrupted and aborted errors keep
// their meaning).
class Checker {
 public:
  virtual ~Checker() = default;
  virtual base::Result<bool> Check(const base::Context& ctx, const Request& request) = 0;
  // Like Check, but only a person's yes counts: deny rules still refuse, and
  // where nobody would be asked (bypass mode, runs that cannot prompt) the
  // answer is a refusal; neither allow rules, the mode nor the auto approver
  // allow. A checker that is itself a person's prompt keeps this default.
  virtual base::Result<bool> CheckByPerson(const base::Context& ctx, const Request& request) {
    return Check(ctx, request);
  }
};

// The engine as the agent's permission gate drives it, one tool call after
// another on the turn's thread (see engine.h for the order of the calls and
// what their outcomes mean). Implemented by Engine; the agent's tests give
// their own. ResolveDecision may block until the fallback checker answers or
// the context ends.
class Decider {
 public:
  virtual ~Decider() = default;
  virtual Decision Evaluate(const base::Context& ctx, const Request& request) const = 0;
  virtual base::Result<Decision> AttemptAutoApprove(const base::Context& ctx,
                                                    const Request& request,
                                                    const Decision& decision) = 0;
  virtual base::Result<bool> ResolveDecision(const base::Context& ctx, const Request& request,
                                             const Decision& decision) const = 0;
  virtual base::Status ApplyPermissionUpdates(const base::Context& ctx,
                                              std::span<const PermissionUpdate> updates) = 0;
  // True where nobody can be asked (headless runs): an "ask" becomes a denial.
  virtual bool ShouldAvoidPrompts() const = 0;
  // True while plan mode is on; the agent then tells the checks its plans
  // folder.
  virtual bool IsInPlanMode() const { return false; }
  // The switches the agent's plan state and plan tools drive, and the mode
  // hooks are told. A decider without modes ignores them and reports "".
  virtual void EnterPlanMode() {}
  virtual void ExitPlanMode() {}
  virtual void SetMode(std::string_view mode) { (void)mode; }
  virtual Mode GetMode() const { return {}; }
};

// The auto-mode classifier. No result means "no opinion": the decision stands.
// An error (cancellation, deadline) is returned to the engine's caller.
class AutoApprover {
 public:
  virtual ~AutoApprover() = default;
  virtual base::Result<std::optional<AutoApprovalResult>> Approve(
      const base::Context& ctx, const Request& request, const Decision& decision,
      const ToolPermissionContext& context) = 0;
};

// Persists rule updates to the settings files. The engine hands it only
// updates whose destination is not "session".
class PermissionUpdateApplier {
 public:
  virtual ~PermissionUpdateApplier() = default;
  virtual base::Status ApplyPermissionUpdates(const base::Context& ctx,
                                              std::span<const PermissionUpdate> updates) = 0;
};

// Runs after rule updates with a copy of the new context and of the roots.
using PermissionUpdateHook = std::function<base::Status(
    const base::Context& ctx, const ToolPermissionContext& context, const SourceRoots& roots)>;

// ---- Call-context values ----

// The action the auto-mode classifier is shown: a tool name and its input.
struct AutoClassifierAction {
  std::string tool_name;
  base::json::Json input;
};

// The session's tools by name, for the classifier.
using AutoClassifierTools = std::map<std::string, std::shared_ptr<tool::Tool>>;

// Each setter returns a child context holding the value; each getter answers
// nothing when the value is absent.
// The plans folder, set only while plan mode is active.
base::Context WithPlanModeDir(const base::Context& ctx, std::string dir);
std::optional<std::string> PlanModeDirFromContext(const base::Context& ctx);

// The action, built only when a classifier asks for it: a tool's classifier
// view may decode its whole input, and most calls never reach a classifier.
using AutoClassifierActionSource = std::function<AutoClassifierAction()>;
base::Context WithAutoClassifierAction(const base::Context& ctx, AutoClassifierActionSource source);
base::Context WithAutoClassifierAction(const base::Context& ctx, AutoClassifierAction action);
// The action, built anew on each call; nullopt when the context carries none.
std::optional<AutoClassifierAction> AutoClassifierActionFromContext(const base::Context& ctx);

// The conversation a classifier reviews a call against, built only when a
// classifier asks for it: most calls never reach one, and copying a long
// conversation for every call is what made each tool call cost the session's
// length.
using AutoClassifierHistory = std::function<std::vector<message::Message>()>;
base::Context WithAutoClassifierMessages(const base::Context& ctx, AutoClassifierHistory history);
// The conversation, built anew on each call; nullopt when the context carries
// none.
std::optional<std::vector<message::Message>> AutoClassifierMessagesFromContext(
    const base::Context& ctx);

base::Context WithAutoClassifierTools(const base::Context& ctx, AutoClassifierTools tools);
const AutoClassifierTools* AutoClassifierToolsFromContext(const base::Context& ctx);

}  // namespace zedod::permission
