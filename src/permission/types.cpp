/*
 * Supports the permission engine's shared values: JSON for requests, updates and interrupts,
 * normalising of mode names, and helpers for rule lists grouped by source. An interrupt nests a
 * request and reuses its reader and writer. BaseMode and NormalizeModeForAvailability both go
 * through NormalizeBaseMode, where plan and unknown names fall back to the default mode. One fixed
 * array sets the order in which rule sources are returned.
 */
#include "permission/types.h"

#include <algorithm>
#include <array>
#include <set>

namespace zedod::permission {
namespace {

namespace json = base::json;

constexpr std::array<std::string_view, 7> kOrderedSources = {
    kUserSettings,   kProjectSettings, kLocalSettings, kFlagSettings,
    kPolicySettings, kCliArg,          kSession};

// Lists follow the container's own iteration order, not kOrderedSources, and a rule held by two
// sources appears twice.
std::vector<std::string> Flatten(const RulesBySource& rules) {
  std::vector<std::string> out;
  for (const auto& [source, list] : rules) out.insert(out.end(), list.begin(), list.end());
  return out;
}

base::Error NotAnObject(const json::Json& value, std::string_view what) {
  return base::Error("json: cannot unmarshal " + std::string(value.type_name()) + " into " +
                     std::string(what));
}

}  // namespace

// The result points into params, so it must not be used after that entry is changed or removed. An
// empty string parameter still gives a non-null pointer, which lets callers tell it from a missing
// one.
const std::string* StringParam(const tool::Params& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->second.is_string()) return nullptr;
  return &it->second.get_ref<const std::string&>();
}

// id, toolName, description and params are written even when empty; the other members appear only
// when set.
void WriteJSON(json::Writer& w, const Request& r) {
  w.BeginObject();
  w.Key("id").String(r.id);
  w.Key("toolName").String(r.tool_name);
  w.Key("description").String(r.description);
  w.StringIfNotEmpty("promptReason", r.prompt_reason);
  w.Key("params").BeginObject();
  for (const auto& [key, value] : r.params) w.Key(key).Value(value);
  w.EndObject();
  if (r.sandbox) {
    w.Key("sandbox");
    tool::WriteJSON(w, *r.sandbox);
  }
  w.BoolIfTrue("passthrough", r.passthrough);
  w.BoolIfTrue("requiresApproval", r.requires_approval);
  w.EndObject();
}

base::Result<Request> RequestFromJSON(const json::Json& value) {
  if (!value.is_object()) return base::Fail(NotAnObject(value, "a permission request"));
  Request r;
  auto st = json::RecordReader(value)
                .Str("id", r.id)
                .Str("toolName", r.tool_name)
                .Str("description", r.description)
                .Str("promptReason", r.prompt_reason)
                .Member("params",
                        [&](const json::Json& v, const std::string& path) -> base::Status {
                          if (!v.is_object()) {
                            return base::Fail(base::Error("json: cannot unmarshal " +
                                                          std::string(v.type_name()) +
                                                          " into field \"" + path + "\""));
                          }
                          for (const auto& [key, member] : v.items()) r.params.emplace(key, member);
                          return base::Ok();
                        })
                .Member("sandbox",
                        [&](const json::Json& v, const std::string& path) -> base::Status {
                          auto plan = tool::SandboxExecutionPlanFromJSON(v);
                          // The member's path goes with the error, so that a failure inside the
                          // nested plan can be traced to this member.
                          if (!plan) return base::Fail(base::Wrap(plan.error(), path));
                          r.sandbox = std::move(*plan);
                          return base::Ok();
                        })
                .Bool("passthrough", r.passthrough)
                .Bool("requiresApproval", r.requires_approval)
                .Done();
  if (!st) return base::Fail(st.error());
  return r;
}

void WriteJSON(json::Writer& w, const PermissionUpdate& u) {
  w.BeginObject()
      .StringIfNotEmpty("destination", u.destination)
      .StringIfNotEmpty("behavior", u.behavior)
      .StringIfNotEmpty("rule", u.rule)
      .EndObject();
}

void WriteJSON(json::Writer& w, const InterruptInfo& info) {
  w.BeginObject();
  w.Key("toolCallId").String(info.tool_call_id);
  w.Key("toolName").String(info.tool_name);
  w.Key("request");
  WriteJSON(w, info.request);
  w.StringIfNotEmpty("kind", info.kind);
  w.EndObject();
}

base::Result<InterruptInfo> InterruptInfoFromJSON(const json::Json& value) {
  if (!value.is_object()) return base::Fail(NotAnObject(value, "interrupt information"));
  InterruptInfo info;
  auto st = json::RecordReader(value)
                .Str("toolCallId", info.tool_call_id)
                .Str("toolName", info.tool_name)
                .Member("request",
                        [&](const json::Json& v, const std::string& path) -> base::Status {
                          auto request = RequestFromJSON(v);
                          if (!request) return base::Fail(base::Wrap(request.error(), path));
                          info.request = std::move(*request);
                          return base::Ok();
                        })
                .Str("kind", info.kind)
                .Done();
  if (!st) return base::Fail(st.error());
  return info;
}

