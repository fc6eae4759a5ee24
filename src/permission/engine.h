// The permission engine: turns a tool call's Request into a Decision and,
// when the decision asks, finds someone to answer (the auto approver in auto
// mode, then the checker of last resort). One engine per agent; sub-agents get
// child engines.
//
// How the agent runtime uses it, per tool call, in this order:
//   Decision d = engine.Evaluate(ctx, request);     // asks nobody, changes nothing
//   ... the pre-tool hook may replace d; when d asks, the permission-request
//   ... hook may settle it ...
//   auto d2 = engine.AttemptAutoApprove(ctx, request, d);  // auto mode only
//   auto ok = engine.ResolveDecision(ctx, request, *d2);   // may wait for the user
// and treats the outcome so:
//   true                                    run the tool
//   error matching kErrPermissionDenied     a refused result; the message is d.message
//   error matching kErrInterrupted          pause the turn (the request is pending)
//   error matching kErrPermissionAborted    end the run (headless)
//   any other error                         the tool call's error
// Check() runs the three steps in a row; the command sandbox uses it to ask
// about network hosts (tool "WebFetch", params "domain", "port",
// "sandbox_network"). The call context carries the tool call id and, while plan
// mode is on, the plans folder (permission.h); the path checks read the latter.
//
// Decisions, in the fixed order of Evaluate: a deny rule; a request that
// requires approval; an ask rule; the tool's own check (file paths, Bash,
// passthrough tools, WebFetch's destination) whose safety and sandbox
// findings stand even in bypass mode; bypass mode; the tool check's question; an allow rule;
// otherwise ask. MCP tools get no decision of their own: rules, the mode and the approver settle
// them.
//
// THREAD-SAFETY: every method may be called from any thread at once. One
// read/write lock guards the fields; the context is published as an immutable
// snapshot, so evaluations, the auto approver and a fallback waiting for the
// user run with no lock held while mode changes and rule updates go on. Each
// change builds a new context and swaps it in. Collaborators are called
// without the lock.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "permission/permission.h"
#include "permission/types.h"

namespace zedod::permission {

// What a pass-through tool's call gets when nothing else decides it.
inline constexpr std::string_view kPassthroughAllowMessage =
    "Allowed: tool uses passthrough permission profile";
// Whether `decision` is that allow: the call runs on the tool's pass-through
// profile alone, with no rule, mode, hook or person behind it.
bool IsPassthroughAllow(const Decision& decision);

class Engine final : public Checker, public Decider, public std::enable_shared_from_this<Engine> {
 public:
  // `context` (nothing: a default-mode context without rules) is copied and
  // normalised: "plan" and unknown modes become "default", bypass mode
  // without availability too; in auto mode the dangerous allow rules are set
  // aside at once. `roots` roots each source's path rules; `fallback` is the
  // checker of last resort (nullptr in headless runs). Never fails.
  Engine(std::optional<ToolPermissionContext> context, SourceRoots roots, std::string cwd,
         std::string home_dir, std::shared_ptr<Checker> fallback);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Deciding ----

  // The decision for `request` on the current context.
  Decision Evaluate(const base::Context& ctx, const Request& request) const override;

  // In auto mode, offers an ask the approver may settle (not rule asks, not
  // approval or sandbox asks, not safety asks it may not approve); applies the
  // denial limits. Any other decision comes back unchanged. Errors: the
  // approver's, and aborted errors in headless runs.
  base::Result<Decision> AttemptAutoApprove(const base::Context& ctx, const Request& request,
                                            const Decision& decision) override;

  // allow → true; ask → the fallback's answer (the decision's message becomes
  // the request's prompt reason when that is blank), or kErrPermissionDenied
  // when nobody can be asked; anything else → kErrPermissionDenied. The
  // fallback's context names this engine (AskingEngine).
  base::Result<bool> ResolveDecision(const base::Context& ctx, const Request& request,
                                     const Decision& decision) const override;

  // Evaluate, AttemptAutoApprove and ResolveDecision in a row; an allowed call
  // clears the run of classifier blocks.
  base::Result<bool> Check(const base::Context& ctx, const Request& request) override;
  // The request as one that requires approval: a deny rule refuses, bypass
  // mode and runs without a prompt refuse, and otherwise the fallback asks.
  base::Result<bool> CheckByPerson(const base::Context& ctx, const Request& request) override;

