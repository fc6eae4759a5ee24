/*
 * Turns tool requests into allow, deny or ask decisions and carries an ask through to an answer.
 * Evaluation takes the context and roots under a shared lock and then runs without it, so a mode
 * change made meanwhile counts for the next call, not the running one. Changes copy the current
 * context, edit the copy and swap it in through Publish under the exclusive lock; where the result
 * can be in auto mode, dangerous allow rules are set aside before the swap. Two denial counters
 * carry over between calls: classifier blocks raise them, and an allowed call clears the shorter
 * one.
 */
#include "permission/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/strconv.h"
#include "base/text.h"
#include "permission/auto_mode_transition.h"
#include "permission/bash_check.h"
#include "permission/match.h"
#include "permission/path_check.h"
#include "permission/web_fetch_check.h"

namespace zedod::permission {
namespace {

// The engine that asks through its fallback (AskingEngine). Held weakly: a
// context may outlive a sub-agent's engine.
inline constexpr base::ContextKey<std::weak_ptr<const Engine>> kAskingEngineKey;

// Reaching either limit makes HandleDenialLimit replace the plain denial. With 3, two blocks in a
// row deny and the third asks, or aborts a headless run.
constexpr int kMaxConsecutiveDenials = 3;
constexpr int kMaxTotalDenials = 20;

// The trailing false fills classifier_approvable, so a decision built here is offered to the
// approver only when it is an ask with the default reason.
Decision EngineDecision(std::string_view behavior, std::string_view reason, std::string message,
                        std::optional<Rule> rule = std::nullopt) {
  return Decision{Behavior(behavior), DecisionReason(reason), std::move(message), std::move(rule),
                  false};
}

ToolPermissionContext DefaultContext() {
  ToolPermissionContext c;
  c.mode = Mode(kModeDefault);
  return c;
}

// Non-empty modes normalised for the context's bypass availability.
void NormalizeModes(ToolPermissionContext& c) {
  // A blank mode stays blank instead of gaining a name, so GetMode can return an empty string for
  // a context that set none.
  if (!c.mode.empty()) c.mode = NormalizeModeForAvailability(c.mode, c.is_bypass_available);
  if (!c.pre_plan_mode.empty()) {
    c.pre_plan_mode = NormalizeModeForAvailability(c.pre_plan_mode, c.is_bypass_available);
  }
}

// How much a mode lets through without asking; a child never exceeds its parent.
int Permissiveness(std::string_view mode) {
  // The ranks matter only when CreateChildEngine compares them. Default, plan, blank and unknown
  // names all share rank 0.
  if (mode == kModeBypass) return 3;
  if (mode == kModeAuto) return 2;
  if (mode == kModeAcceptEdits) return 1;
  return 0;
}

}  // namespace

Engine::Engine(std::optional<ToolPermissionContext> context, SourceRoots roots, std::string cwd,
               std::string home_dir, std::shared_ptr<Checker> fallback)
    : cwd_(std::move(cwd)), home_dir_(std::move(home_dir)), fallback_(std::move(fallback)) {
  ToolPermissionContext c = context ? std::move(*context) : DefaultContext();
  // Normalising comes before BaseMode is read, so rules are stripped according to the mode that is
  // really stored, not the one passed in.
  NormalizeModes(c);
  if (BaseMode(c) == kModeAuto) c = StripDangerousPermissionsForAutoMode(std::move(c));
  context_ = std::make_shared<const ToolPermissionContext>(std::move(c));
  roots_ = std::make_shared<const SourceRoots>(std::move(roots));
}

// Copies both pointers under one lock so that rules are matched against the roots they were loaded
// with. The copies also keep the objects alive after a later swap.
Engine::Snapshot Engine::Take() const {
  std::shared_lock lock(mu_);
  return Snapshot{context_, roots_};
}

// Swaps the pointer and leaves the old object untouched, so evaluations that hold it finish on a
// consistent context. References into *context_ taken before this call must not be used after it.
void Engine::Publish(ToolPermissionContext context) {
  context_ = std::make_shared<const ToolPermissionContext>(std::move(context));
}

// Returning nothing means the tool has no opinion, and EvaluateOn goes on to bypass mode, the
// allow rules and the default ask.
std::optional<Decision> Engine::CheckToolSpecific(const base::Context& ctx,
                                                  const ToolPermissionContext& context,
                                                  const SourceRoots& roots,
                                                  const Request& request) const {
  const std::string& tool = request.tool_name;
  const std::string plan_dir = PlanModeDirFromContext(ctx).value_or("");
  const PathCheckScope scope{context, roots, cwd_, home_dir_, plan_dir};
  if (tool == "Read") return CheckPathReadPermission(scope, "Read", request);
  if (tool == "Glob" || tool == "Grep") return CheckPathReadPermission(scope, tool, request);
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit") {
    return CheckWritePermission(scope, tool, request);
  }
  if (tool == "Bash") {
    std::optional<Decision> d = CheckBashPermission(scope, request);
    // Plan mode lets only read-only commands through: a command that writes
    // would otherwise pass on the mode underneath, an allow rule or the
    // sandbox's auto-allow.
    if (context.mode == kModePlan && d && d->behavior != kDeny &&
        !(d->behavior == kAllow && d->reason == kReasonReadOnly)) {
      // Replaces the check's own questions as well as its allows. The refusal is an ask with the
      // safety reason, which EvaluateOn returns before it looks at bypass mode or allow rules.
      return PlanModeWriteRefusal();
    }
    // Without this, silence from the Bash check would leave the command to an allow rule further
    // down.
    if (context.mode == kModePlan && !d) return PlanModeWriteRefusal();
    return d;
  }
  // An MCP server's tools are judged by rules, the mode and the approver.
  if (tool.starts_with("mcp__")) return std::nullopt;
  if (request.passthrough) {
    if (tool == "WebFetch") {
      if (auto d = CheckWebFetchDestination(ctx, context, roots, request, {})) return d;
    }
    return EngineDecision(kAllow, kReasonMode, std::string(kPassthroughAllowMessage));
  }
  return std::nullopt;
}

