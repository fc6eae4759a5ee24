// The permission gate: every call of a reply is decided before any of them
// runs. The PreToolUse hook may rewrite the input or give a verdict, the
// engine evaluates, the PermissionRequest hook has a say on an "ask", the
// engine's auto approver may settle it, and the resolution may ask the user
// (or pause the turn for an answer).
#include <algorithm>
#include <utility>

#include "agent/tool_exec_internal.h"
#include "base/strconv.h"
#include "base/text.h"
#include "permission/engine.h"
#include "permission/rule_parser.h"

namespace zedod::agent {

namespace {

// A denial with one of these reasons uses the decision's own message and, unless it was an ask or
// a hook interrupted, lets the later calls go on being decided.
bool IsSoftReason(std::string_view reason) {
  return reason == "hook" || reason == "rule" || reason == "autoApprove" ||
         reason == "sandboxOverride";
}

ToolDecision ErrorDecision(std::string effective_input, std::string content) {
  ToolDecision d;
  d.effective_input = std::move(effective_input);
  d.content = std::move(content);
  d.is_err = true;
  return d;
}

ToolDecision Execute(std::string effective_input) {
  ToolDecision d;
  d.effective_input = std::move(effective_input);
  d.execute = true;
  return d;
}

// The classifier's view of a call, decoded only if a classifier asks for it:
// a Write's view decodes its whole content. It keeps a hook's rewrite, if
// any, and otherwise reads the call's own input, which outlives the gate.
permission::AutoClassifierActionSource ClassifierAction(std::shared_ptr<tool::Tool> t,
                                                        const ToolCall& call,
                                                        std::string rewritten) {
  return
      [t = std::move(t), name = call.name, input = call.input, rewritten = std::move(rewritten)] {
        return permission::AutoClassifierAction{
            name, AutoClassifierInputForTool(*t, rewritten.empty() ? input : rewritten)};
      };
}

}  // namespace

// Builds what the engine judges from the tool's own request, or from a passthrough one when the
// tool gives none. An error here is no denial: the callers turn it into a failed call.
base::Result<permission::Request> BuildPermissionRequestForInput(tool::Tool& t,
                                                                 std::string_view name,
                                                                 std::string_view input) {
  tool::PermissionRequest own;
  if (auto* pt = dynamic_cast<tool::PermissionedTool*>(&t)) {
    auto r = pt->PermissionRequest(input);
    if (!r) return base::Fail(r.error());
    own = std::move(*r);
  }
  // A tool that gives no request is judged as a passthrough call: letting it
  // skip the engine would let it run unasked.
  if (own.tool_name.empty()) {
    auto r = tool::NewPassthroughPermissionRequest(name, input);
    if (!r) return base::Fail(r.error());
    own = std::move(*r);
  }
  permission::Request req;
  req.tool_name = std::move(own.tool_name);
  req.description = std::move(own.description);
  req.params = std::move(own.params);
  req.passthrough = own.passthrough;
  req.sandbox = std::move(own.sandbox);
  req.requires_approval = own.requires_approval;
  // This can just raise the flag: a tool that declares approval for this input cannot clear what
  // its own request asked for.
  if (auto* ad = dynamic_cast<tool::ApprovalDeclaringTool*>(&t);
      ad != nullptr && ad->RequiresApproval(input)) {
    req.requires_approval = true;
  }
  return req;
}

// A behavior outside allow, ask and deny gives an empty decision, so callers test the behavior
// first. The fixed reason "hook" makes a later denial a soft one, which lets the hook's text reach
// the result; a blank text falls back to `default_message`.
permission::Decision PermissionDecisionFromHook(const HookPermissionVerdict& verdict,
                                                std::string_view default_message) {
  if (verdict.behavior != permission::kAllow && verdict.behavior != permission::kAsk &&
      verdict.behavior != permission::kDeny) {
    return {};
  }
  permission::Decision d;
  d.behavior = verdict.behavior;
  d.reason = "hook";
  d.message = std::string(base::TrimSpace(verdict.reason));
  if (d.message.empty()) d.message = std::string(default_message);
  return d;
}

// A deny from either side wins. Otherwise the hook's allow or ask replaces the engine's answer:
// engine ask with hook allow becomes allow, engine allow with hook ask becomes ask. A missing or
// unknown verdict leaves the engine's answer alone.
permission::Decision FusePreToolUseDecision(const permission::Decision& engine,
                                            const std::optional<HookPermissionVerdict>& verdict) {
  if (!verdict) return engine;
  const std::string& b = verdict->behavior;
  if (b == permission::kDeny) {
    return PermissionDecisionFromHook(*verdict, "tool call denied by PreToolUse hook");
  }
  if (b != permission::kAllow && b != permission::kAsk) return engine;
  if (engine.behavior == permission::kDeny) return engine;
  if (b == permission::kAllow) {
    return PermissionDecisionFromHook(*verdict, "tool call allowed by PreToolUse hook");
  }
  return PermissionDecisionFromHook(*verdict, "tool call requires confirmation by PreToolUse hook");
}

// Decides whether a refusal also cancels the calls after it. The order matters: a hook's interrupt
// comes before everything, then a plain refusal without an error, and an error other than a denial
// does not stop the rest. An ask is tested before its reason, so a denied ask raised by a rule
// still stops the later calls when prompts are allowed, while a rule's own deny does not.
bool ShouldPropagatePermissionDeny(const permission::Decision& decision, bool allowed,
                                   const std::optional<base::Error>& err, bool avoid_prompts,
                                   bool hook_interrupt) {
  if (hook_interrupt) return true;
  if (!err && !allowed) return true;
  if (!err || !base::Is(*err, permission::kErrPermissionDenied)) return false;
  if (decision.behavior == permission::kAsk) return !avoid_prompts;
  if (IsSoftReason(decision.reason)) return false;
  return true;
}

std::string PermissionDeniedContent(const permission::Decision& decision,
                                    std::string_view fallback) {
  if (IsSoftReason(decision.reason)) {
    std::string_view m = base::TrimSpace(decision.message);
    if (!m.empty()) return std::string(m);
  }
  return std::string(fallback);
}

// All or nothing: one bad destination or behavior fails the whole list, so the engine is not
// handed half of a hook's updates. No verdict means an empty list.
base::Result<std::vector<permission::PermissionUpdate>> PermissionUpdatesFromHook(
    const std::optional<HookPermissionVerdict>& verdict) {
  std::vector<permission::PermissionUpdate> out;
  if (!verdict) return out;
  for (const auto& u : verdict->updated_permissions) {
    permission::PermissionUpdate p = u;
    if (p.destination != "user" && p.destination != "local" && p.destination != "project" &&
        p.destination != "session") {
      return base::Fail(
          base::Errorf("unsupported permission update destination {}", base::Quote(p.destination)));
    }
    // A plugin's rule is narrowed to the session whatever destination it named. The destination
    // was checked before this, so an unsupported one fails for a plugin too.
    if (verdict->source == "plugin") p.destination = "session";
    if (p.behavior != permission::kAsk && p.behavior != permission::kDeny &&
        p.behavior != permission::kAllow) {
      return base::Fail(
          base::Errorf("unsupported permission update behavior {}", base::Quote(p.behavior)));
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<permission::PermissionUpdate> PermissionHookSuggestions(
    const permission::Request& request) {
  std::string rule = permission::FormatRuleFromRequest(request);
  // Without a rule text there is nothing to suggest; otherwise the same allow rule is offered at
  // three scopes.
  if (base::TrimSpace(rule).empty()) return {};
  return {{"session", "allow", rule}, {"local", "allow", rule}, {"user", "allow", rule}};
}

// Cuts the history just before the call being judged, so the classifier sees neither that call nor
// the ones after it in the same reply. With a last message of text, call A and call B, asking for
// B keeps the text and A; when the call is the first block, the whole message goes. A history
// whose last message is not the assistant's, or lacks the id, comes back unchanged.
std::vector<message::Message> ClassifierHistoryForToolCall(std::vector<message::Message> messages,
                                                           std::string_view id) {
  if (messages.empty() || messages.back().role != message::kRoleAssistant) return messages;
  const std::vector<message::ContentBlock>& blocks = messages.back().content;
  auto at = std::find_if(blocks.begin(), blocks.end(), [&](const message::ContentBlock& b) {
    const auto* use = std::get_if<message::ToolUseBlock>(&b);
    return use != nullptr && use->id == id;
  });
  if (at == blocks.end()) return messages;
  const auto keep = at - blocks.begin();  // before `blocks` is moved from
  message::Message last = std::move(messages.back());
  messages.pop_back();
  if (keep > 0) {
    last.content.resize(static_cast<size_t>(keep));
    messages.push_back(std::move(last));
  }
  return messages;
}

// A provider that fails falls back to the parsed input, then to the raw string, so the classifier
// still has something to judge. A tool without a provider, or one whose view is null, gives an
// empty string.
base::json::Json AutoClassifierInputForTool(const tool::Tool& t, std::string_view input) {
  const auto* provider = dynamic_cast<const tool::AutoClassifierInputProvider*>(&t);
  if (provider == nullptr) return base::json::Json("");
  auto view = provider->AutoClassifierInput(input);
  if (view) return view->is_null() ? base::json::Json("") : std::move(*view);
  if (auto parsed = base::json::Parse(input)) return std::move(*parsed);
  return base::json::Json(std::string(input));
}

// Prepares what a classifier may need for one call without running one. The history is cut by the
// same id that is put in the context, and the plan directory is added just while plan mode is on.
base::Context Agent::ClassifierToolCtx(const base::Context& parent, const std::string& id) const {
  base::Context ctx = tool::WithToolCallID(parent, id);
  // A share of the conversation as it is now; the copy the classifier trims
  // is made only if a classifier runs.
  ctx = permission::WithAutoClassifierMessages(
      ctx, [messages = SharedMessages(), id] { return ClassifierHistoryForToolCall(messages, id); });
  ctx = permission::WithAutoClassifierTools(ctx, tools_);
  if (!plans_dir_.empty() && perm_engine_ && perm_engine_->IsInPlanMode()) {
    ctx = permission::WithPlanModeDir(ctx, plans_dir_);
  }
  return ctx;
}

// Decides the calls in order. An interrupted call does not end the loop, so one pause can gather
// several questions. A hard stop marks the remaining calls as cancelled but does not discard
// interrupts already gathered, while an error from DecideTool ends the gate at once.
base::Result<std::map<std::string, ToolDecision>> Agent::PermissionGate(
    const base::Context& ctx, const std::vector<ToolCall>& calls) {
  std::map<std::string, ToolDecision> decisions;
  std::vector<permission::InterruptInfo> interrupts;
  bool hard_stopped = false;
  for (const auto& call : calls) {
    if (hard_stopped) {
      decisions[call.id] = ErrorDecision({}, std::string(kToolCancelledText));
      continue;
    }
    auto outcome = DecideTool(ctx, call);
    if (!outcome) return base::Fail(outcome.error());
    if (outcome->interrupt) {
      interrupts.push_back(std::move(*outcome->interrupt));
      continue;
    }
    hard_stopped = outcome->decision->hard_stop;
    decisions[call.id] = std::move(*outcome->decision);
  }
  if (interrupts.empty()) return decisions;
  // While any call waits for an answer, the decisions made so far are not returned. The error
  // carries just the first request; all the interrupts are stored.
  permission::Request first = interrupts.front().request;
  StorePendingInterrupts(interrupts);
  (void)DumpRuntimeState(base::Context::Background());
  return base::Fail(permission::NewInterruptedError(std::move(first)));
}

// Runs the PreToolUse hook first, so that the request, the classifier and the engine judge the
// hook's rewrite and not the input it replaced. Early answers follow: an unknown tool, a request
// that cannot be built, no engine, a stored approval. A call that passes them goes on to
// DecideToolEngine.
base::Result<GateOutcome> Agent::DecideTool(const base::Context& parent, const ToolCall& call) {
  base::Context ctx = ClassifierToolCtx(parent, call.id);
  // A hook's rewrite of the input, if any; the decision keeps only that,
  // never a copy of the model's input (which may be tens of megabytes).
  std::string rewritten;
  HookOutcome pre = RunHook(ctx, HookInput{.event_name = std::string(kHookPreToolUse),
                                           .tool_name = call.name,
                                           .tool_input = HookToolInput(kHookPreToolUse, call.input),
                                           .tool_use_id = call.id});
  if (pre.permission && !pre.permission->updated_input.empty()) {
    rewritten = pre.permission->updated_input;
  }
  const std::string_view effective = rewritten.empty() ? std::string_view(call.input) : rewritten;
  auto it = tools_.find(call.name);
  if (it == tools_.end()) {
    return GateOutcome{ErrorDecision(rewritten, "tool not found: " + call.name), std::nullopt};
  }
  auto request = BuildPermissionRequestForInput(*it->second, call.name, effective);
  if (!request) return GateOutcome{ErrorDecision(rewritten, request.error().What()), std::nullopt};
  if (!perm_engine_) {
    if (pre.permission && pre.permission->behavior == permission::kDeny) {
      auto d = PermissionDecisionFromHook(*pre.permission, "tool call denied by PreToolUse hook");
      ToolDecision td = ErrorDecision(rewritten, d.message);
      td.perm_denied = true;
      return GateOutcome{std::move(td), std::nullopt};
    }
    return GateOutcome{Execute(rewritten), std::nullopt};
  }
  ctx = permission::WithAutoClassifierAction(ctx, ClassifierAction(it->second, call, rewritten));
  // An answer already stored for this call id settles it here, so the engine does not evaluate it
  // again and nobody is asked twice. A stored no marks the call as refused but does not ask for a
  // hard stop.
  if (auto approved = ApprovalDecision(call.id)) {
    if (*approved) return GateOutcome{Execute(rewritten), std::nullopt};
    ToolDecision td = ErrorDecision(rewritten, "permission denied");
    td.perm_denied = true;
    return GateOutcome{std::move(td), std::nullopt};
  }
  return DecideToolEngine(ctx, call, it->second, pre.permission, std::move(*request),
                          std::move(rewritten));
}

// Takes the call through stages that may each settle an ask: the fused verdict, the
// PermissionRequest hook, the auto approver, then ResolveDecision. The hook and the approver are
// skipped once the behavior is no longer ask, but ResolveDecision has the last word on every
// decision that gets that far without an error.
base::Result<GateOutcome> Agent::DecideToolEngine(base::Context ctx, const ToolCall& call,
                                                  const std::shared_ptr<tool::Tool>& t,
                                                  const std::optional<HookPermissionVerdict>& pre,
                                                  permission::Request request,
                                                  std::string rewritten) {
  // A function rather than a value because the PermissionRequest hook may replace `rewritten`
  // below; a later call then sees the newest input.
  auto effective = [&]() -> std::string_view {
    return rewritten.empty() ? std::string_view(call.input) : rewritten;
  };
  permission::Decision decision = FusePreToolUseDecision(perm_engine_->Evaluate(ctx, request), pre);
  const bool avoid_prompts = perm_engine_->ShouldAvoidPrompts();
  bool hook_interrupt = false;
  if (decision.behavior == permission::kAsk) {
    HookOutcome pr =
        RunHook(ctx, HookInput{.event_name = std::string(kHookPermissionRequest),
                               .tool_name = call.name,
                               .tool_input = std::string(effective()),
                               .tool_use_id = call.id,
                               .permission_suggestions = PermissionHookSuggestions(request)});
    if (pr.permission && pr.permission->behavior == permission::kDeny) {
      decision =
          PermissionDecisionFromHook(*pr.permission, "tool call denied by PermissionRequest hook");
      // This flag later forces a hard stop even though the reason "hook" is a soft one.
      hook_interrupt = pr.permission->interrupt;
    } else if (pr.permission && pr.permission->behavior == permission::kAllow) {
      bool engine_denied = false;
      if (!pr.permission->updated_input.empty()) {
        rewritten = pr.permission->updated_input;
        // New input needs a new request, as the old one describes what the hook replaced. The
        // classifier's action is renewed too, and the engine evaluates once more so that a rewrite
        // cannot slip past a deny. Just a deny counts here: a renewed ask is answered by the
        // hook's allow.
        auto rebuilt = BuildPermissionRequestForInput(*t, call.name, effective());
        if (!rebuilt) {
          return GateOutcome{ErrorDecision(rewritten, rebuilt.error().What()), std::nullopt};
        }
        request = std::move(*rebuilt);
        ctx = permission::WithAutoClassifierAction(ctx, ClassifierAction(t, call, rewritten));
        permission::Decision again = perm_engine_->Evaluate(ctx, request);
        if (again.behavior == permission::kDeny) {
          decision = std::move(again);
          engine_denied = true;
        }
      }
      if (!engine_denied) {
        // Updates are checked and applied before the allow is taken, so a hook whose updates fail
        // gives a failed call instead of one that runs without them. After an engine deny they are
        // not applied at all.
        auto updates = PermissionUpdatesFromHook(pr.permission);
        if (!updates) {
          return GateOutcome{ErrorDecision(rewritten, updates.error().What()), std::nullopt};
        }
        if (auto st = perm_engine_->ApplyPermissionUpdates(ctx, *updates); !st) {
          return GateOutcome{ErrorDecision(rewritten, st.error().What()), std::nullopt};
        }
        decision = PermissionDecisionFromHook(*pr.permission,
                                              "tool call allowed by PermissionRequest hook");
      }
    }
  }
  if (decision.behavior == permission::kAsk) {
    auto auto_decision = perm_engine_->AttemptAutoApprove(ctx, request, decision);
    if (!auto_decision) {
      return GateOutcome{ErrorDecision(rewritten, auto_decision.error().What()), std::nullopt};
    }
    // The returned decision replaces the ask whole, so its reason and message are what a later
    // refusal goes by.
    decision = std::move(*auto_decision);
  }
  auto resolved = perm_engine_->ResolveDecision(ctx, request, decision);
  if (!resolved) {
    const base::Error& err = resolved.error();
    if (base::Is(err, permission::kErrInterrupted)) {
      permission::InterruptInfo info{call.id, call.name, std::move(request), ""};
      // The request inside the error, when there is one, takes precedence over the one built here.
      if (const auto* inner = base::As<permission::InterruptedError>(err))
        info.request = inner->request;
      return GateOutcome{std::nullopt, std::move(info)};
    }
    // An abort fails the whole gate, unlike a denial, which becomes this call's own result.
    if (base::Is(err, permission::kErrPermissionAborted)) return base::Fail(err);
    if (base::Is(err, permission::kErrPermissionDenied)) {
      ToolDecision td = ErrorDecision(rewritten, PermissionDeniedContent(decision, err.What()));
      td.perm_denied = true;
      td.hard_stop =
          ShouldPropagatePermissionDeny(decision, false, err, avoid_prompts, hook_interrupt);
      return GateOutcome{std::move(td), std::nullopt};
    }
    return GateOutcome{ErrorDecision(rewritten, err.What()), std::nullopt};
  }
  if (*resolved) {
    ToolDecision run = Execute(rewritten);
    run.passthrough_only = permission::IsPassthroughAllow(decision);
    return GateOutcome{std::move(run), std::nullopt};
  }
  // A plain false without an error: ShouldPropagatePermissionDeny answers true for it whatever the
  // decision's reason, so the calls after this one are cancelled.
  ToolDecision td = ErrorDecision(rewritten, "permission denied");
  td.perm_denied = true;
  td.hard_stop =
      ShouldPropagatePermissionDeny(decision, false, std::nullopt, avoid_prompts, hook_interrupt);
  return GateOutcome{std::move(td), std::nullopt};
}

}  // namespace zedod::agent
