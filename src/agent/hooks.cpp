// The agent's hook runner: handler selection, shared input fields, the run,
// failure reporting and the reduction of the merged answer.
#include "agent/hooks.h"

#include <algorithm>

namespace zedod::agent {

namespace {

// Carries an event from the agent to its hooks and brings one combined answer back. Run leaves
// early when MayRun finds no hooks for the event; otherwise RunFull completes the input, picks the
// handlers, runs them, reports problems and merges the results. Settings, scopes and disabled ids
// are immutable snapshots swapped under scope_mu_, so a change never disturbs a run that already
// took its copies. HookID ties the inventory to the disabled set, which works because both sides
// build ids from the same scope names, this one included.
const std::string kBaseScope = "base";

// The handler as a HOOK_ERROR event names it.
std::string IdentifyHook(const hook::Handler& h) {
  // A handler with neither command nor URL is named by its type alone, so a prompt's text does not
  // end up in the event.
  if (!h.command.empty()) return h.command;
  if (!h.url.empty()) return h.url;
  return h.type;
}

}  // namespace

std::string HookID(std::string_view scope, std::string_view event, std::string_view matcher,
                   const hook::Handler& handler) {
  const std::string& what = !handler.command.empty() ? handler.command
                            : !handler.url.empty()   ? handler.url
                                                     : handler.prompt;
  // An empty type counts as "command", so both spellings give the same id: scope "base", event
  // "PreToolUse", matcher "Bash" and command "lint.sh" give "base|PreToolUse|Bash|command|lint.sh"
  // either way. Handlers equal in all five parts share an id and are switched off together.
  std::string type = handler.type.empty() ? "command" : handler.type;
  return fmt::format("{}|{}|{}|{}|{}", scope, event, matcher, type, what);
}

std::string HookInventoryEntry::HookID() const {
  return agent::HookID(scope, event, matcher, handler);
}

std::optional<hook::HookMap> StampHookSource(const hook::HookMap* hooks, std::string_view source,
                                             std::string_view plugin_id) {
  if (hooks == nullptr || hooks->empty()) return std::nullopt;
  hook::HookMap out;
  for (const auto& [event, groups] : *hooks) {
    auto& list = out[event];
    for (const auto& g : groups) {
      // The handlers are stamped on a copy; the caller's map stays as it was.
      std::vector<hook::Handler> handlers = g.hooks;
      for (auto& h : handlers) {
        h.source = std::string(source);
        h.plugin_id = std::string(plugin_id);
      }
      list.emplace_back(g.matcher, std::move(handlers));
    }
  }
  return out;
}

// The result is a view into the input, so it holds only while that input lives and the field it
// points to is unchanged.
std::string_view MatcherTargetFor(std::string_view event, const hook::Input& in) {
  using namespace hook;
  if (event == kPreToolUse || event == kPostToolUse || event == kPostToolUseFailure ||
      event == kPermissionRequest || event == kPermissionDenied) {
    return in.tool_name;
  }
  if (event == kSessionStart || event == kConfigChange) return in.source;
  if (event == kSetup || event == kPreCompact || event == kPostCompact) return in.trigger;
  if (event == kInstructionsLoaded) return in.load_reason;
  if (event == kUserPromptExpansion) return in.command_name;
  if (event == kStopFailure) return in.error;
  if (event == kSessionEnd) return in.reason;
  if (event == kNotification) return in.notification_type;
  if (event == kSubagentStart || event == kSubagentStop) return in.agent_type;
  if (event == kElicitation || event == kElicitationResult) return in.mcp_server_name;
  return {};
}

hook::Input ToHookInput(const HookInput& in) {
  hook::Input out;
  out.hook_event_name = in.event_name;
  out.source = in.source;
  out.trigger = in.trigger;
  out.model = in.model;
  out.prompt = in.prompt;
  out.reason = in.reason;
  out.error = in.error;
  out.last_assistant_message = in.last_assistant_message;
  // Set for the Stop event alone; for other events the field keeps its default, whatever the
  // caller put in.
  if (in.event_name == hook::kStop) out.stop_hook_active = in.stop_hook_active;
  out.tool_name = in.tool_name;
  out.tool_input = base::json::RawJson{in.tool_input};
  out.tool_use_id = in.tool_use_id;
  out.tool_response = base::json::RawJson{in.tool_response};
  out.permission_suggestions = in.permission_suggestions;
  for (const auto& c : in.tool_calls) {
    out.tool_calls.push_back(hook::ToolCallEntry{.tool_name = c.tool_name,
                                                 .tool_input = {c.tool_input},
                                                 .tool_use_id = c.tool_use_id,
                                                 .tool_response = {c.tool_response}});
  }
  out.expansion_type = in.expansion_type;
  out.command_name = in.command_name;
  out.command_source = in.command_source;
  out.file_path = in.file_path;
  out.memory_type = in.memory_type;
  out.load_reason = in.load_reason;
  return out;
}

HookOutcome ToHookOutcome(std::string_view event, const hook::MergedOutput& merged) {
  HookOutcome out;
  out.decision = merged.decision;
  out.reason = merged.reason;
  if (event == hook::kUserPromptExpansion) {
    // The expansion is replaced by the first chunk's own text.
    if (!merged.additional_context.empty()) out.additional_context = merged.additional_context[0].text;
  } else {
    out.additional_context = hook::FormatContextChunks(event, merged.additional_context);
  }
  out.session_title = merged.session_title;
  // Without a permission result the verdict is left unset, so the turn can tell "no hook decided"
  // from an actual decision.
  if (merged.permission_result) {
    const auto& p = *merged.permission_result;
    out.permission = HookPermissionVerdict{.behavior = p.behavior,
                                           .reason = p.reason,
                                           .interrupt = p.interrupt,
                                           .updated_input = p.updated_input.text,
                                           .updated_permissions = p.updated_permissions,
                                           .source = p.source};
  }
  out.updated_tool_output = merged.updated_tool_output.text;
  out.updated_mcp_tool_output = merged.updated_mcp_tool_output.text;
  return out;
}

// The members after config_ read config_ and not the parameter, which has been moved from by then.
// This relies on config_ being declared first in the class, since members are initialised in
// declaration order.
HookEngine::HookEngine(HookEngineConfig config, HookAgentView view)
    : config_(std::move(config)),
      view_(std::move(view)),
      trust_(config_.trust ? config_.trust : std::make_shared<hook::TrustAll>()),
      session_file_path_(config_.session_file_path) {
  if (config_.settings) base_ = std::make_shared<const hook::Settings>(*config_.settings);
}

void HookEngine::SetSettingsHooks(std::optional<hook::Settings> settings) {
  std::shared_ptr<const hook::Settings> next;
  if (settings && !settings->hooks.empty()) {
    // Built before the lock is taken, so the lock covers little more than the pointer swap. A run
    // that already took the old settings keeps them alive through its own pointer.
    next = std::make_shared<const hook::Settings>(std::move(*settings));
  }
  std::lock_guard lock(scope_mu_);
  base_ = std::move(next);
}

void HookEngine::SetSessionFilePath(std::string path) {
  std::lock_guard lock(scope_mu_);
  session_file_path_ = std::move(path);
}

std::string HookEngine::SessionFilePath() const {
  std::lock_guard lock(scope_mu_);
  return session_file_path_;
}

// A cheap first test that looks only for the event's name. Matchers and the disabled set are not
// consulted, so true can still end with no handler to run.
bool HookEngine::MayRun(std::string_view event) const {
  if (!config_.executor) return false;
  const std::string name(event);
  std::lock_guard lock(scope_mu_);
  if (base_ && base_->hooks.contains(name)) return true;
  if (!scopes_) return false;
  return std::ranges::any_of(*scopes_,
                             [&](const auto& scope) { return scope.second.hooks.contains(name); });
}

HookOutcome HookEngine::Run(const base::Context& ctx, const HookInput& input) {
  if (!MayRun(input.event_name)) {
    // An empty merged output goes through the same reduction as a real one, so the caller gets the
    // same answer as when RunFull finds no handlers.
    return ToHookOutcome(input.event_name, hook::MergedOutput{.event = input.event_name});
  }
  return ToHookOutcome(input.event_name, RunFull(ctx, input.event_name, ToHookInput(input)));
}

void HookEngine::PopulateBaseInput(std::string_view event, hook::Input& in) const {
  in.hook_event_name = std::string(event);
  if (view_.session_id) in.session_id = view_.session_id();
  // A cwd the caller already set wins over the agent's own.
  if (in.cwd.empty()) in.cwd = view_.cwd;
  std::string mode = view_.permission_mode ? view_.permission_mode() : std::string();
  // Here the order is reversed: the agent's current mode comes first, and the one in the input is
  // used only when the agent reports none.
  if (mode.empty()) mode = in.permission_mode;
  hook::ApplyPermissionMode(in, mode);
  // Comes after cwd is settled, because both workspace paths are taken from it. A workspace the
  // caller supplied is kept.
  if (!in.workspace && !in.cwd.empty()) {
    in.workspace = hook::WorkspaceInfo{.cwd = in.cwd, .project_dir = in.cwd};
  }
  if (view_.session_usage) {
    message::TokenUsage u = view_.session_usage();
    // One count above zero is enough to attach the cost. A session that has used nothing yet sends
    // no cost at all instead of four zeros.
    if (u.input_tokens > 0 || u.output_tokens > 0 || u.cache_read_input_tokens > 0 ||
        u.cache_creation_input_tokens > 0) {
      in.cost = hook::CostInfo{.input_tokens = u.input_tokens,
                               .output_tokens = u.output_tokens,
                               .cache_read_input_tokens = u.cache_read_input_tokens,
                               .cache_creation_input_tokens = u.cache_creation_input_tokens};
    }
  }
  in.host = "zedod";
  if (!config_.host_version.empty()) in.host_version = config_.host_version;
}

std::vector<hook::Handler> HookEngine::FindActiveHandlers(std::string_view event,
                                                          std::string_view target, bool base,
                                                          const hook::Input& input) const {
  std::shared_ptr<const std::set<std::string>> disabled;
  std::shared_ptr<const hook::Settings> settings_hooks;
  std::shared_ptr<const std::map<std::string, hook::Settings>> scopes;
  {
    // The three pointers are copied under one lock so that they describe the same moment; matching
    // then runs without it.
    std::lock_guard lock(scope_mu_);
    disabled = disabled_;
    if (base) settings_hooks = base_;
    scopes = scopes_;
  }
  std::vector<hook::Handler> out;
  auto visit = [&](const std::string& scope, const hook::Settings& settings) {
    auto it = settings.hooks.find(std::string(event));
    if (it == settings.hooks.end()) return;
    for (const auto& group : it->second) {
      if (!group.MatchesInput(target, input)) continue;
      for (const auto& h : group.hooks) {
        // The id is built from the group's matcher, not from the target that matched, because that
        // is how Inventory builds it. Scope is part of it too: switching off a command under
        // "skill:x" leaves the same command in the settings hooks running.
        if (disabled && disabled->contains(HookID(scope, event, group.matcher, h))) continue;
        out.push_back(h);
      }
    }
  };
  if (settings_hooks) visit(kBaseScope, *settings_hooks);
  if (scopes) {
    for (const auto& [scope, settings] : *scopes) visit(scope, settings);  // std::map: key order
  }
  return out;
}

hook::MergedOutput HookEngine::RunFull(const base::Context& ctx, std::string_view event,
                                       hook::Input input) {
  hook::MergedOutput none{.event = std::string(event)};
  if (!config_.executor) return none;
  bool base = false;
  bool scoped = false;
  {
    // Checked again because RunFull can be called directly, without the test in Run.
    std::lock_guard lock(scope_mu_);
    base = base_ != nullptr;
    scoped = scopes_ && !scopes_->empty();
  }
  if (!base && !scoped) return none;
  // Done before the handlers are chosen, since a group's MatchesInput is given the whole input and
  // not just the target.
  PopulateBaseInput(event, input);
  std::vector<hook::Handler> handlers =
      FindActiveHandlers(event, MatcherTargetFor(event, input), base, input);
  if (handlers.empty()) return none;
  // Only now, with handlers to run, is the transcript written out.
  if (input.transcript_path.empty()) {
    // The path comes from the caller first, then the bridge, then the configured session file. A
    // bridge that fails or returns an empty path just falls through to the last one.
    if (config_.transcript_bridge) {
      auto path = config_.transcript_bridge->Path(input.session_id);
      if (path && !path->empty()) input.transcript_path = std::move(*path);
    }
    if (input.transcript_path.empty()) input.transcript_path = SessionFilePath();
  }
  std::vector<hook::HandlerResult> results =
      hook::RunGroup(ctx, config_.executor.get(), handlers, input, *trust_);
  const provider::MetricTags tags{{"event_name", std::string(event)}};
  auto report = [&](const hook::Handler& h, std::string message) {
    if (!view_.emit) return;
    event::HookErrorEvent e{.hook_event = std::string(event),
                            .command = IdentifyHook(h),
                            .message = std::move(message)};
    // The shared event fields are stamped before the event is moved into emit; without a
    // base_event callback they keep their defaults.
    if (view_.base_event) e.base = view_.base_event(event::kTypeHookError);
    view_.emit(std::move(e));
  };
  for (const auto& r : results) {
    // A handler counts either as an error or as executed, never both, and one failure does not
    // stop the loop from reporting the rest.
    if (r.err) {
      if (view_.metrics) view_.metrics->Counter("zedod.hook.error", 1, tags);
      report(r.handler, r.err->What());
      continue;
    }
    if (view_.metrics) view_.metrics->Counter("zedod.hook.executed", 1, tags);
    // A reason given without a block decision is shown as a HOOK_ERROR event even though the
    // handler ran. A blocking one is not reported here, as it belongs to the merged answer.
    if (!r.output.reason.empty() && hook::ResolveDecision(r.output, event) != hook::kDecisionBlock) {
      report(r.handler, r.output.reason);
    }
  }
  // The merge receives every result, the failed ones included.
  return hook::MergeOutputs(event, results);
}

void HookEngine::AddScopedHooks(const std::string& scope, std::optional<hook::Settings> settings) {
  std::lock_guard lock(scope_mu_);
  // The map is copied, changed and swapped in, since runs may still be reading the old one. The
  // copy is made under the lock as well: two scopes added at the same time would otherwise start
  // from the same map, and the later swap would lose the other's scope.
  auto next = scopes_ ? std::make_shared<std::map<std::string, hook::Settings>>(*scopes_)
                      : std::make_shared<std::map<std::string, hook::Settings>>();
  if (settings && !settings->hooks.empty()) {
    (*next)[scope] = std::move(*settings);
  } else {
    // Erasing the last scope leaves an empty map and not a null pointer, which is why RunFull
    // tests for both.
    next->erase(scope);
  }
  scopes_ = std::move(next);
}

void HookEngine::RemoveScopedHooks(const std::string& scope) { AddScopedHooks(scope, std::nullopt); }

void HookEngine::SetDisabledHookIDs(const std::map<std::string, bool>& ids) {
  auto next = std::make_shared<std::set<std::string>>();
  for (const auto& [id, on] : ids) {
    // Entries mapped to false are dropped, so {a: true, b: false} stores only a. An id that was
    // disabled before and is not in the new map is enabled again.
    if (on) next->insert(id);
  }
  std::lock_guard lock(scope_mu_);
  // An empty set is stored as null, which lets FindActiveHandlers skip building an id for each
  // handler when nothing is switched off.
  if (next->empty()) {
    disabled_.reset();
  } else {
    disabled_ = std::move(next);
  }
}

std::vector<std::string> HookEngine::DisabledHookIDs() const {
  std::lock_guard lock(scope_mu_);
  if (!disabled_) return {};
  return {disabled_->begin(), disabled_->end()};
}

// Lists the configured handlers whether or not they are switched off; a caller that wants their
// state compares each entry's HookID with DisabledHookIDs. The order is that of a run's scopes:
// settings hooks first, then scopes by key.
std::vector<HookInventoryEntry> HookEngine::Inventory() const {
  std::vector<HookInventoryEntry> out;
  auto add = [&](const std::string& scope, const hook::Settings& s) {
    for (const auto& [event, groups] : s.hooks) {
      for (const auto& g : groups) {
        for (const auto& h : g.hooks) out.push_back({scope, event, g.matcher, h});
      }
    }
  };
  std::shared_ptr<const hook::Settings> settings_hooks;
  std::shared_ptr<const std::map<std::string, hook::Settings>> scopes;
  {
    // Only the pointers are taken under the lock; copying the handlers, which may be many, happens
    // after it is released.
    std::lock_guard lock(scope_mu_);
    settings_hooks = base_;
    scopes = scopes_;
  }
  if (settings_hooks) add(kBaseScope, *settings_hooks);
  if (scopes) {
    for (const auto& [scope, s] : *scopes) add(scope, s);
  }
  return out;
}

}  // namespace zedod::agent