// The message has to match too, because other allows share the mode reason, such as "Allowed by
// bypass mode".
bool IsPassthroughAllow(const Decision& decision) {
  return decision.behavior == kAllow && decision.reason == kReasonMode &&
         decision.message == kPassthroughAllowMessage;
}

Decision Engine::Evaluate(const base::Context& ctx, const Request& request) const {
  const Snapshot snap = Take();
  return EvaluateOn(ctx, *snap.context, *snap.roots, request);
}

// Runs the real evaluation on a private copy with the rule added, so the answer follows the same
// order as Evaluate would.
bool Engine::AllowRuleTakesEffect(const base::Context& ctx, const Request& request,
                                  std::string_view rule) const {
  const Snapshot snap = Take();
  ToolPermissionContext c = *snap.context;
  c.allow_rules[std::string(kSession)].emplace_back(rule);
  // Same step as in AddSessionRule: a rule for python3 would be set aside in auto mode, so saving
  // it there changes nothing and the result is false.
  if (BaseMode(c) == kModeAuto) c = StripDangerousPermissionsForAutoMode(std::move(c));
  return EvaluateOn(ctx, c, *snap.roots, request).behavior == kAllow;
}

// The first block that finds something returns, so the order of the blocks is the policy itself;
// moving one changes which finding wins.
Decision Engine::EvaluateOn(const base::Context& ctx, const ToolPermissionContext& c,
                            const SourceRoots& roots, const Request& request) const {

  if (auto rule = FindMatchingRule(c.deny_rules, kDeny, roots, request)) {
    // The text is built before the rule is moved. Inside one call, the order of reading rule->raw
    // and moving rule would not be fixed.
    std::string message = "Denied by rule: " + rule->raw;
    return EngineDecision(kDeny, kReasonRule, std::move(message), std::move(rule));
  }
  // CheckByPerson relies on this place in the order: with the flag set, only a deny rule can come
  // before the question.
  if (request.requires_approval) {
    return EngineDecision(kAsk, kReasonRequiresApproval, "Tool requires explicit user approval");
  }
  if (auto rule = FindMatchingRule(c.ask_rules, kAsk, roots, request)) {
    std::string message = "Requires confirmation by rule: " + rule->raw;
    return EngineDecision(kAsk, kReasonRule, std::move(message), std::move(rule));
  }
  std::optional<Decision> tool_decision = CheckToolSpecific(ctx, c, roots, request);
  if (tool_decision) {
    const Decision& d = *tool_decision;
    // Returned ahead of the headless conversion and of bypass mode. A write to .git/config
    // therefore asks under bypassPermissions, and in a headless run it stays an ask that
    // ResolveDecision refuses.
    if (d.reason == kReasonSafetyCheck || d.reason == kReasonSandboxOverride) return d;
    if (d.behavior == kDeny || d.behavior == kAllow) return d;
    // With nobody to ask, the tool's question becomes a denial with the same text and no rule
    // attached, before allow rules are tried. The stored mode is compared, so plan mode on top of
    // bypass still denies.
    if (d.behavior == kAsk && c.mode != kModeBypass && c.should_avoid_prompts) {
      return EngineDecision(kDeny, kReasonRule, d.message);
    }
  }
  if (BaseMode(c) == kModeBypass)
    return EngineDecision(kAllow, kReasonMode, "Allowed by bypass mode");
  // The tool's question outranks allow rules: with Bash(npm:*) allowed, "npm test | tee x" still
  // asks because it is too complex to validate.
  if (tool_decision && tool_decision->behavior == kAsk) return *tool_decision;
  if (auto rule = FindMatchingRule(c.allow_rules, kAllow, roots, request)) {
    std::string message = "Allowed by rule: " + rule->raw;
    return EngineDecision(kAllow, kReasonRule, std::move(message), std::move(rule));
  }
  return EngineDecision(kAsk, kReasonDefault,
                        "No matching rule found, requesting user confirmation");
}