  // ---- Modes ----

  // "plan" and unknown modes become "default", bypass mode without
  // availability too. In plan mode only the mode to return to changes.
  void SetMode(std::string_view mode) override;
  // The stored mode, possibly "plan".
  Mode GetMode() const override;
  void EnterPlanMode() override;
  void ExitPlanMode() override;
  bool IsInPlanMode() const override;

  // ---- Settings and collaborators ----

  void SetShouldAvoidPrompts(bool avoid);
  bool ShouldAvoidPrompts() const override;
  void SetAutoApprover(std::shared_ptr<AutoApprover> approver);
  void SetPermissionUpdateApplier(std::shared_ptr<PermissionUpdateApplier> applier);
  void SetPermissionUpdateHook(PermissionUpdateHook hook);

  // Replaces the whole context (nothing: a default one), keeping the session
  // rules granted so far and plan mode; the roots become a copy of `roots`.
  void UpdateContext(std::optional<ToolPermissionContext> context, SourceRoots roots);

  // Persists the non-session updates through the applier (first, in one call;
  // nothing changes when it fails or is missing), then adds every rule to its
  // source's list, then runs the update hook. Errors: "permission update
  // persistence is not configured", the applier's, "unsupported permission
  // update destination %q", "unsupported permission update behavior %q" (the
  // updates before it stay applied), the hook's.
  base::Status ApplyPermissionUpdates(const base::Context& ctx,
                                      std::span<const PermissionUpdate> updates) override;

  // Adds an allow rule to the session source, once.
  void AddSessionRule(std::string_view rule);

  // Whether `request` would be allowed without asking once the allow rule
  // `rule` joined the session's rules: whether an answer that saves the rule
  // achieves anything. A question the rules cannot settle (a command too
  // complex to analyse, a safety check, a tool that always asks) stays a
  // question. Changes nothing.
  bool AllowRuleTakesEffect(const base::Context& ctx, const Request& request,
                            std::string_view rule) const;

  // An engine for a sub-agent: a copy of this one's context, roots and
  // collaborators (no update hook), in this engine's mode (plan mode
  // included, with the mode to return to). A requested agent mode applies
  // only outside plan mode and when it is no more permissive than that mode;
  // `avoid_prompts` makes the child refuse what it would ask. The two engines
  // change independently afterwards.
  std::shared_ptr<Engine> CreateChildEngine(std::string_view agent_mode, bool avoid_prompts) const;

  // A copy of the current context.
  ToolPermissionContext PermissionContext() const;
  // The project folder the engine was built for.
  const std::string& CWD() const { return cwd_; }

 private:
  struct Snapshot {
    std::shared_ptr<const ToolPermissionContext> context;
    std::shared_ptr<const SourceRoots> roots;
  };
  Snapshot Take() const;
  // Publishes `context` (caller holds mu_ exclusively).
  void Publish(ToolPermissionContext context);

  // The decision for `request` on `context` (Evaluate's order).
  Decision EvaluateOn(const base::Context& ctx, const ToolPermissionContext& context,
                      const SourceRoots& roots, const Request& request) const;
  std::optional<Decision> CheckToolSpecific(const base::Context& ctx,
                                            const ToolPermissionContext& context,
                                            const SourceRoots& roots, const Request& request) const;
  base::Result<std::optional<Decision>> HandleDenialLimit(const ToolPermissionContext& context,
                                                          const std::string& message);

  const std::string cwd_;
  const std::string home_dir_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_: everything below.
  std::shared_ptr<const ToolPermissionContext> context_;
  std::shared_ptr<const SourceRoots> roots_;
  std::shared_ptr<Checker> fallback_;
  std::shared_ptr<AutoApprover> auto_approver_;
  std::shared_ptr<PermissionUpdateApplier> update_applier_;
  PermissionUpdateHook update_hook_;
  int consecutive_denials_ = 0;  // classifier blocks since the last allowed action
  int total_denials_ = 0;        // classifier blocks since the last reset
};

// The engine whose question a fallback checker is answering, as its
// ResolveDecision put it on the context: a rule the person grants in answer
// belongs to it (a sub-agent's engine, not only the session's). Null when
// the context names none or that engine is gone.
std::shared_ptr<Engine> AskingEngine(const base::Context& ctx);

}  // namespace zedod::permission