std::vector<std::string> ToolPermissionContext::AllAllowRuleStrings() const {
  return Flatten(allow_rules);
}
std::vector<std::string> ToolPermissionContext::AllAskRuleStrings() const {
  return Flatten(ask_rules);
}
std::vector<std::string> ToolPermissionContext::AllDenyRuleStrings() const {
  return Flatten(deny_rules);
}

// The match is exact and case-sensitive. Unlike NormalizeBaseMode, it accepts plan and reports an
// unknown name as nullopt instead of turning it into the default.
std::optional<Mode> ParseMode(std::string_view text) {
  for (std::string_view m : {kModeDefault, kModeAcceptEdits, kModePlan, kModeAuto, kModeBypass}) {
    if (text == m) return Mode(m);
  }
  return std::nullopt;
}

// Plan is not a base mode: it becomes the default here, as do empty and unknown names.
Mode NormalizeBaseMode(std::string_view mode) {
  if (mode == kModeAuto || mode == kModeAcceptEdits || mode == kModeBypass) return Mode(mode);
  return Mode(kModeDefault);
}

Mode NormalizeModeForAvailability(std::string_view mode, bool bypass_available) {
  Mode m = NormalizeBaseMode(mode);
  if (m == kModeBypass && !bypass_available) return Mode(kModeDefault);
  return m;
}

// In plan mode the answer comes from pre_plan_mode. If that is itself plan or empty, normalising
// gives the default, so the result is never plan.
Mode BaseMode(const ToolPermissionContext& context) {
  if (context.mode == kModePlan) return NormalizeBaseMode(context.pre_plan_mode);
  return NormalizeBaseMode(context.mode);
}

// acceptEdits is reported as auto, and plan stays visible, unlike in NormalizeBaseMode.
Mode VisibleMode(std::string_view mode) {
  if (mode == kModeAuto || mode == kModeAcceptEdits) return Mode(kModeAuto);
  if (mode == kModePlan || mode == kModeBypass) return Mode(mode);
  return Mode(kModeDefault);
}

// Four sources can be the target of an update; the flag, policy and command-line sources have no
// destination here, and other text gives nullopt.
std::optional<RuleSource> RuleSourceForUpdateDestination(std::string_view destination) {
  if (destination == kDestinationUser) return RuleSource(kUserSettings);
  if (destination == kDestinationLocal) return RuleSource(kLocalSettings);
  if (destination == kDestinationProject) return RuleSource(kProjectSettings);
  if (destination == kDestinationSession) return RuleSource(kSession);
  return std::nullopt;
}

std::span<const std::string_view> OrderedSources() { return kOrderedSources; }

// Known sources come first in the fixed order, then the others in the container's order; sources
// with empty lists are dropped. With rules under kSession, "x" and kUserSettings the result is
// kUserSettings, kSession, "x".
std::vector<RuleSource> OrderedSourcesWithFallback(const RulesBySource& rules) {
  std::vector<RuleSource> out;
  auto non_empty = [&](std::string_view source) {
    auto it = rules.find(std::string(source));
    return it != rules.end() && !it->second.empty();
  };
  for (std::string_view source : kOrderedSources) {
    if (non_empty(source)) out.emplace_back(source);
  }
  for (const auto& [source, list] : rules) {
    if (list.empty()) continue;
    if (std::find(kOrderedSources.begin(), kOrderedSources.end(), source) !=
        kOrderedSources.end()) {
      continue;
    }
    out.push_back(source);
  }
  return out;
}

std::vector<std::string> AppendUniqueRuleStrings(std::vector<std::string> list,
                                                 std::span<const std::string> additions) {
  std::set<std::string_view> seen(list.begin(), list.end());
  // `seen` holds views into the strings of `list`, so new rules wait in `taken`: appending during
  // the loop could move those strings and leave the views dangling. A list [a] with additions [b,
  // a, b] becomes [a, b]; duplicates already in the list stay.
  std::vector<std::string> taken;
  for (const std::string& rule : additions) {
    if (seen.insert(rule).second) taken.push_back(rule);
  }
  list.insert(list.end(), std::make_move_iterator(taken.begin()),
              std::make_move_iterator(taken.end()));
  return list;
}

std::vector<std::string> RemoveRuleString(std::vector<std::string> list, std::string_view rule) {
  // Removes each entry whose text is identical. Spelling counts: removing "Edit(a)" leaves
  // "FileEdit(a)" in place, though ParseRule reads both as the same rule.
  std::erase_if(list, [&](const std::string& s) { return s == rule; });
  return list;
}

}  // namespace zedod::permission