// Counts one classifier block and returns what takes the denial's place: nothing (it stands), a
// question, or an aborted error. The exclusive lock covers counting and testing, so parallel
// blocks each see their own number.
base::Result<std::optional<Decision>> Engine::HandleDenialLimit(
    const ToolPermissionContext& context, const std::string& message) {
  std::unique_lock lock(mu_);
  ++consecutive_denials_;
  ++total_denials_;
  if (consecutive_denials_ < kMaxConsecutiveDenials && total_denials_ < kMaxTotalDenials) {
    return std::optional<Decision>();
  }
  // The counters are left as they are, so a further block in the same headless run aborts again
  // unless an allowed call has cleared the run and the total is under its limit.
  if (context.should_avoid_prompts) {
    return base::Fail(
        NewAbortedError("Agent aborted: too many classifier denials in headless mode"));
  }
  std::string text;
  // The total is tested first, and only it resets the counters: block 20 asks and block 21 denies
  // again. A run of three is not reset, so the fourth block asks too, with a text that says 4.
  if (total_denials_ >= kMaxTotalDenials) {
    text = fmt::format(
        "{} actions were blocked this session. Please review the transcript before continuing.",
        total_denials_);
    consecutive_denials_ = 0;
    total_denials_ = 0;
  } else {
    text = fmt::format(
        "{} consecutive actions were blocked. Please review the transcript before continuing.",
        consecutive_denials_);
  }
  return std::optional<Decision>(
      EngineDecision(kAsk, kReasonAutoApprove, text + "\n\nLatest blocked action: " + message));
}

base::Result<Decision> Engine::AttemptAutoApprove(const base::Context& ctx, const Request& request,
                                                  const Decision& decision) {
  std::shared_ptr<const ToolPermissionContext> context;
  std::shared_ptr<AutoApprover> approver;
  {
    // Both pointers are copied and the lock is released before the approver runs.
    // HandleDenialLimit locks mu_ itself, and the mutex is not recursive, so holding it here would
    // deadlock.
    std::shared_lock lock(mu_);
    context = context_;
    approver = auto_approver_;
  }
  // The mode is read now, not when the decision was made: if it has left auto since Evaluate, the
  // decision is returned unchanged.
  const bool worth_trying =
      BaseMode(*context) == kModeAuto && decision.behavior == kAsk &&
      (decision.reason == kReasonDefault ||
       (decision.reason == kReasonSafetyCheck && decision.classifier_approvable));
  if (!worth_trying || !approver) return decision;

  auto result = approver->Approve(ctx, request, decision, *context);
  if (!result) return base::Fail(result.error());
  if (!*result) return decision;
  const AutoApprovalResult& verdict = **result;
  if (verdict.behavior == kDeny) {
    // Only this kind of denial is counted. If the limit yields a question it replaces the denial;
    // otherwise control falls through to the plain denial below.
    if (verdict.kind == kAutoBlocked) {
      auto replaced = HandleDenialLimit(*context, verdict.message);
      if (!replaced) return base::Fail(replaced.error());
      if (*replaced) return std::move(**replaced);
    }
    // A reviewer that could not decide leaves the call to the person when
    // there is one to ask; a headless run keeps the denial.
    if (verdict.kind == kAutoUnavailable && !context->should_avoid_prompts) {
      return EngineDecision(kAsk, kReasonAutoApprove, std::string(kMessageAutoUndecided));
    }
    return EngineDecision(kDeny, kReasonAutoApprove, verdict.message);
  }
  if (verdict.behavior == kAllow) {
    {
      std::unique_lock lock(mu_);
      // Only the run is cleared. The session total stays, so blocks with allowed actions between
      // them still add up to 20.
      consecutive_denials_ = 0;
    }
    return EngineDecision(kAllow, kReasonAutoApprove, verdict.message);
  }
  if (verdict.behavior == kAsk) {
    // Without a person this ask could only be refused at resolution; the error ends the run
    // instead.
    if (verdict.kind == kAutoTranscriptTooLong && context->should_avoid_prompts) {
      return base::Fail(NewAbortedError(
          "Agent aborted: auto mode classifier transcript exceeded context window in headless "
          "mode"));
    }
    return EngineDecision(kAsk, kReasonAutoApprove, verdict.message);
  }
  return decision;
}

