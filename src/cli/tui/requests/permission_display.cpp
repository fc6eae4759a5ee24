/*
 * Builds the localized texts for a permission request. Describe picks the sentence: first the
 * fixed table, then a branch for each tool that shows one of its parameters, then a fallback from
 * the primary value, the request's own description or the bare tool name. It works on raw values;
 * LocalizedPermissionDescription passes the finished sentence through DisplayLine, and
 * PermissionNotificationBody starts from that finished line.
 */
#include "cli/tui/requests/permission_display.h"

#include <array>
#include <map>

#include "base/text.h"
#include "cli/i18n/i18n.h"
#include "platform/termui/text.h"
#include "tool/permission_request.h"

namespace zedod::cli::tui::core {
namespace {

// params[key] when it is a text non-empty once trimmed, trimmed; else empty.
std::string TextParam(const tool::Params& params, std::string_view key) {
  // Null covers a value that is not text: a Grep pattern of 42 ends up as the generic "Search file
  // contents".
  const std::string* v = permission::StringParam(params, key);
  if (v == nullptr) return {};
  return std::string(base::TrimSpace(*v));
}

}  // namespace

std::string DisplayLine(std::string_view s) {
  std::string flat;
  flat.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      // Steps over the LF of a CR LF pair so the pair gives one space: "b\r\nc" becomes "b c",
      // while LF followed by CR gives two.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      flat.push_back(' ');
    } else {
      flat.push_back(s[i]);
    }
  }
  // Comes after the line breaks have become spaces, so Sanitize is left with the other control
  // characters, such as ESC, shown as ^[.
  return platform::termui::Sanitize(flat);
}

namespace {

// The key's text with `value` (when it is given) or the generic key's text.
std::string WithValue(std::string_view key, std::string_view generic, const std::string& value) {
  // TextParam returns empty for a missing, non-text or blank parameter alike, so all three take
  // the wording without a placeholder.
  if (value.empty()) return i18n::T(generic);
  return i18n::T(key, {value});
}

std::string Describe(const permission::Request& r) {
  // Tools whose sentence shows no parameter; Edit and MultiEdit share one. The views point at
  // string literals, so they stay valid as long as the static map.
  static const std::map<std::string_view, std::string_view> kFixed = {
      {"Read", "permission.desc.read"},
      {"Write", "permission.desc.write"},
      {"Edit", "permission.desc.edit"},
      {"MultiEdit", "permission.desc.edit"},
      {"Summarize", "permission.desc.summarize"},
      {"EnterPlanMode", "permission.desc.enter_plan"},
      {"ExitPlanMode", "permission.desc.exit_plan"},
      {"AskUserQuestion", "permission.desc.ask_user"},
      {"TaskCreate", "permission.desc.task_create"},
      {"TaskGet", "permission.desc.task_get"},
      {"TaskUpdate", "permission.desc.task_update"},
      {"TaskList", "permission.desc.task_list"},
      {"BackgroundTaskStop", "permission.desc.task_stop"},
      {"BackgroundTaskOutput", "permission.desc.task_output"},
  };
  const std::string& tool = r.tool_name;
  // The match is exact, case included: "read" misses the table and ends as "Use read".
  if (auto it = kFixed.find(tool); it != kFixed.end()) return i18n::T(it->second);
  const auto param = [&](std::string_view key) { return TextParam(r.params, key); };
  if (tool == "Bash") {
    // Only these two reasons change the wording. A plan with another reason, such as
    // "sandboxUnavailableFallback", keeps the ordinary sentence.
    const bool bypass =
        r.sandbox && (r.sandbox->bypass_reason == tool::kBypassExcludedCommand ||
                      r.sandbox->bypass_reason == tool::kBypassDangerouslyDisableSandbox);
    return i18n::T(bypass ? "permission.desc.bash_sb_bypass" : "permission.desc.bash");
  }
  if (tool == "Glob") {
    return WithValue("permission.desc.glob", "permission.desc.glob_generic", param("pattern"));
  }
  if (tool == "Grep") {
    return WithValue("permission.desc.grep", "permission.desc.grep_generic", param("pattern"));
  }
  if (tool == "WebFetch") {
    auto net = r.params.find("sandbox_network");
    // The type test guards get<bool>: a sandbox_network holding the text "true" is not the flag
    // and gets the ordinary fetch wording.
    if (net != r.params.end() && net->second.is_boolean() && net->second.get<bool>()) {
      return WithValue("permission.desc.sbnet", "permission.desc.sbnet_generic", param("domain"));
    }
    // The domain wins over the url when both are given.
    if (std::string d = param("domain"); !d.empty()) {
      return i18n::T("permission.desc.webfetch_domain", {d});
    }
    return WithValue("permission.desc.webfetch_url", "permission.desc.webfetch_generic",
                     param("url"));
  }
  if (tool == "WebSearch") {
    return WithValue("permission.desc.websearch", "permission.desc.websearch_generic",
                     param("query"));
  }
  if (tool == "Skill") {
    return WithValue("permission.desc.skill", "permission.desc.skill_generic", param("skill"));
  }
  if (tool == "Agent") {
    return WithValue("permission.desc.agent", "permission.desc.agent_generic",
                     param("subagent_type"));
  }
  // Needs both parts: Foo with path "  a.txt " gives "Foo: a.txt", but with an empty tool name the
  // value is skipped and the description is tried.
  if (std::string v = PermissionPrimaryValue(r.params); !v.empty() && !tool.empty()) {
    return i18n::T("permission.desc.tool_value", {tool, v});
  }
  if (std::string_view d = base::TrimSpace(r.description); !d.empty()) return std::string(d);
  if (tool.empty()) return {};
  return i18n::T("permission.desc.use_tool", {tool});
}

}  // namespace

std::string PermissionPrimaryValue(const tool::Params& params) {
  static constexpr std::array<std::string_view, 11> kKeys = {
      "command", "domain",  "query",  "skill",   "subagent_type", "path",
      "url",     "pattern", "taskId", "task_id", "file_path"};
  // The order of kKeys is the precedence, and a blank or non-text value does not stop the search:
  // file_path "f", command "  " and domain "d" give "d".
  for (std::string_view key : kKeys) {
    if (std::string v = TextParam(params, key); !v.empty()) return v;
  }
  return {};
}

std::string LocalizedPermissionDescription(const permission::Request& request) {
  // Cleaning the whole sentence, not each parameter, also covers a tool name or description taken
  // from the request.
  return DisplayLine(Describe(request));
}

std::string PermissionNotificationBody(const permission::Request& request) {
  const std::string desc = LocalizedPermissionDescription(request);
  // The raw name needs its own pass, because desc was cleaned separately.
  const std::string tool = DisplayLine(request.tool_name);
  if (desc.empty()) return tool;
  if (tool.empty()) return desc;
  return tool + ": " + desc;
}

std::string PermissionPersistRuleError(std::string_view source, const base::Error& err) {
  // Sources other than these two, "projectSettings" for one, get the wording that names no scope.
  if (source == "userSettings") return i18n::T("permission.save_global_failed", {err});
  if (source == "localSettings") return i18n::T("permission.save_project_failed", {err});
  return i18n::T("permission.save_failed", {err});
}

}  // namespace zedod::cli::tui::core
