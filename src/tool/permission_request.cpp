/*
 * Converts sandbox plans to and from JSON and builds a permission request from nothing but a
 * tool's name and raw input. For such a request the input is parsed into a parameter map, a
 * description line is chosen from the map, and the map then moves into the request. A parse error
 * ends this chain and is passed to the caller. No state is kept between calls.
 */
#include "tool/permission_request.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace zedod::tool {
namespace {

namespace json = base::json;

// The string value of params[key] when it is a string that is not blank.
const std::string* NonBlankString(const Params& params, std::string_view key) {
  // The map has the default ordering for std::string keys, so looking up a string_view needs a
  // temporary string.
  auto it = params.find(std::string(key));
  if (it == params.end() || !it->second.is_string()) return nullptr;
  const auto& value = it->second.get_ref<const std::string&>();
  // Trimming serves only the test. The pointer leads to the untouched value inside params and is
  // valid only as long as that entry is.
  return base::TrimSpace(value).empty() ? nullptr : &value;
}

}  // namespace

void WriteJSON(json::Writer& w, const SandboxExecutionPlan& plan) {
  w.BeginObject();
  w.Key("enabled").Bool(plan.enabled);
  w.Key("active").Bool(plan.active);
  w.Key("willSandbox").Bool(plan.will_sandbox);
  w.Key("networkIsolated").Bool(plan.network_isolated);
  w.Key("willRunUnsandboxed").Bool(plan.will_run_unsandboxed);
  // The two reasons are left out when empty, while the flags are written even when false. An
  // absent reason reads back as the empty default, so nothing is lost.
  w.StringIfNotEmpty("bypassReason", plan.bypass_reason);
  w.StringIfNotEmpty("unavailableReason", plan.unavailable_reason);
  w.Key("allowUnsandboxedCommands").Bool(plan.allow_unsandboxed_commands);
  w.Key("autoAllowBashIfSandboxed").Bool(plan.auto_allow_bash_if_sandboxed);
  w.EndObject();
}

base::Result<std::string> MarshalJSON(const SandboxExecutionPlan& plan) { return json::WriteRecord(plan); }

base::Result<SandboxExecutionPlan> SandboxExecutionPlanFromJSON(const json::Json& value) {
  if (!value.is_object()) {
    return base::Fail(base::Error("json: cannot unmarshal " + std::string(value.type_name()) +
                                  " into a sandbox execution plan"));
  }
  // A key that is absent keeps the field's default: {"willSandbox":true} gives a plan with just
  // that flag set.
  SandboxExecutionPlan plan;
  auto st = json::RecordReader(value)
                .Bool("enabled", plan.enabled)
                .Bool("active", plan.active)
                .Bool("willSandbox", plan.will_sandbox)
                .Bool("networkIsolated", plan.network_isolated)
                .Bool("willRunUnsandboxed", plan.will_run_unsandboxed)
                .Bool("allowUnsandboxedCommands", plan.allow_unsandboxed_commands)
                .Bool("autoAllowBashIfSandboxed", plan.auto_allow_bash_if_sandboxed)
                .Str("bypassReason", plan.bypass_reason)
                .Str("unavailableReason", plan.unavailable_reason)
                .Done();
  if (!st) return base::Fail(st.error());
  return plan;
}

base::Result<SandboxExecutionPlan> UnmarshalSandboxExecutionPlan(std::string_view text) {
  return json::ParseRecord(text, SandboxExecutionPlanFromJSON);
}

base::Result<Params> ParsePermissionParams(std::string_view input) {
  // Empty text is not valid JSON and would fail in the parser, so a call without input is let
  // through here. A single space is not empty and does fail.
  if (input.empty()) return Params{};
  auto value = json::Parse(input);
  if (!value) return base::Fail(base::Wrap(value.error(), "invalid input"));
  if (value->is_null()) return Params{};
  if (!value->is_object()) {
    return base::Fail(base::Wrap(base::Error("json: cannot unmarshal " +
                                             std::string(value->type_name()) + " into an object"),
                                 "invalid input"));
  }
  Params params;
  // The parsed value is local, so its members are moved out instead of copied.
  for (auto& [key, member] : value->items()) params.insert_or_assign(key, std::move(member));
  return params;
}

base::Result<PermissionRequest> NewPassthroughPermissionRequest(std::string_view tool_name,
                                                                std::string_view input) {
  auto params = ParsePermissionParams(input);
  if (!params) return base::Fail(params.error());
  PermissionRequest request;
  request.tool_name = std::string(tool_name);
  // Must come before the next line, which moves the map away; in the other order the description
  // would be built from a moved-from map.
  request.description = BuildPermissionDescription(tool_name, *params);
  request.params = std::move(*params);
  request.passthrough = true;
  return request;
}

std::string BuildPermissionDescription(std::string_view tool_name, const Params& params) {
  // The order decides when several keys are present. A blank or non-string value does not end the
  // search: for Bash, {"command":"   ","path":"/tmp"} gives "Bash: /tmp".
  for (std::string_view key : {"command", "file_path", "path", "url", "query", "skill"}) {
    if (const std::string* value = NonBlankString(params, key)) {
      return std::string(tool_name) + ": " + *value;
    }
  }
  if (const std::string* value = NonBlankString(params, "subagent_type")) {
    return std::string(tool_name) + ": " + *value;
  }
  return "Use " + std::string(tool_name);
}

}  // namespace zedod::tool