base::Result<bool> Engine::ResolveDecision(const base::Context& ctx, const Request& request,
                                           const Decision& decision) const {
  std::shared_ptr<const ToolPermissionContext> context;
  std::shared_ptr<Checker> fallback;
  {
    std::shared_lock lock(mu_);
    context = context_;
    fallback = fallback_;
  }
  if (decision.behavior == kAllow) return true;
  // Catches deny and also unknown or empty behaviors, so an unexpected string refuses the call.
  if (decision.behavior != kAsk) return base::Fail(kErrPermissionDenied);
  if (context->should_avoid_prompts || !fallback) return base::Fail(kErrPermissionDenied);
  // For an engine that no shared_ptr owns, weak_from_this gives an empty pointer, and AskingEngine
  // then returns null.
  const base::Context asking = base::WithValue(ctx, kAskingEngineKey, weak_from_this());
  // A reason already on the request is kept. The request is copied only when the decision's
  // message has to fill a blank one.
  if (base::TrimSpace(decision.message).empty() ||
      !base::TrimSpace(request.prompt_reason).empty()) {
    return fallback->Check(asking, request);
  }
  Request with_reason = request;
  with_reason.prompt_reason = decision.message;
  return fallback->Check(asking, with_reason);
}

std::shared_ptr<Engine> AskingEngine(const base::Context& ctx) {
  const std::weak_ptr<const Engine>* asking = ctx.Value(kAskingEngineKey);
  // Every method of an engine may be called from any thread; the key holds
  // it const only because ResolveDecision is.
  return asking != nullptr ? std::const_pointer_cast<Engine>(asking->lock()) : nullptr;
}

base::Result<bool> Engine::CheckByPerson(const base::Context& ctx, const Request& request) {
  // Refused up front, because the approval question ranks above bypass mode and would otherwise
  // reach the fallback. The approver is never consulted on this path, so a classifier cannot
  // answer for the person.
  if (BaseMode(*Take().context) == kModeBypass) return base::Fail(kErrPermissionDenied);
  Request asked = request;
  asked.requires_approval = true;
  return ResolveDecision(ctx, asked, Evaluate(ctx, asked));
}

base::Result<bool> Engine::Check(const base::Context& ctx, const Request& request) {
  Decision decision = Evaluate(ctx, request);
  auto approved = AttemptAutoApprove(ctx, request, decision);
  if (!approved) return base::Fail(approved.error());
  auto allowed = ResolveDecision(ctx, request, *approved);
  // Covers calls allowed by a rule, a mode or the person, which the approver's own reset does not
  // see. Refusals and errors leave the run standing.
  if (allowed && *allowed) {
    std::unique_lock lock(mu_);
    consecutive_denials_ = 0;
  }
  return allowed;
}

void Engine::SetMode(std::string_view mode) {
  std::unique_lock lock(mu_);
  const ToolPermissionContext& current = *context_;
  Mode next = NormalizeModeForAvailability(mode, current.is_bypass_available);
  // Works from the base mode rather than plan, so a change to or from auto is handled by the same
  // transition whether or not plan mode is on.
  ToolPermissionContext c = TransitionContextForModeChange(current, BaseMode(current), next);
  if (current.mode == kModePlan) {
    c.pre_plan_mode = std::move(next);
  } else {
    c.mode = std::move(next);
  }
  Publish(std::move(c));
}

Mode Engine::GetMode() const {
  std::shared_lock lock(mu_);
  return context_->mode;
}

void Engine::EnterPlanMode() {
  std::unique_lock lock(mu_);
  // Entering twice must not overwrite the mode to return to.
  if (context_->mode == kModePlan) return;
  ToolPermissionContext c = *context_;
  c.pre_plan_mode = NormalizeBaseMode(c.mode);
  c.mode = Mode(kModePlan);
  Publish(std::move(c));
}

void Engine::ExitPlanMode() {
  std::unique_lock lock(mu_);
  ToolPermissionContext c = *context_;
  if (!c.pre_plan_mode.empty()) {
    c.mode = NormalizeModeForAvailability(c.pre_plan_mode, c.is_bypass_available);
    c.pre_plan_mode.clear();
  } else {
    // With no stored mode to return to, the result is default, whatever the mode was before.
    c.mode = Mode(kModeDefault);
  }
  Publish(std::move(c));
}

bool Engine::IsInPlanMode() const {
  std::shared_lock lock(mu_);
  return context_->mode == kModePlan;
}

void Engine::SetShouldAvoidPrompts(bool avoid) {
  std::unique_lock lock(mu_);
  ToolPermissionContext c = *context_;
  c.should_avoid_prompts = avoid;
  Publish(std::move(c));
}

bool Engine::ShouldAvoidPrompts() const {
  std::shared_lock lock(mu_);
  return context_->should_avoid_prompts;
}

void Engine::SetAutoApprover(std::shared_ptr<AutoApprover> approver) {
  std::unique_lock lock(mu_);
  auto_approver_ = std::move(approver);
}

void Engine::SetPermissionUpdateApplier(std::shared_ptr<PermissionUpdateApplier> applier) {
  std::unique_lock lock(mu_);
  update_applier_ = std::move(applier);
}

void Engine::SetPermissionUpdateHook(PermissionUpdateHook hook) {
  std::unique_lock lock(mu_);
  update_hook_ = std::move(hook);
}

void Engine::UpdateContext(std::optional<ToolPermissionContext> context, SourceRoots roots) {
  ToolPermissionContext c = context ? std::move(*context) : DefaultContext();
  NormalizeModes(c);
  std::unique_lock lock(mu_);
  const ToolPermissionContext& current = *context_;
  // Appends the session rules granted so far to those of the new context and skips duplicates: a
  // new Bash(pwd) and an old Bash(ls) give both, in that order.
  auto keep_session = [](RulesBySource& fresh, const RulesBySource& old) {
    auto it = old.find(std::string(kSession));
    if (it == old.end() || it->second.empty()) return;
    auto& list = fresh[std::string(kSession)];
    list = AppendUniqueRuleStrings(std::move(list), it->second);
  };
  // Must come before the strip, so that the carried-over rules are filtered for auto mode as well,
  // and before Publish, while current is still valid.
  keep_session(c.allow_rules, current.allow_rules);
  keep_session(c.deny_rules, current.deny_rules);
  keep_session(c.ask_rules, current.ask_rules);
  if (current.mode == kModePlan) {
    c.pre_plan_mode = NormalizeBaseMode(c.mode);
    c.mode = Mode(kModePlan);
  }
  if (BaseMode(c) == kModeAuto) c = StripDangerousPermissionsForAutoMode(std::move(c));
  Publish(std::move(c));
  roots_ = std::make_shared<const SourceRoots>(std::move(roots));
}

base::Status Engine::ApplyPermissionUpdates(const base::Context& ctx,
                                            std::span<const PermissionUpdate> updates) {
  if (updates.empty()) return base::Ok();
  std::shared_ptr<PermissionUpdateApplier> applier;
  {
    std::shared_lock lock(mu_);
    applier = update_applier_;
  }
  std::vector<PermissionUpdate> persisted;
  for (const PermissionUpdate& u : updates) {
    if (u.destination != kDestinationSession) persisted.push_back(u);
  }
  if (!persisted.empty()) {
    if (!applier) return base::Fail(base::Error("permission update persistence is not configured"));
    if (auto st = applier->ApplyPermissionUpdates(ctx, persisted); !st) return st;
  }

  PermissionUpdateHook hook;
  ToolPermissionContext hook_context;
  SourceRoots hook_roots;
  {
    std::unique_lock lock(mu_);
    // Read afresh after the applier has run without the lock, so changes other threads made in the
    // meantime are kept.
    ToolPermissionContext c = *context_;
    // A bad update ends the loop but not the function: the rules added before it are still
    // published, then the error is returned and the hook is skipped.
    std::optional<base::Error> failure;
    for (const PermissionUpdate& u : updates) {
      std::optional<RuleSource> source = RuleSourceForUpdateDestination(u.destination);
      if (!source) {
        failure = base::Errorf("unsupported permission update destination {}",
                               base::Quote(u.destination));
        break;
      }
      RulesBySource* rules = u.behavior == kAsk     ? &c.ask_rules
                             : u.behavior == kDeny  ? &c.deny_rules
                             : u.behavior == kAllow ? &c.allow_rules
                                                    : nullptr;
      if (rules == nullptr) {
        failure =
            base::Errorf("unsupported permission update behavior {}", base::Quote(u.behavior));
        break;
      }
      auto& list = (*rules)[*source];
      list = AppendUniqueRuleStrings(std::move(list), std::span(&u.rule, 1));
    }
    if (BaseMode(c) == kModeAuto) c = StripDangerousPermissionsForAutoMode(std::move(c));
    Publish(std::move(c));
    if (failure) return base::Fail(*failure);
    if (!update_hook_) return base::Ok();
    // Hook, context and roots are copied so the hook runs without the lock and may call back into
    // the engine.
    hook = update_hook_;
    hook_context = *context_;
    hook_roots = *roots_;
  }
  return hook(ctx, hook_context, hook_roots);
}

void Engine::AddSessionRule(std::string_view rule) {
  std::unique_lock lock(mu_);
  auto it = context_->allow_rules.find(std::string(kSession));
  // Looks at the active allow rules only. A dangerous rule already set aside in auto mode is not
  // found here and goes through the strip again.
  if (it != context_->allow_rules.end() &&
      std::find(it->second.begin(), it->second.end(), rule) != it->second.end()) {
    return;
  }
  ToolPermissionContext c = *context_;
  c.allow_rules[std::string(kSession)].emplace_back(rule);
  if (BaseMode(c) == kModeAuto) c = StripDangerousPermissionsForAutoMode(std::move(c));
  Publish(std::move(c));
}

std::shared_ptr<Engine> Engine::CreateChildEngine(std::string_view agent_mode,
                                                  bool avoid_prompts) const {
  ToolPermissionContext c;
  SourceRoots roots;
  std::shared_ptr<Checker> fallback;
  std::shared_ptr<AutoApprover> approver;
  std::shared_ptr<PermissionUpdateApplier> applier;
  {
    std::shared_lock lock(mu_);
    c = *context_;
    roots = *roots_;
    fallback = fallback_;
    approver = auto_approver_;
    applier = update_applier_;
  }
  // A parent in plan mode has children in plan mode: what it may not write,
  // no child of it writes either.
  const bool parent_plans = c.mode == kModePlan;
  const Mode parent_mode = c.mode;
  // A parent in one of these modes hands it on whatever the agent asks for: under a bypass parent,
  // a request for default still gives bypass.
  const bool parent_elevated =
      parent_mode == kModeAuto || parent_mode == kModeAcceptEdits || parent_mode == kModeBypass;
  std::optional<Mode> requested = ParseMode(agent_mode);
  if (!parent_plans && !parent_elevated && requested && *requested != kModePlan) {
    Mode child_mode = NormalizeModeForAvailability(*requested, c.is_bypass_available);
    // A sub-agent is never more permissive than the agent that starts it.
    if (Permissiveness(child_mode) <= Permissiveness(NormalizeBaseMode(parent_mode))) {
      c = TransitionContextForModeChange(std::move(c), parent_mode, child_mode);
      c.mode = std::move(child_mode);
    }
  }
  if (avoid_prompts) c.should_avoid_prompts = true;
  if (parent_plans) {
    // Construction settles a context on its base mode; plan mode is entered
    // again on top of the parent's own base.
    c.mode = NormalizeBaseMode(c.pre_plan_mode);
    c.pre_plan_mode.clear();
  }
  auto child = std::make_shared<Engine>(std::move(c), std::move(roots), cwd_, home_dir_,
                                        std::move(fallback));
  // Written without the child's lock, since no other thread can know the child yet.
  child->auto_approver_ = std::move(approver);
  child->update_applier_ = std::move(applier);
  if (parent_plans) child->EnterPlanMode();
  return child;
}

ToolPermissionContext Engine::PermissionContext() const {
  std::shared_lock lock(mu_);
  return *context_;
}

}  // namespace zedod::permission
